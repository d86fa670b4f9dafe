// The facade `distributed`: what code inside a distributed job asks of its
// job (id, rank, GPU count, role), the job folder check, and the job records
// and six operations of FanrunnerHelper under the same names.
#include "helper.hpp"
#include "kinds.hpp"

namespace fanrunner {

namespace {

// Gives code inside a job a small static interface to its own situation. The queries read the
// worker context on each call and keep nothing here, and the two role checks share rank_is, with
// an extra path for a coordinator that has no rank yet. The wait, view, client and dashboard
// operations are taken from FanrunnerHelper when the class is built, so that helper must be
// registered first.
const char *DISTRIBUTED_DOC = R"(A simplified interface for distributed compute jobs: multi-worker or
multi-GPU training, hyper-parameter tuning and data processing, built on
FanrunnerHelper.

A distributed job is a set of workers orchestrated together. The coordinator
(rank 0) manages the synchronisation of the job; the agents (rank 1 and up)
carry the bulk of the work.

Example:
    >>> import kelvaracore as kvr
    >>> if kvr.distributed.running_on_a_cluster():
    ...     print(kvr.distributed.get_job_id(), kvr.distributed.get_gpu_count())
    ...     if kvr.distributed.is_coordinator():
    ...         print("coordinator")
    ... else:
    ...     print("This worker is not part of a distributed job.")
)";

const char *JOB_ID_DOC = R"(The active job id if this worker is part of a distributed job, None otherwise.

Returns:
    str | None

Example:
    >>> job_id = kvr.distributed.get_job_id())";

const char *JOB_RANK_DOC = R"(This worker's rank in its distributed job: typically 0 for the coordinator
and 1 and up for agents; None outside a job.

Returns:
    int | None

Example:
    >>> rank = kvr.distributed.get_job_rank()
    >>> if rank == 0:
    ...     print("coordinator")
    ... elif rank is not None:
    ...     print("agent", rank)
    ... else:
    ...     print("not in a distributed job"))";

const char *GPU_COUNT_DOC = R"(The number of GPUs detected on this worker.

Returns:
    int

Example:
    >>> gpus = kvr.distributed.get_gpu_count())";

const char *ON_CLUSTER_DOC = R"(True when running as part of a distributed job, False otherwise.

Returns:
    bool

Example:
    >>> kvr.distributed.running_on_a_cluster())";

const char *IS_COORDINATOR_DOC = R"(True when this worker runs a distributed job with rank 0, or when an
auto-distributed configuration is found without a rank.

Returns:
    bool

Example:
    >>> if kvr.distributed.is_coordinator():
    ...     print("coordinator"))";

const char *IS_AGENT_DOC = R"(True when this worker is an agent (rank 1 and up). Agents carry out the
workloads that the coordinator assigns.

Returns:
    bool

Example:
    >>> if kvr.distributed.is_agent():
    ...     print("agent"))";

const char *VALIDATE_DIR_DOC = R"(Checks a job folder: the user-friendly folder given ("~" for the home
folder) is translated to the real path, which must be present and
accessible by this worker.

Parameters:
    job_dir: the job folder.

Raises:
    FileNotFoundError: the folder is missing or not accessible.

Example:
    >>> try:
    ...     kvr.distributed.validate_job_dir("~/jobs/train")
    ... except FileNotFoundError as e:
    ...     print(e))";

nb::object job_id() { return context().attr("job_id"); }
nb::object job_rank() { return context().attr("job_rank"); }
nb::object gpu_count() { return context().attr("gpu_count"); }
// The test is for None and not for truth, so an id that is present but empty would still count as
// being in a job.
bool running_on_a_cluster() { return !context().attr("job_id").is_none(); }

// The operator also selects the number compared with: Py_EQ tests rank == 0, anything else
// compares with 1, so Py_GE tests rank >= 1. Rank 0 gives true then false, rank 2 gives false then
// true, and None gives false for both. Another operator would need its own right-hand value.
bool rank_is(nb::handle rank, int op) {
    return !rank.is_none() && kvr::checked(PyObject_RichCompareBool(rank.ptr(), nb::int_(op == Py_EQ ? 0 : 1).ptr(),
                                                                     op)) == 1;
}

bool pod_is_coordinator() {
    nb::object ctx = context();
    nb::object rank = ctx.attr("job_rank");
    // The configuration is consulted only when there is no rank; a known rank always decides by
    // itself, whatever the configuration says.
    if (rank.is_none() && !ctx.attr("distributed_conf_dict").is_none()) {
        bool auto_distributed = kvr::try_except(
            [&] {
                // The raw dictionary is validated into a configuration object first, so
                // auto_distributed is read as a model field and a malformed dictionary raises
                // here.
                nb::object conf = g(KVR_S("FanrunnerConfig")).attr("model_validate")(ctx.attr("distributed_conf_dict"));
                return truthy(conf.attr("auto_distributed"));
            },
            [&](nb::python_error &e) {
                // A configuration that cannot be read is reported on stdout and counts as not
                // auto-distributed, so the question gets an answer instead of an exception.
                kvr::print_to("stdout", fcat({nb::str("ERROR: Could not get fanrunner info "), e.value()}));
                return false;
            });
        if (auto_distributed) return true;
    }
    // When the fallback above did not return, a missing rank ends here as false; otherwise only
    // rank 0 is the coordinator.
    return rank_is(rank, Py_EQ);
}

// Not the negation of pod_is_coordinator: outside a job both are false. An auto-distributed worker
// without a rank is a coordinator and not an agent.
bool pod_is_agent() { return rank_is(context().attr("job_rank"), Py_GE); }

void validate_job_dir(nb::handle job_dir) {
    // The check uses the expanded path, while the error below shows the folder as the caller wrote
    // it, for example with its leading "~".
    if (kvr::path_exists(helper("from_user_friendly_dir")(job_dir))) return;
    kvr::raise_obj(PyExc_FileNotFoundError, fcat({nb::str("Invalid distributed job directory. "), job_dir,
                                                  nb::str(" not found, or not accessible by this worker.")}));
}

}  // namespace

nb::object add_distributed_facade(kvr::Module &mod) {
    kvr::ClassBuilder c(mod, "distributed");
    c.doc(DISTRIBUTED_DOC);
    // JobType and JobConfig are further names for existing classes, which must therefore be
    // registered before the facade.
    c.attr_from_global("JobType", "FanrunnerType");
    c.attr_from_global("JobConfig", "FanrunnerConfig");
    nb::object h = g("FanrunnerHelper");
    // These names must exist on FanrunnerHelper with the same spelling, or building the facade
    // fails. Signatures, defaults and documentation stay with the helper's registrations.
    for (const char *name : {"wait_for_start", "wait_for_running", "live_view", "view_log", "get_client",
                             "open_dashboard"})
        c.attr(name, h.attr(name));
    c.def_static("get_job_id", "() -> str | None", job_id, JOB_ID_DOC);
    c.def_static("get_job_rank", "() -> int | None", job_rank, JOB_RANK_DOC);
    c.def_static("get_gpu_count", "() -> int", gpu_count, GPU_COUNT_DOC);
    c.def_static("running_on_a_cluster", "() -> bool", running_on_a_cluster, ON_CLUSTER_DOC);
    c.def_static("is_coordinator", "() -> bool", pod_is_coordinator, IS_COORDINATOR_DOC);
    c.def_static("is_agent", "() -> bool", pod_is_agent, IS_AGENT_DOC);
    c.def_static("validate_job_dir", "(job_dir: str)", validate_job_dir, VALIDATE_DIR_DOC);
    kvr::refuse_construction(c);  // the class's last member
    return c.finish();
}

}  // namespace fanrunner
