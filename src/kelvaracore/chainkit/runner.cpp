// AirflowHelper: the run parameters every generated workflow declares, and
// the task runner inside the workflow service: it finds the task's script in
// the DAG folder, builds the run's worker configuration and runs the script
// on a new worker of the region that configuration names.
#include "common.hpp"

namespace chainkit {

namespace {

// One row of the parameter table. Each row becomes one declared run parameter through make_param;
// the text members point at string literals, so a row owns nothing.
struct ParamRow {
    const char *name;
    bool object;         // type ["null", "object"] with a new empty dictionary as default
    const char *format;  // nullptr: none
    const char *description;
};

// The names are a contract with the readers: read_settings looks up log_level, capture_task_output
// and python_venv_name, and merge_params folds in env_variables, the two secrets and
// startup_script by name. Any other name overrides the worker configuration only where that
// already holds the key. A new row also makes the count in the get_airflow_params doc text stale.
const ParamRow PARAMS[] = {
    {"service_url", false, nullptr,
     "Optional. Override Kelvara AI service URL. You can run the Worker on another cluster (Data mesh "
     "architecture) E.g. https://kelvara.mycompany.com"},
    {"worker_size", false, nullptr, "Optional. Override data pipeline Worker size. E.g. Medium, Large.."},
    {"worker_image", false, nullptr,
     "Optional. Override container image and version to use for the data pipeline Worker. E.g. "
     "registry.mycompany.com/kelvara/worker:some-version"},
    {"email", false, nullptr, "Optional. Override email address of the user to run the data pipeline Worker with."},
    {"refresh_token", false, nullptr,
     "Optional. Override Security token (JWT) for the Kelvara AI service if you provided an updated email."},
    {"log_level", false, nullptr, "Optional. Override log Level such as DEBUG, INFO .."},
    {"capture_task_output", false, nullptr,
     "By default task output (stdout, stderr) is captured and logged. Set to 'False' if you are already logging "
     "your output, preventing double logging."},
    {"env_variables", true, nullptr,
     "Optional. A JSON object representing OS environment variables to pass to the workers."},
    {"personal_secrets", false, nullptr,
     "Optional. Personal vault secrets to pass to the workers as OS environment variables. If passing multiple "
     "secrets, separate them with a space, e.g., 'PERSONAL_SECRET_1 PERSONAL_SECRET_2'."},
    {"shared_secrets", false, nullptr,
     "Optional. Shared vault secrets to pass to the workers as OS environment variables. If passing multiple "
     "secrets, separate them with a space, e.g., 'SHARED_SECRET_1 SHARED_SECRET_2'. Note: The user running the "
     "workers must have the necessary permissions for the shared secrets."},
    {"startup_script", false, "multiline", "Optional. Startup script to pass to the workers."},
    {"python_venv_name", false, nullptr,
     "Optional. If set, uses the python virtual environment located under ~/.venv/ of the worker container "
     "image. You can build custom images with entirely different Python environments."},
};

// Calls the class with keyword arguments only. The env_variables row gives default={} and
// type=["null", "object"]; the startup_script row gives default=None, type=["null", "string"] and
// format="multiline".
nb::object make_param(nb::handle param_class, const ParamRow &row) {
    nb::dict kwargs;
    // The dictionary is created per call, so no two parameters share one mutable default.
    kwargs["default"] = row.object ? nb::object(nb::dict()) : nb::none();
    nb::list types;
    types.append(S("null"));
    types.append(S(row.object ? "object" : "string"));
    kwargs["type"] = types;
    // Without a format the keyword is left out altogether instead of being passed as None.
    if (row.format) kwargs["format"] = S(row.format);
    kwargs["description"] = S(row.description);
    return kvr::take(PyObject_Call(param_class.ptr(), nb::tuple().ptr(), kwargs.ptr()));
}

// Imports the package only to see whether that works and drops the result. Any Python error during
// the import, not just a missing package, turns into ModuleNotFoundError with the original text
// appended.
void require_airflow() {
    kvr::try_except([] { kvr::import_attr("importlib", "import_module")("airflow"); },
                    [](nb::python_error &e) {
                        kvr::raise_from(e, PyExc_ModuleNotFoundError,
                                        fcat({S("Airflow is not installed. Please use this method on an Airflow "
                                                "system, e.g. Kelvara AI Airflow. "),
                                              to_str(e.value())}));
                    });
}

// What the task run takes from the run parameters.
struct RunSettings {
    // While this stays None, generate_worker_config skips the whole parameter step, the region
    // check included.
    nb::object params = nb::none();
    nb::object capture_task_output = nb::bool_(true);
    nb::object python_venv_name = nb::none();
    // Kept apart from the env_variables run parameter: merge_params applies these later, so they
    // win where both set the same variable.
    nb::object runtime_env_variables = nb::none();
};

// Reads two separate places: the run parameters under "params", and env_variables at the top level
// of the context. Keys that are absent leave the defaults of RunSettings standing.
RunSettings read_settings(nb::dict context) {
    RunSettings s;
    if (contains(context, S("params"))) {
        s.params = kvr::own(context["params"]);
        if (contains(s.params, S("log_level"))) {
            nb::object level = kvr::own(s.params["log_level"]);
            // The declared default of None, or an empty text, leaves the logger's level as it is.
            // A given level applies at once, so it already governs the log lines that follow in
            // this run.
            if (truthy(level)) kvr::g("AirflowHelper").attr("set_log_level")(level);
        }
        if (contains(s.params, S("capture_task_output"))) {
            // Going through text lets the boolean False and the strings "False" or "FALSE" all
            // switch capture off. Everything else keeps it on: None becomes "none", and "0" or
            // "no" do not count as false either.
            nb::object value = to_str(kvr::own(s.params["capture_task_output"])).attr("lower")();
            s.capture_task_output = nb::bool_(!eq(value, S("false")));
        }
        s.python_venv_name = s.params.attr("get")("python_venv_name", nb::none());
    }
    if (contains(context, S("env_variables"))) {
        s.runtime_env_variables = kvr::own(context["env_variables"]);
        // Empty values and None pass whatever their type, while a non-empty text such as "A=1"
        // stops the run here. The env_variables run parameter is treated more leniently:
        // merge_params ignores one that is not a dictionary.
        if (truthy(s.runtime_env_variables) && !nb::isinstance<nb::dict>(s.runtime_env_variables))
            kvr::raise(PyExc_ValueError, "The env_variables passed to dynamic task parameters is not a dictionary");
    }
    return s;
}

// The task's script in the DAG folder: the shell script wins over the Python one.
nb::object task_file_name(nb::handle dag_folder, nb::handle task_id) {
    // For task id "load" this tries load.sh, then load.py. The bare name is returned, not the
    // joined path, because the region receives the folder separately.
    for (const char *ext : {".sh", ".py"}) {
        nb::object name = fcat({task_id, S(ext)});
        if (kvr::path_exists(join(dag_folder, name))) return name;
    }
    kvr::raise_obj(PyExc_FileNotFoundError,
                   fcat({S("Task '"), task_id, S("' file with .sh or .py extensions not found in '"), dag_folder,
                         S("'. Please make sure your task_id is correct in Airflow DAG and that all files are "
                           "uploaded to Airflow git repo.")}));
}

const char *const HELPER_DOC =
    "Runs the tasks of the workflows the platform generates inside the workflow service: the run parameters\n"
    "every workflow declares, the worker configuration of a task run and the task runner itself.";

}  // namespace

// Looked up on each call, since module initialisation adds this name only after AirflowHelper and
// the flow converter are registered.
nb::object workflows_logger() { return kvr::g("workflows_logger"); }

nb::object get_airflow_params() {
    // Imported at call time, so loading the module does not need the workflow service's package.
    nb::object param_class = kvr::import_attr("airflow.models", "Param");
    nb::dict params;
    for (const ParamRow &row : PARAMS) params[row.name] = make_param(param_class, row);
    return std::move(params);
}

// The match is exact, so "debug" is unsupported. An unsupported level is logged and changes
// nothing; it does not raise.
void set_log_level(nb::handle log_level) {
    for (const char *level : {"DEBUG", "INFO", "WARNING"}) {
        if (!eq(log_level, S(level))) continue;
        // The level text doubles as the attribute name in Python's logging module: "DEBUG" fetches
        // logging.DEBUG.
        kvr::logger_of(kvr::g("AirflowHelper")).attr("setLevel")(kvr::import_attr("logging", level));
        // Logged after the change, so switching to WARNING filters out this info line itself.
        kvr::log(kvr::logger_of(kvr::g("AirflowHelper")), "info", fcat({S("Changed log level to: "), log_level}));
        return;
    }
    kvr::log(kvr::logger_of(kvr::g("AirflowHelper")), "info",
             fcat({S("Unsupported log level "), log_level, S(". Please use DEBUG, INFO or WARNING")}));
}

void run_airflow_task(nb::dict context) {
    nb::object glyphs = kvr::g("Baseglyphs");
    // Printed before the import check, so the version shows up even in runs that stop there.
    kvr::print_to("stdout", fcat({S("Starting to run Kelvara AI Airflow task using Core SDK v"),
                                  to_str(glyphs.attr("CORE_VERSION")), S(" Build "),
                                  to_str(glyphs.attr("BUILD_DATE"))}));
    require_airflow();
    // Comes before the remaining steps so that a requested log level covers them.
    RunSettings s = read_settings(context);
    kvr::check(contains(context, S("dag")));
    kvr::check(contains(context, S("task_instance")));
    nb::object dag_folder = kvr::own(context["dag"]).attr("folder");
    nb::object task_id = kvr::own(context["task_instance"]).attr("task_id");
    kvr::log(kvr::logger_of(kvr::g("AirflowHelper")), "info", fcat({S("Will run task id: "), task_id, S(" in dag folder: "), dag_folder}));
    // The script is located before the configuration is built, so a wrong task id fails before any
    // worker configuration file is read or a region is created.
    nb::object file_name = task_file_name(dag_folder, task_id);
    // Called by name through the Python class, not as the C++ function, so the attribute name must
    // stay in step with its registration in add_airflow_helper.
    nb::object worker_config = kvr::g("AirflowHelper").attr("_generate_worker_config")(
        nb::arg("dag_folder") = dag_folder, nb::arg("task_id") = task_id, nb::arg("params") = s.params,
        nb::arg("runtime_env_variables") = s.runtime_env_variables);
    nb::object region = kvr::g("regions").attr("region_factory")(worker_config);
    nb::object outcome = region.attr("run_task")(
        nb::arg("files_path") = dag_folder, nb::arg("file_name") = file_name, nb::arg("worker_config") = worker_config,
        nb::arg("capture_task_output") = s.capture_task_output, nb::arg("python_venv_name") = s.python_venv_name);
    // The outcome must unpack into exactly two items; only the second decides success, and the
    // first is not used.
    std::vector<nb::object> pair = unpack(outcome, 2);
    if (truthy(pair[1])) {
        kvr::log(kvr::logger_of(kvr::g("AirflowHelper")), "info", fcat({S("Success: completed running task '"), file_name, S("'.")}));
        return;
    }
    // Failure has to leave as an exception: the workflow service takes a normal return of the
    // callable as a successful task.
    kvr::raise_obj(kvr::g("TaskError"),
                   fcat({S("Failed running task '"), file_name, S("' Please view logs for details.")}));
}

// Needs the module's imports to have run first, because get_logger and Log are read from its
// globals here.
void add_airflow_helper(kvr::Module &m) {
    kvr::ClassBuilder c(m, "AirflowHelper");
    c.doc(HELPER_DOC);
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("AIRFLOW")));
    c.def_static("get_airflow_params", "() -> dict", get_airflow_params,
                 "The twelve run parameters of a workflow (workflow service Params), for the DAG definition.");
    // Declared with **kwargs, so the workflow service's task context arrives as the single
    // dictionary that run_airflow_task takes.
    c.def_static("run_airflow_task", "(**kwargs) -> None", run_airflow_task,
                 "Runs one task of a workflow on a new worker, from the workflow service's task context.\n"
                 "Raises TaskError when the task fails.");
    c.def_static("set_log_level", "(log_level: str) -> None", set_log_level,
                 "Sets the level of the workflow logger: DEBUG, INFO or WARNING.");
    c.def_static("_generate_worker_config",
                 "(dag_folder: str, task_id: str, params=None, runtime_env_variables: dict | None = None) -> dict",
                 generate_worker_config,
                 "The worker configuration of one task run: the workflow service's global variables, the\n"
                 "default and the task's worker configuration files and the run parameters, in rising precedence.");
    // generate_worker_config and merge_file fetch this reader and the next one by these exact
    // names, so a rename has to be made in both places.
    c.def_static("_read_cloud_worker_config_from_airflow_global", "() -> dict", read_config_from_airflow_global,
                 "The workflow service's global worker settings; an empty dictionary when they cannot be read.");
    c.def_static("_read_cloud_worker_config_from_file", "(worker_config_json_path: str) -> dict",
                 read_config_from_file,
                 "The content of a worker configuration JSON file; an empty dictionary when it cannot be read.");
    c.finish();
}

}  // namespace chainkit
