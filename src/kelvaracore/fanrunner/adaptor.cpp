// The registration table of `FanrunnerAdaptor`: its members in class order.
#include "adaptor.hpp"
#include "kinds.hpp"

namespace fanrunner {

// The signature texts are what Python callers see, so a parameter that is added, renamed or given
// a new default has to be changed both here and in the C++ function bound beside it.
nb::object add_adaptor(kvr::Module &mod) {
    kvr::ClassBuilder c(mod, "FanrunnerAdaptor", nb::make_tuple(g("ABC")));
    // A class attribute, so adaptors and classes derived from this one share one logger unless
    // they set their own.
    c.attr("logger", g("get_logger")(g("Log").attr("DISTRIBUTED")));
    c.def("__init__", "(self, fanrunner_conf: FanrunnerConfig, **kwargs)", adaptor_init,
          "The adaptor of this pod for the job configuration; job id and rank come from the run-time context.");

    // Executor records and job files.
    c.def_property("executors", executors,
                   "The configuration's executor list (one record per rank), or an empty list.",
                   "list[FanrunnerExecutor]", false);
    c.def_property("executor", executor,
                   "This pod's executor record, found by its worker instance id.",
                   "FanrunnerExecutor", false);
    // state is the one member here with a setter, so its property is put together by hand from two
    // functions. Both get the same qualified name and module, so they present themselves as one
    // member of the class.
    kvr::FnOpts get_opts, set_opts;
    // Held in a local variable because the options keep only a pointer to its characters; the
    // string has to live until both functions have been made.
    std::string module = mod.name();
    get_opts.qualname = set_opts.qualname = "FanrunnerAdaptor.state";
    get_opts.module = set_opts.module = module.c_str();
    // The arguments follow Python's property(fget, fset, fdel, doc). None as the deleter makes
    // "del adaptor.state" raise AttributeError.
    c.attr("state", kvr::ClassBuilder::builtin("property")(
                        kvr::function("state", "(self) -> FanrunnerExecutorState", state, mod.globals(), get_opts),
                        kvr::function("state", "(self, fanrunner_state: FanrunnerExecutorState)", set_state,
                                      mod.globals(), set_opts),
                        nb::none(), "This pod's executor state; a new one is written to its rank state file."));
    c.def_property("gpus", gpus, "The pod's GPU count.", "int", false);
    // Pods learn of one another through files: this pod writes its own rank's file, and
    // __refresh_executors_state reads those of the other ranks. As a failed write is not raised,
    // this pod carries on while the others still see its earlier state.
    c.def("__persist_executor_file", "(self)", persist_executor_file,
          "Writes this pod's rank state file; failures are logged, never raised.");
    c.def("__load_coordinator_fanrunner_conf", "(self)", load_coordinator_fanrunner_conf,
          "Replaces the configuration by the coordinator's job configuration file.");
    // The readiness and coordinator state queries below speak of the executor list, so what they
    // say about other pods is as fresh as the last refresh.
    c.def("__refresh_executors_state", "(self)", refresh_executors_state,
          "Reads the other ranks' state files into the executor list.");
    c.def("__all_agents_are_ready", "(self) -> bool", all_agents_are_ready,
          "Whether every rank other than 0 is ready.");
    // Pending stands in for an unknown state, so a pod that asks before the coordinator has
    // reported gets an answer to wait on rather than an error.
    c.def_property("_coordinator_state", coordinator_state,
                   "The state of the rank-0 executor (pending until known).",
                   "FanrunnerExecutorState", false);
    c.def("_coordinator_is_running", "(self) -> bool", coordinator_is_running,
          "Whether the rank-0 executor is running.");

    // Settings with their fall-backs.
    c.def_property("job_start_timeout_seconds", job_start_timeout_seconds,
                   "Seconds the driver gives the pods to get ready.",
                   "int", false);
    // The adaptor only offers these two numbers; the repeating itself is left to the code that
    // calls it.
    c.def_property("retries", retries, "Retries offered to the code that drives the adaptor.", "int", false);
    c.def_property("sleep_between_retries", sleep_between_retries, "Seconds between those retries.", "int", false);
    c.def_property("log_in_run_dir", log_in_run_dir, "Whether log records also go to the rank log.", "bool", false);
    c.def_property("measure_utilization", measure_utilization,
                   "Whether the job run samples memory and GPU memory use.",
                   "bool", false);
    // The lower bound of 1 keeps the sampling loop from running without a pause.
    c.def_property("measure_utilization_interval", measure_utilization_interval,
                   "Seconds between two utilization samples (at least 1).",
                   "int", false);
    c.def_property("py_venv_name", py_venv_name,
                   "The configured virtual environment of the job script.",
                   "str | None", false);

    // Logging.
    c.def_static("log_error_to_home_dir", "(log_text: str, exc_info=True)", log_error_to_home_dir,
          "An error record in the home folder's distributed job error file.");
    // append_date is false here but true in log_info, log_warning and log_error, so a direct call
    // writes its text undated unless asked otherwise.
    c.def("log_to_run_dir", "(self, log_text: str, append_date: bool = False)", log_to_run_dir,
          "Appends one record to this rank's log in the run folder.");
    c.def("log_debug", "(self, log_text)", adaptor_log_debug,
          "A debug line (logger only).");
    // This and log_stderr take the text alone, which fits them to be the log_function of
    // _stream_task_output, called with one line at a time.
    c.def("log_stdout", "(self, log_text)", adaptor_log_stdout,
          "A line of standard output of a process the adaptor started.");
    c.def("log_stderr", "(self, log_text)", adaptor_log_stderr,
          "A line of standard error of a process the adaptor started.");
    c.def("log_info", "(self, log_text, append_date: bool = True)", adaptor_log_info,
          "An information line.");
    // exc_info is true by default here and in log_error. A call made outside an exception handler
    // should pass false, as there is no traceback to record.
    c.def("log_warning", "(self, log_text, exc_info: bool = True, append_date: bool = True)", adaptor_log_warning,
          "A warning line.");
    c.def("log_error", "(self, log_text, exc_info: bool = True, append_date: bool = True)", adaptor_log_error,
          "An error line.");

    // Folders and files.
    c.def_property("job_dir", job_dir, "The job folder, a leading \"~\" expanded.", "str", false);
    // With the job folder "~/jobs", the home folder /home/u and job id 42, this is
    // /home/u/jobs/run/42. The job id keeps the files of different jobs apart under one job
    // folder.
    c.def_property("run_dir", run_dir, "This job's run folder: {job_dir}/run/{job_id}.", "str", false);
    c.def_property("_run_config_file_path", run_config_file_path,
                   "The job configuration file in the run folder.",
                   "str", false);
    c.def_property("python_path", python_path,
                   "The interpreter of the configured virtual environment.",
                   "str", false);
    c.def_property("py_file", py_file, "The configured Python file.", "str | None", false);

    // Identity and addresses.
    c.def_property("instance_id", instance_id, "This pod's worker instance id.", "str | None", false);
    // Follows from the executor list: three records give 3, with ranks 0 to 2. An empty list gives
    // 0, which validate() turns down.
    c.def_property("world_size", world_size, "The number of executors of the job.", "int", false);
    // The coordinator's id, address and port can each be None, unlike host_address, so code that
    // builds an address from them has to test them first.
    c.def_property("coordinator_instance_id", coordinator_instance_id,
                   "The worker instance id of rank 0.",
                   "str | None", false);
    c.def_property("coordinator_address", coordinator_address,
                   "The service name of the coordinator's worker.",
                   "str | None", false);
    c.def_property("coordinator_port", coordinator_port, "The configured coordinator port.", "int | None", false);
    c.def_property("host_address", host_address, "The service name of this pod's worker.", "str", false);
    c.def_property("host_address_fqdn", host_address_fqdn,
                   "The fully qualified service name of this pod's worker.",
                   "str", false);
    // Rank alone decides the role: with a world size of 3, rank 0 is the coordinator and ranks 1
    // and 2 are agents. A job of one pod has a coordinator and no agents.
    c.def_property("is_coordinator", is_coordinator, "Whether this pod has rank 0.", "bool", false);
    c.def_property("is_agent", is_agent, "Whether this pod has a rank other than 0.", "bool", false);
    c.def_property("job_type", job_type, "The configured job type.", "FanrunnerType", false);

    // Utilization measuring.
    c.def("_get_gpu_stats_for_nvidia", "(self) -> list[list[str]]", get_gpu_stats_for_nvidia,
          "Used, reserved and total megabytes of each NVIDIA GPU.");
    c.def("_get_gpu_stats", "(self) -> list[list[str]]", get_gpu_stats,
          "Used, reserved and total megabytes of each GPU.");
    c.def("_measure_utilization", "(self)", measure_utilization_loop,
          "Samples memory and GPU memory use while the job runs.");

    // The job process.
    c.def("get_os_env_variables", "(self) -> dict", get_os_env_variables,
          "The job script's environment variables: rank, world size, coordinator address and port.");
    c.def_property("capture_script_output", capture_script_output,
                   "Whether the job's output is read into the rank log.",
                   "bool", false);
    c.def_property("terminate_on_completion", terminate_on_completion,
                   "Whether the coordinator terminates the job's cluster in the clean-up.",
                   "bool", false);
    c.def("get_job_script", "(self) -> str", get_job_script,
          "The job's startup shell script.");

    // Readiness.
    c.def("_prepare_run_dir", "(self)", prepare_run_dir,
          "Makes the run folder and publishes the job configuration file (coordinator).");
    c.def("__set_initial_executor_state", "(self)", set_initial_executor_state,
          "Marks this pod ready with zeroed memory figures.");
    // Like _prepare_agent, this is a single step and not a wait: false means not ready yet, and
    // the step is taken again at the next prepare().
    c.def("_prepare_coordinator", "(self) -> bool", prepare_coordinator,
          "One readiness step of the coordinator.");
    c.def("_prepare_agent", "(self) -> bool", prepare_agent,
          "One readiness step of an agent.");
    c.def("_prepare_my_drive_for_kvr_managed", "(self)", prepare_my_drive_for_kvr_managed,
          "Makes the automatically chosen job folder on the user's drive.");
    // Does not wait by itself. The driver calls it repeatedly until it returns true, and
    // job_start_timeout_seconds is the limit the driver applies to that.
    c.def("prepare", "(self) -> bool", prepare,
          "One readiness poll: true when this pod may start its job now.");
    c.def("validate", "(self)", validate,
          "Checks the configuration (a world size above 0).");
    c.def("_stream_task_output", "(self, stream, log_function)", stream_task_output,
          "Hands each line of a stream to a log operation.");

    // Interactive clusters.
    c.def_property("start_cluster_before_job", start_cluster_before_job,
                   "Whether a cluster is started before the job (false).",
                   "bool", false);
    c.def("run_cluster_coordinator", "(self) -> int", run_cluster_coordinator,
          "Ignored with a warning: this job type has no cluster.");
    c.def("run_cluster_agent", "(self) -> int", run_cluster_agent,
          "Ignored with a warning: this job type has no cluster.");
    c.def_property("coordinator_is_worker", coordinator_is_worker,
                   "Whether the coordinator also works as one of the cluster's workers.",
                   "bool", false);
    c.def_property("coordinator_needs_to_run_agent_command_if_also_an_agent", coordinator_needs_agent_command,
                   "Whether a coordinator that is also an agent runs the agent command too.", "bool", false);
    c.def("wait_for_agents_to_join", "(self)", wait_for_agents_to_join,
          "Ignored with a warning: this job type has no cluster.");

    // Run and end.
    c.def("run", "(self)", run,
          "Runs the job script as a supervised child process and records the job's end.");
    // Ending the shell script alone would leave the processes it launched running and holding
    // their GPUs, so the whole group it started has to go.
    c.def("kill_job", "(self)", kill_job,
          "Ends the job script and everything it started.");
    // This ends the very worker the code is running on, so anything that must still be written or
    // reported has to be done before it. On an agent it leaves the worker alone.
    c.def("cleanup", "(self)", cleanup,
          "On the coordinator, terminates its own worker unless terminate_on_completion is false.");
    return c.finish();
}

}  // namespace fanrunner
