// Local Dask and RAPIDS Dask clusters. Each request starts a new cluster and
// client; the class keeps the last one and closes the one it replaces, so
// worker processes and ports do not pile up over a long-lived process.
#include "dask.hpp"
#include "common.hpp"

namespace motorkit {

namespace {

// Close a client that is being replaced (and, when the client does not own
// it, its cluster). A failure is logged, never raised: the new client is
// already in place.
void close_replaced(nb::handle helper, nb::handle old, nb::handle current, bool close_cluster) {
    if (old.is_none() || old.is(current)) return;
    kvr::try_except(
        [&] {
            nb::object cluster = close_cluster && has_attr(old, "cluster") ? nb::object(old.attr("cluster")) : nb::none();
            old.attr("close")();
            if (!cluster.is_none()) cluster.attr("close")();
        },
        [&](nb::python_error &) {
            kvr::log(helper.attr("logger"), "warning", "Could not close the previous Dask client", true);
        });
}

// Hold `client` as the helper's client and close the one it replaces.
nb::object keep_client(const char *helper_name, nb::handle client, bool close_cluster) {
    // Read the held client only once the new one is up: starting a cluster
    // lets other threads run, and one of them may have stored its own client
    // meanwhile, which is then the one replaced here.
    nb::object helper = kvr::g(helper_name);
    nb::object old = helper.attr("_singleton_client");
    helper.attr("_singleton_client") = client;
    nb::object current = helper.attr("_singleton_client");
    close_replaced(helper, old, current, close_cluster);
    return current;
}

const char *const SESSION_PARAMS =
    "(conn_conf=None, extra_conf_dict=None, user_conf_dict=None, executing_in_user_session=True) -> DaskClient";

void add_common(kvr::ClassBuilder &c) {
    nb::dict annotations;
    annotations["_singleton_client"] = "Optional['DaskClient']";
    c.attr("__annotations__", annotations);
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("CORE")));
    c.attr("_singleton_client", nb::none());
    c.attr("_executing_in_user_session", true);
}

nb::object dask_session(nb::handle, nb::handle, nb::handle, nb::handle) {
    nb::object Client = kvr::import_attr("dask.distributed", "Client");
    nb::object mp = kvr::import("multiprocessing");
    nb::object count = kvr::import_attr("builtins", "int")(
        mp.attr("cpu_count")() * kvr::g("Baseglyphs").attr("DASK_DISTRIBUTED_CPU_UTILIZATION_MULTIPLIER"));
    // A single processor truncates to no workers at all, and a cluster
    // without workers never runs a task: keep at least one.
    if (nb::cast<long long>(count) < 1) count = nb::int_(1);
    nb::object client = Client(nb::arg("n_workers") = count);
    return keep_client("DaskHelper", client, false);  // the client owns its own cluster
}

nb::object rapids_session(nb::handle, nb::handle, nb::handle, nb::handle) {
    nb::object LocalCUDACluster = kvr::import_attr("dask_cuda", "LocalCUDACluster");
    nb::object Client = kvr::import_attr("dask.distributed", "Client");
    nb::object cluster = LocalCUDACluster();
    nb::object client;
    try {
        client = Client(cluster);
    } catch (nb::python_error &) {
        // Do not leave the GPU workers running behind a failed client.
        kvr::try_except([&] { cluster.attr("close")(); }, [](nb::python_error &) {});
        throw;
    }
    return keep_client("RapidsDaskHelper", client, true);  // a client given a cluster leaves it running
}

void no_job_description(nb::handle) {}

// The two helpers differ in how a session starts.
struct DaskKind {
    const char *name;
    nb::object (*session)(nb::handle, nb::handle, nb::handle, nb::handle);
    const char *doc;
};
const DaskKind KINDS[] = {
    {"DaskHelper", dask_session, "Start a local Dask cluster and return its client."},
    {"RapidsDaskHelper", rapids_session, "Start a local RAPIDS (GPU) Dask cluster and return its client."},
};

void add_dask_helper(kvr::Module &m, const DaskKind &kind) {
    kvr::ClassBuilder c(m, kind.name);
    add_common(c);
    c.def_static("get_or_create_session", SESSION_PARAMS, kind.session, kind.doc);
    c.def_static("update_dist_engine_job_description", "(desc: str)", no_job_description,
                 "Dask has no job descriptions; does nothing.");
    c.finish();
}

}  // namespace

void add_dask_helpers(kvr::Module &m) {
    for (const DaskKind &kind : KINDS) add_dask_helper(m, kind);
}

}  // namespace motorkit
