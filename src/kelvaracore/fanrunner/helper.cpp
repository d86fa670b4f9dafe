// FanrunnerHelper: the job helper, never instantiated; its operations are
// static and log through its class attribute `logger`. Bound here in class
// order; the bodies live in the files helper.hpp names.
#include "helper.hpp"
#include "kinds.hpp"

namespace fanrunner {

namespace {

// Assembles the Python class FanrunnerHelper from functions defined elsewhere. add_helper sets the
// logger and two shared error texts, then add_job_control and add_clients attach the static
// operations in class order. The names and signature texts are a contract: the factory and
// dashboard code call several operations back through the class by name, some with keyword
// arguments, so a rename here must be made there as well.
const char *GET_CLIENT_DOC = R"(Acquire a client (or session) for interactive clusters like Dask or Spark.

Parameters:
    job_dir: the job folder, or None when running on the coordinator.
    job_id: the job id, or None when running on the coordinator.
    conn_conf: an optional connection configuration (for example credentials
        for object storage in Spark).
    config_dict: additional configuration parameters.

Returns:
    The client or session appropriate for the job type.

Example:
    >>> client = FanrunnerHelper.get_client(job_dir="~/jobs/train", job_id="abc")
    >>> # a Dask client or a Spark session, depending on the job type)";

const char *DASK_INFO_DOC = R"(The Dask cluster's workers: (current worker count, current process count),
the distinct worker hosts and the worker processes the scheduler reports.

Example:
    >>> hosts, processes = FanrunnerHelper.get_dask_worker_info(client))";

const char *RAY_INFO_DOC = R"(The Ray cluster's current alive worker count.

Example:
    >>> alive = FanrunnerHelper.get_ray_worker_info(ray))";

// Python callers see the parameter names and defaults written in the signature texts, while the
// C++ functions declare none of these defaults. A change of parameters has to be made in both
// places and in the same order.
void add_job_control(kvr::ClassBuilder &c) {
    // job_adaptor_factory finds the loader under this exact name when the job type is custom.
    c.def_static("_load_custom_adaptor_class", "(fanrunner_conf: FanrunnerConfig) -> type[FanrunnerAdaptor]",
                 load_custom_adaptor_class,
                 "The custom adaptor class that the configuration's \"file.Class\" reference names in the job folder,\n"
                 "loaded afresh.");
    // Each call constructs a new adaptor, and for a custom type also runs the adaptor file again,
    // so callers that need one adaptor must keep it.
    c.def_static("job_adaptor_factory", "(fanrunner_conf: FanrunnerConfig) -> FanrunnerAdaptor", job_adaptor_factory,
                 "A new adaptor of the configuration's job type, holding that configuration.");
    // The second element can be None, so callers must test it before treating it as a list.
    c.def_static("get_default_ports", "(job_type: FanrunnerType) -> tuple[int, list[int] | None]", get_default_ports,
                 "The default (coordinator port, additional ports) of a job type.");
    // The configuration passed in is itself changed, so None tells the caller that nothing needed
    // filling, not that the call failed.
    c.def_static("prepare_fanrunner_config_or_get_none",
                 "(fanrunner_conf: FanrunnerConfig) -> FanrunnerConfig | None", prepare_fanrunner_config_or_get_none,
                 "Fills the ports a job configuration leaves out with its type's defaults, in place;\n"
                 "None when there was nothing to prepare.");
    c.def_static("wait_for_start",
                 "(job_dir: str | None = None, job_id: str | None = None, timeout: int = 120, "
                 "sleep_between_refresh: int = 3, log_state=True)",
                 wait_for_start, "Waits until the job's coordinator has published the job configuration file.");
    c.def_static("wait_for_running",
                 "(job_dir: str | None = None, job_id: str | None = None, timeout: int = 120, "
                 "sleep_between_refresh: int = 3)",
                 wait_for_running, "Waits until every executor of the job reports the running state.");
    c.def_static("view_log", "(job_dir: str | None = None, job_id: str | None = None, rank: int | None = None)",
                 view_log, "Prints the rank log of one executor of a job, with a hint to follow it live.");
    c.def_static("live_view",
                 "(job_dir: str | None = None, job_id: str | None = None, max_rows: int = 10, "
                 "sleep_between_refresh: int = 3)",
                 live_view, "Shows the job's workers, states and memory use in the notebook until the job ends.");
    // Unlike live_view, the loop has no defaults: all four values must be given, where the public
    // operation supplies 10 rows and a refresh of 3.
    c.def_static("_live_view", "(job_dir: str, job_id: str, max_rows: int, sleep_between_refresh: int)",
                 live_view_loop, "The live view's refresh loop.");
    // A lambda adapts the library function to the handle parameter, so this operation has no body
    // of its own elsewhere.
    c.def_static("to_user_friendly_dir", "(path: str) -> str", [](nb::handle path) { return kvr::shorten_home(path); },
                 "The path with the home folder at its start written as \"~\".");
    // The facade's validate_job_dir calls this by name to turn a folder such as ~/jobs/train into
    // the path it checks.
    c.def_static("from_user_friendly_dir", "(path: str) -> str", from_user_friendly_dir,
                 "The path with a leading \"~\" expanded to the home folder.");
    c.def_static("_read_coordinator_info_from_disk", "(job_dir: str, job_id: str) -> FanrunnerConfig",
                 read_coordinator_info_from_disk, "The job configuration that the job's coordinator published.");
}

void add_clients(kvr::ClassBuilder &c) {
    // The order of the pair matters: the Dask adaptor takes element 0 as its count of active
    // agents. Two hosts with four worker processes each give (2, 8), so that count is 2 and not 8.
    c.def_static("get_dask_worker_info", "(client) -> tuple[int, int]", get_dask_worker_info, DASK_INFO_DOC);
    c.def_static("get_ray_worker_info", "(client) -> int", get_ray_worker_info, RAY_INFO_DOC);
    c.def_static("_get_dask_client",
                 "(coordinator_instance_id: str, coordinator_port: int, config_dict: dict | None)", get_dask_client,
                 "A Dask client connected to the job's scheduler.");
    c.def_static("_get_spark_client",
                 "(coordinator_instance_id: str, coordinator_port: int, conn_conf: ConnConf | None = None, "
                 "config_dict: dict | None = None)",
                 get_spark_client, "A Spark session of the job's standalone master, made on the coordinator.");
    // Takes no coordinator port, unlike the Dask and Spark clients, so a caller cannot use one
    // argument list for the three.
    c.def_static("_get_ray_client", "(coordinator_instance_id: str, config_dict: dict | None = None)",
                 get_ray_client, "The ray module, connected to the job's head node.");
    // open_dashboard selects this and the two following operations by name and passes
    // coordinator_instance_id as a keyword, so the parameter must keep that name in all three
    // signatures.
    c.def_static("_get_dask_dashboard_url", "(coordinator_instance_id: str)", get_dask_dashboard_url,
                 "The address of the job's Dask dashboard.");
    c.def_static("_get_ray_dashboard_url", "(coordinator_instance_id: str)", get_ray_dashboard_url,
                 "The address of the job's Ray dashboard.");
    c.def_static("_get_spark_dashboard_url", "(coordinator_instance_id: str)", get_spark_dashboard_url,
                 "The address of the job's Spark dashboard.");
    c.def_static("get_client",
                 "(job_dir: str | None = None, job_id: str | None = None, conn_conf: ConnConf | None = None, "
                 "config_dict: dict | None = None)",
                 get_client, GET_CLIENT_DOC);
    // The strict default applies to callers that leave the last parameter out; open_dashboard
    // passes False. The pair's order is relied on there: element 0 goes into the address and
    // element 1 supplies the job type.
    c.def_static("_generate_coordinator_info",
                 "(job_dir: str | None = None, job_id: str | None = None, if_on_a_cluster_must_be_coordinator=True) "
                 "-> tuple[str, FanrunnerConfig]",
                 generate_coordinator_info, "The job's (coordinator instance id, job configuration).");
    // get_url_only suppresses just the opening of the browser; the address is returned in both
    // cases.
    c.def_static("open_dashboard",
                 "(job_dir: str | None = None, job_id: str | None = None, get_url_only=False) -> str", open_dashboard,
                 "Opens the job cluster's dashboard in the browser (unless get_url_only); its address.");
}

}  // namespace

nb::object add_helper(kvr::Module &mod) {
    kvr::ClassBuilder c(mod, "FanrunnerHelper");
    // get_logger and Log are looked up while the class is built, so both must be available before
    // add_helper runs.
    c.attr("logger", g("get_logger")(g("Log").attr("DISTRIBUTED")));
    // The two texts differ in the role they ask for: this one accepts any worker of the job, the
    // next one only the coordinator. Both name job_dir and job_id as the way to call from outside.
    c.attr("MUST_BE_A_JOB_WORKER_ERR",
           nb::str("This code must run on a distributed job worker, or you must provide job_dir and job_id "
                   "parameters."));
    c.attr("MUST_BE_COORDINATOR_ERR",
           nb::str("This code must run on a distributed job 'coordinator' worker, or you must provide job_dir and "
                   "job_id parameters."));
    // Static operations in class order: the job-control half first, then the
    // cluster clients and dashboards.
    add_job_control(c);
    add_clients(c);
    // The facade reads FanrunnerHelper and its operations when it is built, so this class has to
    // be finished and registered before add_distributed_facade runs.
    return c.finish();
}

}  // namespace fanrunner
