// A workflow's files: the worker configuration files ("default_worker.json"
// for every task, "<task>_worker.json" for one task) and the task scripts and
// DAG file rendered from the two templates.
#include "common.hpp"
#include <kvr/files.hpp>

namespace chainkit {

namespace {

// The guidance every refusal of a custom configuration list begins with.
const char *const CUSTOM_GUIDANCE =
    "custom_worker_configs parameter must be a list of tuples with task name and a kvr.WorkerConfig() instance. "
    "E.g. [ ('task_name', worker_config), ... ] ";

[[noreturn]] void refuse_custom(std::initializer_list<nb::handle> parts) {
    nb::list pieces;
    pieces.append(S(CUSTOM_GUIDANCE));
    for (nb::handle p : parts) pieces.append(fcat({p}));
    kvr::raise_obj(PyExc_ValueError, S("").attr("join")(pieces));
}

nb::object bare_type_name(nb::handle value) { return value.type().attr("__name__"); }

nb::object current_region() {
    nb::object region = kvr::g("regions").attr("current_region")();
    kvr::check(!region.is_none());
    return region;
}

// Neither None nor the empty text.
bool has_value(nb::handle value) { return !value.is_none() && !eq(value, S("")); }

// The region's login fills the fields the configuration leaves empty.
void add_credentials(nb::handle config, nb::handle region) {
    for (const char *field : {"service_url", "email", "refresh_token"}) {
        const char *source = std::string(field) == "service_url" ? "url" : field;
        if (!has_value(config.attr(field))) config.attr(field) = region.attr(source);
    }
}

// Writes `text` as the whole file `path` (mode "wt"), readable by its owner
// only: the file holds a refresh token. A file that was there is replaced by
// an owner-only one.
void write_owner_only(nb::handle path, nb::handle text) {
    kvr::WholeFile how;
    how.mode = "wt";
    how.owner_only = true;
    kvr::write_file_whole(kvr::g("os"), path, text, how);
}

nb::object config_json(nb::handle config) { return config.attr("model_dump_json")(nb::arg("exclude_none") = true); }

void write_default_config(nb::handle files_path, nb::handle config, nb::handle save_credentials) {
    nb::object region = current_region();
    bool credentials = truthy(save_credentials);
    if (credentials) add_credentials(config, region);
    nb::object path = join(files_path, S("default_worker.json"));
    kvr::log(region.attr("logger"), "info",
             fcat({S("Saving default worker configuration file"), S(credentials ? " with credentials" : ""),
                   S(" to "), path}));
    write_owner_only(path, config_json(config));
}

void write_custom_config(nb::handle files_path, nb::handle item, nb::handle region) {
    if (!nb::isinstance<nb::tuple>(item))
        refuse_custom({S(" An item in the list '"), item, S("' has wrong type: '"), bare_type_name(item), S("'")});
    Py_ssize_t n = length(item);
    if (n != 2)
        refuse_custom({S(" An item in the list '"), item, S("' has wrong number of tuple elements of "),
                       nb::int_(n), S(".")});
    nb::object task_name = to_str(kvr::own(item[0]));
    nb::object config = kvr::own(item[1]);
    nb::object task_file = join(files_path, fcat({task_name, S(".py")}));
    if (!kvr::path_exists(task_file))
        refuse_custom({S(" Could not locate task file for '"), task_name, S("' in the expected location "),
                       task_file});
    if (!is_instance(config, kvr::g("WorkerConfig")))
        refuse_custom({S(" worker_config object has a wrong type of: '"), bare_type_name(config), S("'")});
    nb::object path = join(files_path, fcat({task_name, S("_worker.json")}));
    kvr::log(region.attr("logger"), "info",
             fcat({S("Saving custom worker configuration file for '"), task_name, S("' to "), path}));
    nb::object text = config_json(config);
    kvr::write_file(path, "wt", text);
}

// A DAG key or task name reaches file names and DAG source: it must be a
// Python name (an identifier, no keyword).
void check_name(nb::handle name, bool dag_key) {
    if (truthy(kvr::g("PythonModuleNameValidator").attr("is_valid")(name))) return;
    if (dag_key) kvr::raise(PyExc_ValueError, "Invalid DAG key, please use letters, numbers (cannot start with) and _");
    kvr::raise_obj(PyExc_ValueError, fcat({S("Invalid task name '"), name,
                                           S("', please use letters, numbers (cannot start with) and _")}));
}

nb::object render(nb::handle template_name, nb::dict variables) {
    nb::object source = kvr::g("TemplateHelper").attr("get_template")(template_name);
    nb::object tmpl = kvr::import_attr("jinja2", "Template")(source, nb::arg("lstrip_blocks") = true,
                                                              nb::arg("trim_blocks") = true);
    return kvr::take(PyObject_Call(tmpl.attr("render").ptr(), nb::tuple().ptr(), variables.ptr()));
}

// "2024, 1, 1, 0, 0": year, month, day, hour and minute of the start date.
nb::object start_date_text(nb::handle start_date) {
    nb::object when = truthy(start_date) ? nb::borrow(start_date) : kvr::now_hook();
    nb::list parts;
    for (const char *field : {"year", "month", "day", "hour", "minute"}) parts.append(to_str(when.attr(field)));
    return S(", ").attr("join")(parts);
}

struct Generation {
    nb::handle files_path, overwrite_existing, task_template;
};

void generate_task_file(const Generation &g, nb::handle task_name) {
    nb::object found = existing_task_file(g.files_path, task_name);
    if (!found.is_none() && !truthy(g.overwrite_existing)) {
        kvr::log(workflows_logger(), "info",
                 fcat({S("Skipping to generate for "), task_name, S(" since "), found,
                       S(" already exists and overwrite_existing=False")}));
        return;
    }
    nb::dict variables;
    variables["task_name"] = task_name;
    nb::object path = join(g.files_path, fcat({task_name, S(".py")}));
    kvr::write_file(path, "wt", render(g.task_template, variables));
    kvr::log(workflows_logger(), "info", fcat({S("Generated task file: "), path}));
}

}  // namespace

nb::object join(nb::handle folder, nb::handle name) { return kvr::g("os").attr("path").attr("join")(folder, name); }

nb::object existing_task_file(nb::handle folder, nb::handle name) {
    for (const char *ext : {".py", ".sh"}) {
        nb::object path = join(folder, fcat({name, S(ext)}));
        if (kvr::path_exists(path)) return path;
    }
    return nb::none();
}

void generate_worker_conf(nb::handle files_path, nb::handle default_worker_config,
                          nb::handle custom_worker_configs, nb::handle save_credentials) {
    if (!default_worker_config.is_none()) write_default_config(files_path, default_worker_config, save_credentials);
    if (!truthy(custom_worker_configs)) return;
    nb::object region = current_region();
    for (nb::handle item : custom_worker_configs) write_custom_config(files_path, item, region);
}

void generate_files(nb::handle dag_key, nb::handle dag_flow, nb::handle files_path_arg,
                    nb::handle default_worker_config, nb::handle custom_worker_configs, nb::handle save_credentials,
                    nb::handle overwrite_existing, nb::handle schedule_interval, nb::handle start_date,
                    nb::handle retries, nb::handle dag_template, nb::handle task_template) {
    kvr::import_attr("jinja2", "Template");
    nb::object files_path = nb::borrow(files_path_arg);
    if (files_path.is_none()) {
        files_path = kvr::g("os").attr("getcwd")();
        kvr::log(workflows_logger(), "info", fcat({S("Defaulting files_path to "), files_path}));
    }
    nb::object groups = parse_flow(dag_flow);
    // Every name is checked before any file is written.
    check_name(dag_key, true);
    nb::list names;
    for (nb::handle group : groups)
        for (nb::handle name : group) {
            nb::object task_name = to_str(name).attr("strip")();
            check_name(task_name, false);
            names.append(task_name);
        }
    Generation g{files_path, overwrite_existing, task_template};
    nb::list task_list;
    for (nb::handle task_name : names) {
        if (!contains(task_list, task_name)) task_list.append(task_name);
        generate_task_file(g, task_name);
    }
    kvr::g("workflows").attr("_generate_worker_conf")(
        nb::arg("files_path") = files_path, nb::arg("custom_worker_configs") = custom_worker_configs,
        nb::arg("default_worker_config") = default_worker_config, nb::arg("save_credentials") = save_credentials);
    nb::object start = start_date_text(start_date);
    nb::object dag_file = join(files_path, fcat({to_str(dag_key), S("_dag.py")}));
    if (kvr::path_exists(dag_file) && !truthy(overwrite_existing)) {
        kvr::log(workflows_logger(), "info",
                 fcat({S("Skipping to generate DAG since "), dag_file,
                       S(" already exists and overwrite_existing=False.")}));
        return;
    }
    nb::dict variables;
    variables["dag_key"] = dag_key;
    variables["schedule_interval"] = schedule_interval;
    variables["start_date"] = start;
    variables["retries"] = retries;
    variables["task_list"] = task_list;
    variables["dag_flow"] = dag_flow;
    kvr::write_file(dag_file, "wt", render(dag_template, variables));
    kvr::log(workflows_logger(), "info", fcat({S("Generated DAG file: "), dag_file}));
}

}  // namespace chainkit
