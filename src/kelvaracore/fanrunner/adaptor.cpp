// The registration table of `FanrunnerAdaptor`: its members in class order.
#include "adaptor.hpp"
#include "kinds.hpp"

namespace fanrunner {

nb::object add_adaptor(kvr::Module &mod) {
    kvr::ClassBuilder c(mod, "FanrunnerAdaptor", nb::make_tuple(g("ABC")));
    c.attr("logger", g("get_logger")(g("Log").attr("DISTRIBUTED")));
    c.def("__init__", "(self, fanrunner_conf: FanrunnerConfig, **kwargs)", adaptor_init);

    // Executor records and job files.
    c.def_property("executors", executors, nullptr, "list[FanrunnerExecutor]", false);
    c.def_property("executor", executor, nullptr, "FanrunnerExecutor", false);
    kvr::FnOpts get_opts, set_opts;
    std::string module = mod.name();
    get_opts.qualname = set_opts.qualname = "FanrunnerAdaptor.state";
    get_opts.module = set_opts.module = module.c_str();
    c.attr("state", kvr::ClassBuilder::builtin("property")(
                        kvr::function("state", "(self) -> FanrunnerExecutorState", state, mod.globals(), get_opts),
                        kvr::function("state", "(self, fanrunner_state: FanrunnerExecutorState)", set_state,
                                      mod.globals(), set_opts)));
    c.def_property("gpus", gpus, nullptr, "int", false);
    c.def("__persist_executor_file", "(self)", persist_executor_file);
    c.def("__load_coordinator_fanrunner_conf", "(self)", load_coordinator_fanrunner_conf);
    c.def("__refresh_executors_state", "(self)", refresh_executors_state);
    c.def("__all_agents_are_ready", "(self) -> bool", all_agents_are_ready);
    c.def_property("_coordinator_state", coordinator_state, nullptr, "FanrunnerExecutorState", false);
    c.def("_coordinator_is_running", "(self) -> bool", coordinator_is_running);

    // Settings with their fall-backs.
    c.def_property("job_start_timeout_seconds", job_start_timeout_seconds, nullptr, "int", false);
    c.def_property("retries", retries, nullptr, "int", false);
    c.def_property("sleep_between_retries", sleep_between_retries, nullptr, "int", false);
    c.def_property("log_in_run_dir", log_in_run_dir, nullptr, "bool", false);
    c.def_property("measure_utilization", measure_utilization, nullptr, "bool", false);
    c.def_property("measure_utilization_interval", measure_utilization_interval, nullptr, "int", false);
    c.def_property("py_venv_name", py_venv_name, nullptr, "str | None", false);

    // Logging.
    c.def_static("log_error_to_home_dir", "(log_text: str, exc_info=True)", log_error_to_home_dir);
    c.def("log_to_run_dir", "(self, log_text: str, append_date: bool = False)", log_to_run_dir);
    c.def("log_debug", "(self, log_text)", adaptor_log_debug);
    c.def("log_stdout", "(self, log_text)", adaptor_log_stdout);
    c.def("log_stderr", "(self, log_text)", adaptor_log_stderr);
    c.def("log_info", "(self, log_text, append_date: bool = True)", adaptor_log_info);
    c.def("log_warning", "(self, log_text, exc_info: bool = True, append_date: bool = True)", adaptor_log_warning);
    c.def("log_error", "(self, log_text, exc_info: bool = True, append_date: bool = True)", adaptor_log_error);

    // Folders and files.
    c.def_property("job_dir", job_dir, nullptr, "str", false);
    c.def_property("run_dir", run_dir, nullptr, "str", false);
    c.def_property("_run_config_file_path", run_config_file_path, nullptr, "str", false);
    c.def_property("python_path", python_path, nullptr, "str", false);
    c.def_property("py_file", py_file, nullptr, "str | None", false);

    // Identity and addresses.
    c.def_property("instance_id", instance_id, nullptr, "str | None", false);
    c.def_property("world_size", world_size, nullptr, "int", false);
    c.def_property("coordinator_instance_id", coordinator_instance_id, nullptr, "str | None", false);
    c.def_property("coordinator_address", coordinator_address, nullptr, "str | None", false);
    c.def_property("coordinator_port", coordinator_port, nullptr, "int | None", false);
    c.def_property("host_address", host_address, nullptr, "str", false);
    c.def_property("host_address_fqdn", host_address_fqdn, nullptr, "str", false);
    c.def_property("is_coordinator", is_coordinator, nullptr, "bool", false);
    c.def_property("is_agent", is_agent, nullptr, "bool", false);
    c.def_property("job_type", job_type, nullptr, "FanrunnerType", false);

    // Utilization measuring.
    c.def("_get_gpu_stats_for_nvidia", "(self) -> list[list[str]]", get_gpu_stats_for_nvidia);
    c.def("_get_gpu_stats", "(self) -> list[list[str]]", get_gpu_stats);
    c.def("_measure_utilization", "(self)", measure_utilization_loop);

    // The job process.
    c.def("get_os_env_variables", "(self) -> dict", get_os_env_variables);
    c.def_property("capture_script_output", capture_script_output, nullptr, "bool", false);
    c.def_property("terminate_on_completion", terminate_on_completion, nullptr, "bool", false);
    c.def("get_job_script", "(self) -> str", get_job_script);

    // Readiness.
    c.def("_prepare_run_dir", "(self)", prepare_run_dir);
    c.def("__set_initial_executor_state", "(self)", set_initial_executor_state);
    c.def("_prepare_coordinator", "(self) -> bool", prepare_coordinator);
    c.def("_prepare_agent", "(self) -> bool", prepare_agent);
    c.def("_prepare_my_drive_for_kvr_managed", "(self)", prepare_my_drive_for_kvr_managed);
    c.def("prepare", "(self) -> bool", prepare);
    c.def("validate", "(self)", validate);
    c.def("_stream_task_output", "(self, stream, log_function)", stream_task_output);

    // Interactive clusters.
    c.def_property("start_cluster_before_job", start_cluster_before_job, nullptr, "bool", false);
    c.def("run_cluster_coordinator", "(self) -> int", run_cluster_coordinator);
    c.def("run_cluster_agent", "(self) -> int", run_cluster_agent);
    c.def_property("coordinator_is_worker", coordinator_is_worker, nullptr, "bool", false);
    c.def_property("coordinator_needs_to_run_agent_command_if_also_an_agent", coordinator_needs_agent_command,
                   nullptr, "bool", false);
    c.def("wait_for_agents_to_join", "(self)", wait_for_agents_to_join);

    // Run and end.
    c.def("run", "(self)", run);
    c.def("kill_job", "(self)", kill_job);
    c.def("cleanup", "(self)", cleanup);
    return c.finish();
}

}  // namespace fanrunner
