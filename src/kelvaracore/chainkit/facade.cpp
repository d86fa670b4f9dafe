// workflows: the public face of the workflows: deploy a workflow's folder,
// generate its files from a task flow, try its tasks on workers, and the
// members the generated DAG files call inside the workflow service.
#include "common.hpp"

namespace chainkit {

namespace {

// Nothing is packaged here: the four values go on to the region's deploy_workflow and its result
// is dropped, so Python callers get None. A files_path of None is passed on as it is, unlike in
// generate_files, which turns it into the working folder itself.
void deploy(nb::handle service_key, nb::handle dag_key, nb::handle files_path, nb::handle max_files_to_upload) {
    // No check for None follows, as it does after current_region_or_none in the worker
    // configuration code, so this function relies on connected_region to give a region that can be
    // used.
    nb::object region = kvr::connected_region();
    // The keywords are a contract with deploy_workflow: a parameter renamed there still compiles
    // here and fails only when the call is made.
    region.attr("deploy_workflow")(nb::arg("service_key") = service_key, nb::arg("dag_key") = dag_key,
                                   nb::arg("files_path") = files_path,
                                   nb::arg("max_files_to_upload") = max_files_to_upload);
}

// The call goes through the Python class, not straight to the C++ get_airflow_params declared in
// common.hpp, so a replaced AirflowHelper or method is honoured here too.
nb::object forward_params() { return kvr::g("AirflowHelper").attr("get_airflow_params")(); }

// The keywords of the Python call arrive as one dict and leave as keywords again:
// run_airflow_task(ti=x, params=p) comes in as {"ti": x, "params": p} and reaches the helper as
// ti=x, params=p. No key is read or checked on the way.
void forward_run(nb::dict context) {
    nb::object run = kvr::g("AirflowHelper").attr("run_airflow_task");
    // PyObject_Call wants a tuple of positional arguments even when there are none, hence the
    // empty one. The helper's result is held only until the statement ends, which matches the "->
    // None" of the signature.
    kvr::take(PyObject_Call(run.ptr(), nb::tuple().ptr(), kvr::new_dict(context).ptr()));
}

// The example calls stand in working order. For the key "etl" and this flow, generate_files plans
// extract_data.py, transform_data.py, load_data.py, default_worker.json and etl_dag.py; deploy is
// then given the same key.
const char *const WORKFLOWS_DOC =
    "The simple way to deploy, generate and test workflows (workflow service DAGs) that define data\n"
    "pipelines or machine-learning processes, without the details of the deployment.\n\n"
    "Example:\n"
    "    import kelvaracore as kvr\n"
    "    kvr.workflows.generate_files(\"etl\", \"extract_data >> transform_data >> load_data\",\n"
    "                                 default_worker_config=kvr.WorkerConfig(worker_size=\"Small\"))\n"
    "    kvr.workflows.test_tasks(\"extract_data >> transform_data >> load_data\",\n"
    "                             default_worker_config=kvr.WorkerConfig(worker_size=\"Small\"))\n"
    "    kvr.workflows.deploy(\"airflow\", \"etl\")";

}  // namespace

// The signature texts carry the defaults, such as 250 files or retries of 0; the C++ functions
// take every parameter as a plain handle and have none. A parameter added or moved in one place
// has to change in the other as well, in the same order.
void add_workflows(kvr::Module &m) {
    // "_generate_worker_conf" has to stay registered under this name and with these parameter
    // names: generate_files looks it up on the workflows class and passes all four by keyword.
    // That call comes after the task files are written and before the DAG file, so a mismatch
    // would stop generation half-way, with task scripts on disk and no new DAG file.
    kvr::facade(m, "workflows", WORKFLOWS_DOC)
        .def_static("deploy",
                    "(service_key: str, dag_key: str, files_path: str | None = None, max_files_to_upload: int = 250)"
                    " -> None",
                    deploy,
                    "Packages the DAG file, task scripts and configuration files of `files_path` (default: the\n"
                    "current working folder) and uploads them to the workflow service `service_key` of the current\n"
                    "region, where the DAG becomes available for scheduling; at most `max_files_to_upload` files.\n\n"
                    "Example: kvr.workflows.deploy(\"airflow\", \"etl\", files_path=\"./etl\")")
        .def_static("get_airflow_params", "() -> dict", forward_params,
                    "The run parameters for the DAG definition, to configure workers and services at run time.\n\n"
                    "Example: DAG(..., params=kvr.workflows.get_airflow_params())")
        .def_static("run_airflow_task", "(**kwargs) -> None", forward_run,
                    "Runs one task of a DAG at run time, from the workflow service's task context. Meant for the\n"
                    "DAGs the platform generates; users do not call it directly.")
        .def_static("get_dag_info", "(dag_file_path: str) -> tuple[str, str]", get_dag_info,
                    "The DAG key and the user of a DAG file, from its folder (<repo>/<user>/<dag_key>/).\n"
                    "Pass the DAG file's own path.\n\n"
                    "Example: dag_key, username = kvr.workflows.get_dag_info(__file__)")
        .def_static("generate_files",
                    "(dag_key: str, dag_flow: str, files_path: str | None = None, "
                    "default_worker_config: WorkerConfig | None = None, "
                    "custom_worker_configs: list[tuple[str, WorkerConfig]] | None = None, "
                    "save_credentials: bool = True, overwrite_existing: bool = False, "
                    "schedule_interval: str | None = None, start_date: datetime | None = None, retries: int = 0, "
                    "dag_template: str = 'airflow_dag.j2.py', task_template: str = 'python_task.j2.py') -> None",
                    generate_files,
                    "Bootstraps the files of a workflow from its task flow: a task script per task, the worker\n"
                    "configuration files and the DAG file, in `files_path` (default: the current working folder).\n"
                    "Existing task and DAG files are kept unless `overwrite_existing`. `schedule_interval` such as\n"
                    "\"@daily\" or \"0 2 * * THU\"; `start_date` defaults to now. A name whose file would be another\n"
                    "file of the call (the DAG file, the default worker configuration) or is too long for the file\n"
                    "system is refused (ValueError) before any file is written.\n\n"
                    "Example: kvr.workflows.generate_files(\"etl\", \"extract >> [clean, enrich] >> load\")")
        .def_static("test_tasks",
                    "(dag_flow: str | None = None, task_list: list[str] | None = None, files_path: str | None = None, "
                    "default_worker_config: WorkerConfig | None = None, "
                    "custom_worker_configs: list[tuple[str, WorkerConfig]] | None = None, "
                    "terminate_on_success: bool = True, terminate_on_failed: bool = False) "
                    "-> tuple[list[Worker], list[Worker]]",
                    test_tasks,
                    "Tries the tasks of a DAG flow or task list on temporary workers, one after the other, so code\n"
                    "can be tried before the whole workflow is deployed. Returns the workers of successful and of\n"
                    "failed tasks that were not terminated.\n\n"
                    "Example: ok, failed = kvr.workflows.test_tasks(\"a >> b\", default_worker_config=config)")
        .def_static("_generate_worker_conf",
                    "(files_path: str | None = None, default_worker_config: WorkerConfig | None = None, "
                    "custom_worker_configs: list[tuple[str, WorkerConfig]] | None = None, "
                    "save_credentials: bool = True) -> None",
                    generate_worker_conf,
                    "Generates and saves the worker configuration files of a workflow: a default one and one per\n"
                    "task with a custom configuration; `save_credentials` puts the current user's credentials into\n"
                    "the default file. Internal: normally called by workflows.generate_files.")
        .finish();
}

}  // namespace chainkit
