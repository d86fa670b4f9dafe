// The worker configuration of one task run inside the workflow service: the
// service's global variables, "default_worker.json", "<task>_worker.json" and
// the run's parameters, in rising precedence; the launch parameters of the
// run (environment variables, vault secrets, startup script) folded into
// `additional_params`. The two readers never raise.
#include "common.hpp"
#include <kvr/addresses.hpp>

namespace chainkit {

namespace {

const char *const SUMMARY_KEYS[] = {"service_url", "worker_size", "worker_image", "email", "refresh_token"};
// Run parameters folded into the additional parameters, never copied as they are.
const char *const FOLDED[] = {"env_variables", "personal_secrets", "shared_secrets", "startup_script",
                              "runtime_env_variables"};

nb::object log_to() { return kvr::logger_of(kvr::g("AirflowHelper")); }
void helper_info(nb::handle msg) { kvr::log(log_to(), "info", msg); }

nb::object helper() { return kvr::g("AirflowHelper"); }

// A value no path test takes: neither text, bytes, a path object nor a file
// descriptor, for which os.path.exists raises the interpreter's TypeError.
bool refused_by_path_tests(nb::handle v) {
    PyObject *o = v.ptr();
    return !(PyUnicode_Check(o) || PyBytes_Check(o) || PyIndex_Check(o) || PyObject_CheckBuffer(o) ||
             kvr::cpython::type_lookup(Py_TYPE(o), KVR_S("__fspath__").ptr()));
}

// Merges the set members of one worker configuration file into `d`.
void merge_file(nb::dict d, nb::handle folder, nb::handle file_name, const char *source) {
    nb::object path = join(folder, file_name);
    nb::object data = helper().attr("_read_cloud_worker_config_from_file")(path);
    kvr::try_except(
        [&] {
            for (nb::handle item : data.attr("items")()) {
                std::vector<nb::object> kv = unpack(item, 2);
                if (!is_given_not_none_text(kv[1])) continue;
                helper_info(fcat({S("Updating Worker configuration key '"), kv[0], S("' using "), S(source),
                           S(" worker configuration file: "), file_name}));
                d[kv[0]] = kv[1];
            }
        },
        [&](nb::python_error &) {
            kvr::log(log_to(), "error", fcat({S("Could not parse param dictionary from "), path}), true);
        });
}

nb::object decode_params(nb::handle text) {
    return kvr::g("json").attr("loads")(kvr::text_from_b64(to_str(text)));
}

nb::object encode_params(nb::handle params) {
    nb::object text = kvr::g("json").attr("dumps")(params);
    return kvr::b64_from_text(text);
}

nb::object env_variables_of(nb::handle a) { return a.attr("setdefault")("env_variables", nb::dict()); }

void add_secrets(nb::handle a, nb::handle value, const char *key) {
    nb::object names = to_str(value).attr("split")();
    if (contains(a, S(key))) {
        kvr::own(a[key]).attr("extend")(names);
        helper_info(fcat({S("Extending existing Worker "), S(key), S(", most likely provided from Airflow UI.")}));
    } else {
        a[key] = names;
        helper_info(fcat({S("Updating Worker "), S(key), S(", most likely provided from Airflow UI.")}));
    }
}

// Steps of the run parameters; the caller guards them as one block.
void merge_params(nb::dict d, nb::handle params, nb::handle runtime_env_variables) {
    nb::object a = nb::dict();
    nb::object stored = d.attr("get")("additional_params", nb::none());
    if (truthy(stored)) a = decode_params(stored);
    nb::object extra = params.attr("get")("additional_params");
    if (truthy(extra)) a.attr("update")(decode_params(extra));
    nb::object env = params.attr("get")("env_variables");
    if (truthy(env) && nb::isinstance<nb::dict>(env)) {
        env_variables_of(a).attr("update")(env);
        helper_info(S("Updating Worker env_variables, most likely provided from Airflow UI."));
    }
    for (const char *key : {"personal_secrets", "shared_secrets"}) {
        nb::object value = params.attr("get")(key);
        if (truthy(value)) add_secrets(a, value, key);
    }
    nb::object script = params.attr("get")("startup_script");
    if (truthy(script)) {
        nb::object b64 = kvr::b64_from_text(script);
        if (contains(a, S("startup_script_b64")))
            helper_info(S("Worker configuration already has a startup_script, this will be overridden with the param, "
                   "most likely provided from Airflow UI."));
        else
            helper_info(S("Updating Worker startup_script, most likely provided from Airflow UI."));
        a["startup_script_b64"] = b64;
    }
    if (truthy(runtime_env_variables) && nb::isinstance<nb::dict>(runtime_env_variables)) {
        env_variables_of(a).attr("update")(runtime_env_variables);
        helper_info(S("Updating runtime env variables for the task."));
    }
    for (nb::handle item : params.attr("items")()) {
        std::vector<nb::object> kv = unpack(item, 2);
        bool folded = false;
        for (const char *name : FOLDED) folded = folded || eq(kv[0], S(name));
        if (folded || !is_given_not_none_text(kv[1]) || !contains(d, kv[0])) continue;
        helper_info(fcat({S("Updating Worker configuration key '"), kv[0],
                   S("' from Airflow DAG params, most likely provided from Airflow UI.")}));
        d[kv[0]] = kv[1];
    }
    d["additional_params"] = encode_params(a);
}

// A run that sends the worker request to another region brings its own
// login: the stored refresh token never goes to a URL the run chose. The
// stored URL itself, or one of its origin (scheme, host, port with the
// scheme's default), is the same region; another address, or one that cannot
// be read, is not. An address that the URL parser and the HTTP client read
// as two hosts is refused whatever login the run brings.
void check_run_region(nb::dict d, nb::handle stored_url, nb::handle params) {
    nb::object url = d.attr("get")("service_url");
    if (!is_given_not_none_text(url) || eq(url, stored_url)) return;
    kvr::refuse_two_readings(url, "The service_url of this run");
    if (kvr::same_origin(url, stored_url)) return;
    for (const char *key : {"email", "refresh_token"}) {
        nb::object given = params.attr("get")(key);
        if (!is_given_not_none_text(given) || !eq(d.attr("get")(key), given))
            kvr::raise(PyExc_ValueError,
                       "The service_url of this run differs from the configured one: the run must also provide "
                       "its own email and refresh_token.");
    }
}

void warn_empty(nb::dict d) {
    for (auto [key, value] : d) {
        if (is_given_not_none_text(value)) continue;
        kvr::log(log_to(), "warning", fcat({S("Missing Worker configuration: key '"), key, S("' is '"), to_str(value),
                                            S("'. Worker might not start successfully.")}));
    }
}

void log_summary(nb::dict d) {
    nb::list summary, missing;
    for (const char *key : SUMMARY_KEYS) {
        bool token = std::string(key) == "refresh_token";
        if (contains(d, S(key)))
            summary.append(fcat({S(key), S(": "), token ? S(" ... ") : to_str(kvr::own(d[key])), S(" \n")}));
        else
            missing.append(fcat({S(key), S(" is missing. ")}));
    }
    if (length(missing) > 0)
        kvr::log(log_to(), "warning",
                 fcat({S("Worker configuration might have some missing elements and worker might not start "
                         "successfully: "),
                       S("").attr("join")(missing),
                       S("\nIf an Airflow system admin has not provided worker configuration values for Airflow "
                         "system-wide usage, or an Airflow UI user is not providing the worker configuration using "
                         "the Run menu, then the workflow coder must provide worker configuration with "
                         "default_worker.json for all tasks, or with <task_name>_worker.json for each individual "
                         "task separately.")}));
    helper_info(fcat({S("Worker configuration summary: \n"), S("").attr("join")(summary)}));
}

}  // namespace

bool is_given_not_none_text(nb::handle value) { return kvr::is_given(value) && !eq(value, S("None")); }

nb::object read_config_from_airflow_global() {
    helper_info(S("Reading from Airflow global variables"));
    nb::object variable = kvr::try_except(
        [&]() -> nb::object { return kvr::import_attr("airflow.models", "Variable"); },
        [&](nb::python_error &) -> nb::object {
            kvr::log(log_to(), "error",
                     "Could not import Airflow libraries. Most likely not running on Airflow. Please provide all "
                     "required Worker configuration setting info");
            return nb::none();
        });
    if (variable.is_none()) return nb::dict();
    return kvr::try_except(
        [&]() -> nb::object {
            nb::dict values;
            for (const char *key : SUMMARY_KEYS)
                values[key] = variable.attr("get")(key, nb::arg("default_var") = nb::none());
            return values;
        },
        [&](nb::python_error &) -> nb::object {
            kvr::log(log_to(), "error", "Could not read Worker config from Airflow variables.", true);
            return nb::dict();
        });
}

nb::object read_config_from_file(nb::handle path) {
    return kvr::try_except(
        [&]() -> nb::object {
            if (!kvr::path_exists(path)) {
                helper_info(fcat({S("Worker configuration file "), path,
                           S(" not found. Airflow DAG must provide settings via params passed from run DAG UI or "
                             "global Airflow configuration.")}));
                return nb::dict();
            }
            helper_info(fcat({S("Reading Worker config from "), path}));
            return kvr::g("json").attr("loads")(kvr::read_text(path));
        },
        [&](nb::python_error &) -> nb::object {
            kvr::log(log_to(), "error", fcat({S("Could not parse Worker config from file "), path}), true);
            return nb::dict();
        });
}

nb::object generate_worker_config(nb::handle dag_folder, nb::handle task_id, nb::handle params,
                                  nb::handle runtime_env_variables) {
    helper_info(S("Generating Worker configuration"));
    // Such a folder fails the existence test below with its TypeError whatever
    // the global variables hold: the test raises it before the workflow
    // service's package is imported to read them.
    if (refused_by_path_tests(dag_folder)) kvr::path_exists(dag_folder);
    nb::dict d = nb::cast<nb::dict>(helper().attr("_read_cloud_worker_config_from_airflow_global")());
    kvr::check(kvr::path_exists(dag_folder), text(fcat({S("Dag folder doesn't exist: "), dag_folder})));
    nb::object default_file = S("default_worker.json");
    if (kvr::path_exists(join(dag_folder, default_file)))
        merge_file(d, dag_folder, default_file, "default");
    else
        helper_info(
            fcat({S("Default worker configuration file "), join(dag_folder, default_file), S(" not located.")}));
    nb::object task_file = fcat({to_str(task_id), S("_worker.json")});
    if (kvr::path_exists(join(dag_folder, task_file))) merge_file(d, dag_folder, task_file, "task specific");
    if (!params.is_none()) {
        nb::object stored_url = d.attr("get")("service_url");
        kvr::try_except([&] { merge_params(d, params, runtime_env_variables); },
                        [&](nb::python_error &) {
                            kvr::log(log_to(), "error", "Could not parse param dictionary", true);
                        });
        check_run_region(d, stored_url, params);
    }
    warn_empty(d);
    log_summary(d);
    return std::move(d);
}

}  // namespace chainkit
