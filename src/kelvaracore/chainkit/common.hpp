// What the workflow classes share: the toolkit, the interpreter operations,
// the functions that add each class and the behaviour one file hands to
// another. Module globals (the import table in module.cpp) are read with
// kvr::g at each call, so a name a test replaces takes effect.
#pragma once
#include <kvr/kvr.hpp>

namespace chainkit {

using namespace kvr::py;

// The classes, in the order the module makes them.
void add_airflow_helper(kvr::Module &m);       // AirflowHelper
void add_dag_flow_converter(kvr::Module &m);   // DagFlowConverter
void add_workflows(kvr::Module &m);            // workflows

// The module's workflows_logger.
nb::object workflows_logger();

// Neither None, nor the empty text, nor the text "None": a workflow setting
// may hold the text "None" for a value left unset (kvr::is_given, and more).
bool is_given_not_none_text(nb::handle value);

// Members of AirflowHelper that live in files of their own.
nb::object generate_worker_config(nb::handle dag_folder, nb::handle task_id, nb::handle params,
                                  nb::handle runtime_env_variables);
nb::object read_config_from_airflow_global();
nb::object read_config_from_file(nb::handle path);
nb::object get_airflow_params();
void run_airflow_task(nb::dict context);
void set_log_level(nb::handle log_level);

// Members of workflows that live in files of their own.
nb::object get_dag_info(nb::handle dag_file_path);
void generate_worker_conf(nb::handle files_path, nb::handle default_worker_config,
                          nb::handle custom_worker_configs, nb::handle save_credentials);
void generate_files(nb::handle dag_key, nb::handle dag_flow, nb::handle files_path, nb::handle default_worker_config,
                    nb::handle custom_worker_configs, nb::handle save_credentials, nb::handle overwrite_existing,
                    nb::handle schedule_interval, nb::handle start_date, nb::handle retries,
                    nb::handle dag_template, nb::handle task_template);
nb::object test_tasks(nb::handle dag_flow, nb::handle task_list, nb::handle files_path,
                      nb::handle default_worker_config, nb::handle custom_worker_configs,
                      nb::handle terminate_on_success, nb::handle terminate_on_failed);

// DagFlowConverter.dag_string_to_list through the class (so an override applies).
nb::object parse_flow(nb::handle dag_flow);
// os.path.join(folder, name)
nb::object join(nb::handle folder, nb::handle name);
// The first of `name`.py and `name`.sh that exists in `folder` (its path), or None.
nb::object existing_task_file(nb::handle folder, nb::handle name);

}  // namespace chainkit
