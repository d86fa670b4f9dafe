// The adaptor base `FanrunnerAdaptor`: the bodies of its members, one file
// per concern, bound in class order by the registration table in
// adaptor.cpp.
#pragma once
#include "common.hpp"

namespace fanrunner {

// --- construction, settings, paths, identity and hooks (adaptor_settings.cpp) ----
void adaptor_init(nb::handle self, nb::handle fanrunner_conf, nb::handle kwargs);
nb::object job_start_timeout_seconds(nb::handle self);
nb::object retries(nb::handle self);
nb::object sleep_between_retries(nb::handle self);
nb::object log_in_run_dir(nb::handle self);
nb::object measure_utilization(nb::handle self);
nb::object measure_utilization_interval(nb::handle self);
nb::object py_venv_name(nb::handle self);
nb::object job_dir(nb::handle self);
nb::object run_dir(nb::handle self);
nb::object run_config_file_path(nb::handle self);
nb::object python_path(nb::handle self);
nb::object py_file(nb::handle self);
nb::object instance_id(nb::handle self);
nb::object world_size(nb::handle self);
nb::object coordinator_instance_id(nb::handle self);
nb::object coordinator_address(nb::handle self);
nb::object coordinator_port(nb::handle self);
nb::object host_address(nb::handle self);
nb::object host_address_fqdn(nb::handle self);
bool is_coordinator(nb::handle self);
bool is_agent(nb::handle self);
nb::object job_type(nb::handle self);
nb::object capture_script_output(nb::handle self);
nb::object terminate_on_completion(nb::handle self);
nb::object get_job_script(nb::handle self);
bool start_cluster_before_job(nb::handle self);
nb::object run_cluster_coordinator(nb::handle self);
nb::object run_cluster_agent(nb::handle self);
bool coordinator_is_worker(nb::handle self);
bool coordinator_needs_agent_command(nb::handle self);
void wait_for_agents_to_join(nb::handle self);

// --- executor records and job files (adaptor_files.cpp) ---------------------------
nb::object executors(nb::handle self);
nb::object executor(nb::handle self);
nb::object state(nb::handle self);
void set_state(nb::handle self, nb::handle fanrunner_state);
nb::object gpus(nb::handle self);
void persist_executor_file(nb::handle self);
void load_coordinator_fanrunner_conf(nb::handle self);
void refresh_executors_state(nb::handle self);
bool all_agents_are_ready(nb::handle self);
nb::object coordinator_state(nb::handle self);
bool coordinator_is_running(nb::handle self);
// The name of rank r's state file, log or temporary twin ("rank_{r}{suffix}").
nb::object rank_file_name(nb::handle rank, const char *suffix);
// Calls the instance's (mangled) private member `name` of FanrunnerAdaptor.
nb::object call_private(nb::handle self, const char *name);
// The text as a file of that name, written whole or not at all: a temporary
// file beside it (the path + `tmp_suffix`), renamed into its place.
void replace_file(nb::handle path, nb::handle text, const char *tmp_suffix);

// --- logging (adaptor_logging.cpp) -------------------------------------------------
void log_error_to_home_dir(nb::handle log_text, nb::handle exc_info);
void log_to_run_dir(nb::handle self, nb::handle log_text, nb::handle append_date);
void adaptor_log_debug(nb::handle self, nb::handle log_text);
void adaptor_log_stdout(nb::handle self, nb::handle log_text);
void adaptor_log_stderr(nb::handle self, nb::handle log_text);
void adaptor_log_info(nb::handle self, nb::handle log_text, nb::handle append_date);
void adaptor_log_warning(nb::handle self, nb::handle log_text, nb::handle exc_info, nb::handle append_date);
void adaptor_log_error(nb::handle self, nb::handle log_text, nb::handle exc_info, nb::handle append_date);
// Appends `text` to the file at `path` in one write, closed on every path.
void append_text(nb::handle path, nb::handle text);

// --- utilization (adaptor_measure.cpp) -----------------------------------------------
nb::object get_gpu_stats_for_nvidia(nb::handle self);
nb::object get_gpu_stats(nb::handle self);
void measure_utilization_loop(nb::handle self);

// --- readiness (adaptor_prepare.cpp) --------------------------------------------------
void prepare_run_dir(nb::handle self);
void set_initial_executor_state(nb::handle self);
bool prepare_coordinator(nb::handle self);
bool prepare_agent(nb::handle self);
void prepare_my_drive_for_kvr_managed(nb::handle self);
nb::object prepare(nb::handle self);
void validate(nb::handle self);

// --- job run (adaptor_run.cpp) ---------------------------------------------------------
nb::object get_os_env_variables(nb::handle self);
void stream_task_output(nb::handle self, nb::handle stream, nb::handle log_function);
void run(nb::handle self);
void kill_job(nb::handle self);
void cleanup(nb::handle self);

}  // namespace fanrunner
