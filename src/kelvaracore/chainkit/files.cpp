// A workflow's files: the worker configuration files ("default_worker.json"
// for every task, "<task>_worker.json" for one task; both may hold a refresh
// token, so both are owner-only) and the task scripts and DAG file rendered
// from the two templates, each compiled before it is written.
#include "common.hpp"
#include <kvr/files.hpp>

namespace chainkit {

namespace {

const char *const DEFAULT_CONFIG_FILE = "default_worker.json";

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

// The region's login fills the fields the configuration leaves empty.
void add_credentials(nb::handle config, nb::handle region) {
    for (const char *field : {"service_url", "email", "refresh_token"}) {
        const char *source = std::string(field) == "service_url" ? "url" : field;
        if (!kvr::is_given(config.attr(field))) config.attr(field) = region.attr(source);
    }
}

// Writes `text` as the whole file `path` (mode "wt"), readable by its owner
// only: a worker configuration may hold a refresh token. A file that was
// there is replaced by an owner-only one.
void write_owner_only(nb::handle path, nb::handle text) {
    kvr::WholeFile how;
    how.mode = "wt";
    how.owner_only = true;
    kvr::write_file_whole(kvr::g("os"), path, text, how);
}

// The task name of a custom configuration item, or none for an item that
// is no pair (write_custom_config refuses it in its turn).
nb::object custom_task_name(nb::handle item) {
    if (!nb::isinstance<nb::tuple>(item) || length(item) != 2) return nb::none();
    return to_str(kvr::own(item[0]));
}

nb::object quoted(const char *what, nb::handle name) { return fcat({S(what), nb::repr(name)}); }

// The files one call writes into its folder, each name checked before any
// is written: against the files of the DAG, of the default worker
// configuration and of the other tasks (a task file that is the DAG file, or
// a task's configuration that is the default one, would overwrite it), and,
// for a file the call writes, against the longest name the file system takes
// there (a long task name would fail half-way).
class PlannedFiles {
public:
    PlannedFiles(nb::handle folder, nb::handle flow)
        : flow_(nb::borrow(flow)), name_max_(kvr::whole_name_max(kvr::g("os"), folder)) {}

    // The file `name` is `role` ("the task file of the task 'a'"); a refusal
    // blames `subject` ("task name 'a'"); `written`: this call writes it.
    void add(nb::handle name, nb::handle role, nb::handle subject, bool written) {
        if (written) {
            Py_ssize_t size = length(kvr::g("os").attr("fsencode")(name));
            if (size > name_max_)
                refuse(subject, fcat({S("its file name "), nb::repr(name), S(" is "), nb::int_(size),
                                      S(" bytes long, more than the "), nb::int_(name_max_),
                                      S(" the file system takes here")}));
        }
        nb::object known = kvr::found(PyDict_GetItemWithError(roles_.ptr(), name.ptr()));
        if (!known.is_valid()) {
            roles_[name] = role;
        } else if (!eq(known, role)) {
            refuse(subject, fcat({S("its file "), nb::repr(name), S(" would be "), known}));
        }
    }

    // The worker configuration files of `_generate_worker_conf`.
    void add_worker_configs(nb::handle default_worker_config, nb::handle custom_items) {
        add(S(DEFAULT_CONFIG_FILE), S("the default worker configuration file"), S("default worker configuration"),
            !default_worker_config.is_none());
        if (!truthy(custom_items)) return;
        for (nb::handle item : custom_items) {
            nb::object task_name = custom_task_name(item);
            if (task_name.is_none()) continue;
            add(fcat({task_name, S("_worker.json")}), quoted("the worker configuration file of the task ", task_name),
                quoted("task name ", task_name), true);
        }
    }

private:
    [[noreturn]] void refuse(nb::handle subject, nb::handle why) const {
        nb::object of_flow = flow_.is_none() ? nb::object(S("")) : quoted(" of the flow ", flow_);
        kvr::raise_obj(PyExc_ValueError,
                       fcat({S("Invalid "), subject, of_flow, S(": "), why, S("; please use another name")}));
    }

    nb::object flow_;  // none for a call of _generate_worker_conf alone
    Py_ssize_t name_max_;
    nb::dict roles_;  // file name -> what the file is
};

// The custom configuration items, read once: their names are checked before
// anything is written, and then the same items are written. A list or tuple
// (or none) is passed on as it is; other iterables are read into a list.
nb::object custom_items(nb::handle custom_worker_configs) {
    nb::handle c = custom_worker_configs;
    if (!truthy(c) || nb::isinstance<nb::list>(c) || nb::isinstance<nb::tuple>(c)) return nb::borrow(c);
    return kvr::take(PySequence_List(c.ptr()));
}

nb::object config_json(nb::handle config) { return config.attr("model_dump_json")(nb::arg("exclude_none") = true); }

void write_default_config(nb::handle files_path, nb::handle config, nb::handle save_credentials) {
    nb::object region = kvr::current_region_or_none();
    kvr::check(!region.is_none());
    bool credentials = truthy(save_credentials);
    if (credentials) add_credentials(config, region);
    nb::object path = join(files_path, S(DEFAULT_CONFIG_FILE));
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
    nb::object task_name = custom_task_name(item);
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
    write_owner_only(path, config_json(config));
}

// A DAG key or task name reaches file names and DAG source: it must be a
// Python name (an identifier, no keyword).
void check_name(nb::handle name, bool dag_key) {
    if (truthy(kvr::g("PythonModuleNameValidator").attr("is_valid")(name))) return;
    if (dag_key) kvr::raise(PyExc_ValueError, "Invalid DAG key, please use letters, numbers (cannot start with) and _");
    kvr::raise_obj(PyExc_ValueError, fcat({S("Invalid task name '"), name,
                                           S("', please use letters, numbers (cannot start with) and _")}));
}

// The DAG binds each task to a Python name, and Python reads names in their
// NFKC form: two task names of one form ("H" and "ℌ") would be one variable,
// the second task hiding the first and the flow's edge between them a loop.
void check_distinct_python_names(nb::handle names) {
    nb::object normalize = kvr::import_attr("unicodedata", "normalize");
    nb::dict seen;
    for (nb::handle name : names) {
        nb::object form = normalize("NFKC", name);
        nb::object first = kvr::found(PyDict_GetItemWithError(seen.ptr(), form.ptr()));
        if (!first.is_valid()) {
            seen[form] = name;
            continue;
        }
        kvr::raise_obj(PyExc_ValueError,
                       fcat({S("Invalid task names "), nb::repr(first), S(" and "), nb::repr(name),
                             S(", Python reads both as the name "), nb::repr(form),
                             S("; please use names that differ")}));
    }
}

// `retries` as the whole number the DAG is given: an integer (or what stands
// for one), another number without fraction (2.0), or a text int() reads
// ("3").
nb::object whole_retries(nb::handle retries) {
    PyObject *r = retries.ptr();
    if (PyIndex_Check(r)) return kvr::take(PyNumber_Index(r));
    if (PyUnicode_Check(r)) {
        if (PyObject *n = PyLong_FromUnicodeObject(r, 10)) return kvr::take(n);
        kvr::discard_exception();
    } else if (PyNumber_Check(r)) {
        if (PyObject *n = PyNumber_Long(r)) {
            nb::object whole = kvr::take(n);
            if (eq(whole, retries)) return whole;
        } else {
            kvr::discard_exception();  // not a finite number
        }
    }
    kvr::raise_obj(PyExc_ValueError,
                   fcat({S("Invalid retries "), nb::repr(retries), S(", please use a whole number")}));
}

// The literal of a template value (the `tojson` filter) in generated Python
// source: its JSON with every character beyond ASCII as a Python escape
// (\xNN, \uNNNN, \UNNNNNNNN). A name beyond the Basic Multilingual Plane
// stays one character (JSON would write it as two surrogates), and the
// literal reads the same in any text encoding.
nb::object python_literal(nb::handle value, nb::dict kwargs) {
    static kvr::Lazy dumps("json", "dumps");
    nb::dict options = kvr::new_dict(kwargs);
    options["ensure_ascii"] = false;
    nb::object json = kvr::take(PyObject_Call(dumps.get().ptr(), nb::make_tuple(value).ptr(), options.ptr()));
    return json.attr("encode")("ascii", "backslashreplace").attr("decode")("ascii");
}

// The jinja2 environment the workflow templates are rendered in: blocks
// trimmed, and values written by `tojson` as Python literals.
nb::object template_environment() {
    static kvr::Lazy literal(+[]() {
        return kvr::function("python_literal", "(value, **kwargs)", python_literal);
    });
    nb::object env = kvr::import_attr("jinja2", "Environment")(nb::arg("lstrip_blocks") = true,
                                                               nb::arg("trim_blocks") = true);
    nb::object policies = env.attr("policies");
    policies["json.dumps_function"] = literal.get();
    return env;
}

// A generated Python file that would not compile is refused before it is
// written: `what` names it in the error.
void check_compiles(nb::handle source, nb::handle path, nb::handle what) {
    static kvr::Lazy compile("builtins", "compile");
    kvr::try_except([&] { compile(source, path, "exec", nb::arg("dont_inherit") = true); },
                    [&](nb::python_error &e) {
                        kvr::raise_from(e, PyExc_ValueError,
                                        fcat({what, S(" does not compile: "), to_str(e.value())}));
                    });
}

// "2024, 1, 1, 0, 0": year, month, day, hour and minute of the start date.
nb::object start_date_text(nb::handle start_date) {
    nb::object when = truthy(start_date) ? nb::borrow(start_date) : kvr::now_hook();
    nb::list parts;
    for (const char *field : {"year", "month", "day", "hour", "minute"}) parts.append(to_str(when.attr(field)));
    return S(", ").attr("join")(parts);
}

// A generated file, replaced whole; a file it replaces keeps its mode, and a
// link at its path stays a link, as when the file is opened for writing.
void write_generated(nb::handle path, nb::handle text) {
    kvr::WholeFile how;
    how.mode = "wt";
    kvr::write_file_whole(kvr::g("os"), path, text, how);
}

// One call of generate_files: what it was given and what it renders.
struct Generation {
    nb::object env, files_path, overwrite_existing, task_template, dag_template, flow;
    nb::dict task_texts;  // task name -> the rendered task file
    nb::dict dag_variables;

    nb::object render(nb::handle template_name, nb::dict variables) const {
        nb::object source = kvr::g("TemplateHelper").attr("get_template")(template_name);
        nb::object tmpl = env.attr("from_string")(source);
        return kvr::take(PyObject_Call(tmpl.attr("render").ptr(), nb::tuple().ptr(), variables.ptr()));
    }

    nb::object task_path(nb::handle task_name) const { return join(files_path, fcat({task_name, S(".py")})); }

    // The task file of `task_name`, rendered and compiled once.
    nb::object task_text(nb::handle task_name) {
        nb::object known = kvr::found(PyDict_GetItemWithError(task_texts.ptr(), task_name.ptr()));
        if (known.is_valid()) return known;
        nb::dict variables;
        variables["task_name"] = task_name;
        nb::object text = render(task_template, variables);
        check_compiles(text, task_path(task_name),
                       fcat({S("The task file generated for the task "), nb::repr(task_name), S(" of the flow "),
                             nb::repr(flow)}));
        task_texts[task_name] = text;
        return text;
    }

    nb::object dag_text(nb::handle dag_file) const {
        nb::object text = render(dag_template, dag_variables);
        check_compiles(text, dag_file, fcat({S("The DAG file generated for the flow "), nb::repr(flow)}));
        return text;
    }

    bool keeps(nb::handle found) const { return !found.is_none() && !truthy(overwrite_existing); }
};

void generate_task_file(Generation &g, nb::handle task_name) {
    nb::object found = existing_task_file(g.files_path, task_name);
    if (g.keeps(found)) {
        kvr::log(workflows_logger(), "info",
                 fcat({S("Skipping to generate for "), task_name, S(" since "), found,
                       S(" already exists and overwrite_existing=False")}));
        return;
    }
    nb::object path = g.task_path(task_name);
    write_generated(path, g.task_text(task_name));
    kvr::log(workflows_logger(), "info", fcat({S("Generated task file: "), path}));
}

}  // namespace

nb::object join(nb::handle folder, nb::handle name) { return kvr::os_path().attr("join")(folder, name); }

nb::object existing_task_file(nb::handle folder, nb::handle name) {
    for (const char *ext : {".py", ".sh"}) {
        nb::object path = join(folder, fcat({name, S(ext)}));
        if (kvr::path_exists(path)) return path;
    }
    return nb::none();
}

void generate_worker_conf(nb::handle files_path, nb::handle default_worker_config,
                          nb::handle custom_worker_configs, nb::handle save_credentials) {
    nb::object items = custom_items(custom_worker_configs);
    if (default_worker_config.is_none() && !truthy(items)) return;
    PlannedFiles(files_path, nb::none()).add_worker_configs(default_worker_config, items);
    if (!default_worker_config.is_none()) write_default_config(files_path, default_worker_config, save_credentials);
    if (!truthy(items)) return;
    nb::object region = kvr::current_region_or_none();
    kvr::check(!region.is_none());
    for (nb::handle item : items) write_custom_config(files_path, item, region);
}

void generate_files(nb::handle dag_key, nb::handle dag_flow, nb::handle files_path_arg,
                    nb::handle default_worker_config, nb::handle custom_worker_configs, nb::handle save_credentials,
                    nb::handle overwrite_existing, nb::handle schedule_interval, nb::handle start_date,
                    nb::handle retries, nb::handle dag_template, nb::handle task_template) {
    Generation g;
    g.env = template_environment();
    g.files_path = nb::borrow(files_path_arg);
    if (g.files_path.is_none()) {
        g.files_path = kvr::g("os").attr("getcwd")();
        kvr::log(workflows_logger(), "info", fcat({S("Defaulting files_path to "), g.files_path}));
    }
    g.overwrite_existing = nb::borrow(overwrite_existing);
    g.task_template = nb::borrow(task_template);
    g.dag_template = nb::borrow(dag_template);
    g.flow = nb::borrow(dag_flow);
    nb::object groups = parse_flow(dag_flow);
    // Every value is checked, and every file rendered and compiled, before
    // any file is written.
    check_name(dag_key, true);
    nb::list names, task_list, named_groups;
    for (nb::handle group : groups) {
        nb::list named;
        for (nb::handle name : group) {
            nb::object task_name = to_str(name).attr("strip")();
            check_name(task_name, false);
            names.append(task_name);
            named.append(task_name);
            if (!contains(task_list, task_name)) task_list.append(task_name);
        }
        named_groups.append(named);
    }
    check_distinct_python_names(task_list);
    nb::object retries_number = whole_retries(retries);
    nb::object dag_file_name = fcat({to_str(dag_key), S("_dag.py")});
    nb::object dag_file = join(g.files_path, dag_file_name);
    bool keep_dag = kvr::path_exists(dag_file) && !truthy(overwrite_existing);
    nb::object configs = custom_items(custom_worker_configs);
    PlannedFiles planned(g.files_path, dag_flow);
    planned.add(dag_file_name, quoted("the DAG file of the DAG key ", dag_key), quoted("DAG key ", dag_key), !keep_dag);
    for (nb::handle task_name : task_list)
        planned.add(fcat({task_name, S(".py")}), quoted("the task file of the task ", task_name),
                    quoted("task name ", task_name), !g.keeps(existing_task_file(g.files_path, task_name)));
    planned.add_worker_configs(default_worker_config, configs);
    for (nb::handle task_name : task_list)
        if (!g.keeps(existing_task_file(g.files_path, task_name))) g.task_text(task_name);
    g.dag_variables["dag_key"] = dag_key;
    g.dag_variables["schedule_interval"] = schedule_interval;
    g.dag_variables["start_date"] = start_date_text(start_date);
    g.dag_variables["retries"] = retries_number;
    g.dag_variables["task_list"] = task_list;
    // The DAG's dependency line is the flow written anew from its parse: the
    // text as given may hold line breaks and other blanks that Python source
    // cannot carry there.
    g.dag_variables["dag_flow"] = kvr::g("DagFlowConverter").attr("list_to_dag_string")(named_groups);
    nb::object dag = keep_dag ? nb::object(nb::none()) : g.dag_text(dag_file);

    for (nb::handle task_name : names) generate_task_file(g, task_name);
    kvr::g("workflows").attr("_generate_worker_conf")(
        nb::arg("files_path") = g.files_path, nb::arg("custom_worker_configs") = configs,
        nb::arg("default_worker_config") = default_worker_config, nb::arg("save_credentials") = save_credentials);
    if (kvr::path_exists(dag_file) && !truthy(overwrite_existing)) {
        kvr::log(workflows_logger(), "info",
                 fcat({S("Skipping to generate DAG since "), dag_file,
                       S(" already exists and overwrite_existing=False.")}));
        return;
    }
    if (dag.is_none()) dag = g.dag_text(dag_file);  // the DAG file went away meanwhile
    write_generated(dag_file, dag);
    kvr::log(workflows_logger(), "info", fcat({S("Generated DAG file: "), dag_file}));
}

}  // namespace chainkit
