// FanrunnerHelper: the job helper, never instantiated; its operations are
// static and log through its class attribute `logger`.
#include "kinds.hpp"

namespace fanrunner {

namespace {

// (distinct worker hosts, worker processes) that a Dask scheduler reports.
nb::object get_dask_worker_info(nb::handle client) {
    nb::object workers = client.attr("scheduler_info")()["workers"];
    nb::object hosts = kvr::take(PySet_New(nullptr));
    for (nb::handle w : nb::object(workers.attr("values")()))
        kvr::checked(PySet_Add(hosts.ptr(), nb::object(w["host"]).ptr()));
    return nb::make_tuple(nb::int_(length(hosts)), nb::int_(length(workers)));
}

}  // namespace

nb::object add_helper(kvr::Module &mod) {
    kvr::ClassBuilder c(mod, "FanrunnerHelper");
    c.attr("logger", g("get_logger")(g("Log").attr("DISTRIBUTED")));
    c.attr("MUST_BE_A_JOB_WORKER_ERR",
           nb::str("This code must run on a distributed job worker, or you must provide job_dir and job_id "
                   "parameters."));
    c.attr("MUST_BE_COORDINATOR_ERR",
           nb::str("This code must run on a distributed job 'coordinator' worker, or you must provide job_dir and "
                   "job_id parameters."));
    // Static operations in class order: the job-control half comes first,
    // then the cluster clients and dashboards.
    c.def_static("get_dask_worker_info", "(client) -> tuple[int, int]", get_dask_worker_info,
                 "The Dask cluster's (current worker count, current process count): distinct worker hosts and\n"
                 "worker processes that the scheduler reports.\n\n"
                 "Example: hosts, processes = FanrunnerHelper.get_dask_worker_info(client)");
    return c.finish();
}

}  // namespace fanrunner
