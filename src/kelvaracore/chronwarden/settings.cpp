// Log levels and the logging configuration of the process: the Chronwarden
// class, set_logging_level and the configuration applied at import.
#include "settings.hpp"
#include "pyhelp.hpp"

#include <kvr/files.hpp>

namespace chronwarden {

namespace {

// Chronwarden as the module holds it now, so that patched members take effect.
nb::object cls() { return kvr::g(KVR_S("Chronwarden")); }

// Whether the logging library accepts `level` as a logger level.
bool level_accepted(nb::handle level) {
    static kvr::Lazy get_level_name("logging", "getLevelName");
    if (PyLong_Check(level.ptr())) return true;
    if (!PyUnicode_Check(level.ptr())) return false;
    return PyLong_Check(get_level_name(level).ptr());
}

// A level file that is no regular file once its links are followed (a FIFO
// in its place) is never opened: reading it could wait for ever.
bool special_level_file(nb::handle path) { return kvr::not_regular_file(kvr::g("os"), path); }

nb::object get_level(nb::handle env_name, nb::handle file_attr, const char *dflt) {
    nb::object v = kvr::os_environ().attr("get")(env_name);
    if (!v.is_none() && truthy(v)) return v;
    nb::object path = cls().attr(file_attr);
    if (special_level_file(path)) {
        static kvr::Lazy warn("warnings", "warn");
        static kvr::Lazy runtime_warning("builtins", "RuntimeWarning");
        warn(kvr::fcat({nb::str("Log level file "), path,
                        nb::str(" is not a regular file: it is not read, the default level is used.")}),
             runtime_warning.get());
        return nb::str(dflt);
    }
    if (path_exists(path)) return kvr::read_text(path).attr("strip")();
    return nb::str(dflt);
}

void set_level(const char *env_name, const char *file_attr, nb::handle value, nb::handle write_homeshelf) {
    kvr::os_environ()[env_name] = value;
    nb::object path = cls().attr(file_attr);
    if (special_level_file(path))
        kvr::raise_obj(PyExc_OSError, kvr::fcat({nb::str("Log level file "), path,
                                                 nb::str(" is not a regular file: the level cannot be saved to it")}));
    // The file holds the value alone (no line end), written whole: a failed
    // write leaves the old file as it was.
    if (truthy(write_homeshelf) || path_exists(path)) kvr::write_file_whole(kvr::g("os"), path, value);
}

nb::object parse_custom(nb::handle text_arg, nb::handle current_sys_modules) {
    nb::dict custom;
    nb::list new_names;
    nb::object text = nb::borrow(text_arg);
    if (text.is_none()) text = cls().attr("get_modules_log_level")();
    if (!truthy(text)) return nb::make_tuple(custom, new_names);
    for (nb::handle piece : text.attr("split")(",")) {
        nb::object entry = piece.attr("strip")();
        nb::object parts = entry.attr("split")(":");
        if (nb::len(parts) != 2) {
            print_err(kvr::fcat({nb::str("Could not parse custom log conf: "), entry}));
            continue;
        }
        nb::object name = parts[0].attr("strip")();
        nb::object level = parts[1].attr("strip")();
        if (!contains(current_sys_modules, name)) new_names.append(name);
        custom[name] = level;
    }
    return nb::make_tuple(custom, new_names);
}

nb::object get_log_level(nb::handle log_name, nb::handle custom, nb::handle default_level, nb::handle is_system) {
    auto has = [&](nb::handle key) { return contains(custom, key); };
    if (has(log_name)) return nb::object(custom[log_name]);
    nb::str star("*");
    if (has(star)) return nb::object(custom[star]);
    if (truthy(is_system)) return nb::object(nb::str("WARNING"));
    if (truthy(default_level)) return nb::borrow(default_level);
    return cls().attr("get_default_log_level")();
}

// A level stored in the environment or a level file that the logging
// library would reject is not applied: it would make the configuration, and
// with it the import of every module of the package, fail.
void drop_unknown_stored_levels(nb::handle custom) {
    nb::list keys = kvr::new_list(custom.attr("keys")());
    for (nb::handle name : keys) {
        nb::object level = custom[name];
        if (level_accepted(level)) continue;
        nb::object file = cls().attr("_modules_log_level_file");
        print_err(kvr::fcat({nb::str("WARNING: Ignoring unknown log level '"), level, nb::str("' for logger '"), name,
                        nb::str("' set in KVR_MODULES_LOG_LEVEL or "), file}));
        kvr::checked(PyObject_DelItem(custom.ptr(), name.ptr()));
    }
}

nb::object generate(nb::handle base_arg, nb::handle default_log_level, nb::handle additional_sys_logs,
                    nb::handle additional_log_enum, nb::handle custom_str, nb::handle force_json) {
    static kvr::Lazy copy("copy", "copy");
    nb::object C = cls();
    nb::object base = base_arg.is_none() ? C.attr("_log_conf_base_dict") : nb::borrow(base_arg);
    // A shallow copy: the sections stay the base's own, so what is written
    // into them stays for later configurations.
    nb::object conf = copy(base);

    if (truthy(force_json)) {
        kvr::try_except(
            [&] { conf["handlers"]["default"]["formatter"] = "json_formatter"; },
            [](nb::python_error &e) { print_out(kvr::fcat({nb::str("ERROR: Could not force formatter to json: "), e.value()})); });
    }

    nb::object sys_modules = C.attr("_sys_modules");
    nb::list sys_logs = kvr::new_list(sys_modules);  // the class list stays as it is
    if (truthy(additional_sys_logs)) sys_logs.attr("extend")(additional_sys_logs);

    nb::object parsed = C.attr("parse_modules_custom_log_levels")(custom_str, sys_modules);
    nb::object custom = parsed[0];
    nb::object new_names = parsed[1];
    sys_logs.attr("extend")(new_names);
    if (custom_str.is_none()) drop_unknown_stored_levels(custom);

    nb::object default_level = nb::borrow(default_log_level);
    if (!truthy(default_level) && !contains(custom, nb::str("*"))) {
        nb::object stored = C.attr("get_default_log_level")();
        if (!level_accepted(stored)) {
            nb::object file = C.attr("_default_log_level_file");
            print_err(kvr::fcat({nb::str("WARNING: Ignoring unknown log level '"), stored,
                            nb::str("' set in KVR_LOG_LEVEL or "), file, nb::str("; using INFO")}));
            default_level = nb::str("INFO");
        }
    }

    nb::list log_names;
    for (nb::handle member : kvr::g("Log")) log_names.append(member.attr("value"));
    if (!additional_log_enum.is_none() && truthy(additional_log_enum)) {
        for (nb::handle member : additional_log_enum) {
            nb::object v = member.attr("value");
            if (!contains(log_names, v)) log_names.append(v);
        }
    }

    nb::list handlers;
    handlers.append("default");
    if (!truthy(kvr::g("disable_file_logging"))) handlers.append("file");

    nb::object loggers = conf["loggers"];
    nb::object get_level_fn = C.attr("_get_log_level");
    auto add = [&](nb::handle name, bool system) {
        nb::dict entry;
        entry["handlers"] = handlers;
        entry["level"] = get_level_fn(name, custom, default_level, nb::bool_(system));
        entry["propagate"] = nb::bool_(false);
        loggers[name] = entry;
    };
    for (nb::handle name : sys_logs) add(name, true);
    for (nb::handle name : log_names) add(name, false);
    return conf;
}

// The log file handlers the configuration gave the package's loggers open
// their file again in the child of a fork (lifecycle.hpp): a child forked
// while a thread wrote a record would otherwise wait for ever at its first.
void reopen_log_files_in_child(nb::handle conf) {
    static kvr::Lazy logging("logging", nullptr);
    nb::object file_handler = logging.attr("FileHandler");
    for (nb::handle name : conf["loggers"]) {
        nb::object logger = logging.attr("getLogger")(name);
        for (nb::handle h : logger.attr("handlers"))
            if (kvr::is_instance(h, file_handler)) kvr::reopened_in_child(nb::borrow(h));
    }
}

bool skip_configuring() {
    return kvr::try_except(
        []() {
            if (hasenv("AIRFLOW_HOME") || hasenv("AIRFLOW_CTX_DAG_ID")) {
                print_out(nb::str("Skipping to configure custom logging since kelvaracore is running inside "
                                  "Airflow. Please view kelvaracore logs using Airflow UI or other Airflow aware "
                                  "logging system"));
                return true;
            }
            return false;
        },
        [](nb::python_error &e) {
            print_err(kvr::fcat({nb::str("ERROR: Could not check to skip log conf. "), e.value()}));
            return false;
        });
}

// The interpreter's exit has begun: no configuration is applied any more.
// dictConfig takes the logging module's lock and then each handler's (it
// closes the old handlers), while logging.shutdown at the exit takes each
// handler's lock and then the module's (a handler's close): the two at once,
// a daemon thread configuring while the main thread exits, would wait for
// each other for good. So a configuration is applied under one lock,
// and the exit, before logging.shutdown runs, marks this and waits for the
// one under way to end.
bool &exit_begun() {
    static bool flag = false;
    return flag;
}

kvr::Lazy configuring_lock(+[]() { return kvr::new_rlock(); });

// Seconds the exit waits for a configuration under way.
constexpr double EXIT_WAIT_SEC = 10.0;

void stop_configuring_at_exit() {
    exit_begun() = true;
    kvr::try_except([] { kvr::TimedLock guard(*configuring_lock, EXIT_WAIT_SEC); }, [](nb::python_error &) {});
}

void configure(nb::handle base, nb::handle default_log_level, nb::handle additional_sys_logs,
               nb::handle additional_log_enum, nb::handle custom_str, nb::handle force_json) {
    static kvr::Lazy logging_config("logging.config", nullptr);
    nb::object C = cls();
    if (truthy(C.attr("skip_configuring")())) return;
    kvr::TimedLock guard(*configuring_lock, kvr::LOCK_TIMEOUT_SEC, "the logging configuration");
    if (exit_begun()) return;
    // The logger entries are built into the base's own "loggers" section and
    // stay there for later configurations. A configuration that fails must
    // not leave its entries behind: a rejected level would otherwise make
    // every later configuration of the process fail on the same entry.
    nb::object target = base.is_none() ? C.attr("_log_conf_base_dict") : nb::borrow(base);
    nb::object loggers, saved;
    if (PyDict_Check(target.ptr())) {
        PyObject *l = PyDict_GetItemString(target.ptr(), "loggers");
        if (l && PyDict_Check(l)) {
            loggers = nb::borrow(l);
            saved = kvr::take(PyDict_Copy(l));
        }
    }
    try {
        nb::object conf = C.attr("generate_log_conf_dict")(
            nb::arg("log_conf_base_dict") = base, nb::arg("default_log_level") = default_log_level,
            nb::arg("additional_sys_logs") = additional_sys_logs,
            nb::arg("additional_log_enum") = additional_log_enum, nb::arg("modules_custom_log_levels_str") = custom_str,
            nb::arg("force_json_formatter") = force_json);
        logging_config.attr("dictConfig")(conf);
        reopen_log_files_in_child(conf);
    } catch (nb::python_error &) {
        if (saved.is_valid()) {
            PyDict_Clear(loggers.ptr());
            // the configuration's own error is the one to report
            if (PyDict_Update(loggers.ptr(), saved.ptr()) < 0) kvr::discard_exception();
        }
        throw;
    }
}

nb::object get_default_log_level() {
    return get_level(nb::str("KVR_LOG_LEVEL"), nb::str("_default_log_level_file"), "INFO");
}

void set_default_log_level(nb::handle level, nb::handle write) {
    set_level("KVR_LOG_LEVEL", "_default_log_level_file", level, write);
}

nb::object get_modules_log_level() {
    return get_level(nb::str("KVR_MODULES_LOG_LEVEL"), nb::str("_modules_log_level_file"), "");
}

void set_modules_log_level(nb::handle level, nb::handle write) {
    set_level("KVR_MODULES_LOG_LEVEL", "_modules_log_level_file", level, write);
}

void set_logging_level(nb::handle log_level, nb::handle modules_log_level) {
    nb::object C = cls();
    bool has_level = truthy(log_level), has_modules = truthy(modules_log_level);
    if (!has_level && !has_modules) kvr::raise(PyExc_ValueError, "You must set log_level, modules_log_level or both");
    nb::object levels = C.attr("LOG_LEVELS");
    if (has_level) {
        if (!contains(levels, log_level)) {
            nb::object joined = nb::str(", ").attr("join")(levels);
            kvr::raise_obj(PyExc_ValueError,
                           kvr::fcat({nb::str("Incorrect log level '"), log_level, nb::str("'. Must be one of "), joined}));
        }
        C.attr("set_default_log_level")(log_level, false);
        print_out(kvr::fcat({nb::str("Changed logging level to: "), log_level}));
    }
    if (has_modules) {
        C.attr("set_modules_log_level")(modules_log_level, false);
        print_out(kvr::fcat({nb::str("Updated modules level log using: "), modules_log_level}));
    }
    C.attr("configure_global_logger")(nb::arg("default_log_level") = log_level,
                                      nb::arg("modules_custom_log_levels_str") = modules_log_level);
}

// The configuration every later one starts from: the console handler (JSON
// records on a cluster outside an interactive session), the rotating file
// handler unless file logging is off, and no logger entries yet.
nb::dict log_conf_base(nb::handle json_formatter, const char *console_formatter, bool file_logging,
                       nb::handle log_dir) {
    nb::object join = kvr::os_path().attr("join");
    nb::dict base;
    base["version"] = 1;
    base["disable_existing_loggers"] = false;
    nb::dict formatters, fmt_default, fmt_detailed, fmt_json;
    fmt_default["format"] = "%(levelname)s: %(message)s";
    fmt_detailed["format"] = "%(levelname)s: %(name)s | %(asctime)s | %(message)s";
    fmt_json["()"] = json_formatter;
    formatters["default"] = fmt_default;
    formatters["detailed_formatter"] = fmt_detailed;
    formatters["json_formatter"] = fmt_json;
    base["formatters"] = formatters;
    nb::dict handlers, console;
    console["formatter"] = console_formatter;
    console["class"] = "logging.StreamHandler";
    console["stream"] = "ext://sys.stdout";
    handlers["default"] = console;
    base["handlers"] = handlers;
    base["loggers"] = nb::dict();
    if (file_logging) {
        nb::dict file;
        file["class"] = "logging.handlers.RotatingFileHandler";
        file["formatter"] = "detailed_formatter";
        file["filename"] = join(log_dir, "kelvara.log");
        file["maxBytes"] = 10 * 1024 * 1024;
        file["backupCount"] = 1;
        file["mode"] = "a";
        handlers["file"] = file;
    }
    return base;
}

const char *SET_LOGGING_LEVEL_DOC =
    "Changes the logging levels of the SDK at run time.\n"
    "\n"
    "**Parameters:**\n"
    "- `log_level` (`str`, optional): the global level, one of \"DEBUG\", \"INFO\",\n"
    "  \"WARNING\", \"ERROR\" or \"CRITICAL\". None leaves the global level unchanged.\n"
    "- `modules_log_level` (`str`, optional): a comma-separated list of\n"
    "  `logger:level` entries; the logger name \"*\" stands for all loggers.\n"
    "\n"
    "**Returns:**\n"
    "- None\n"
    "\n"
    "**Example:**\n"
    "```python\n"
    "set_logging_level(log_level=\"INFO\")\n"
    "set_logging_level(modules_log_level=\"kelvara:DEBUG,urllib3:INFO\")\n"
    "```\n";

}  // namespace

void add_switches(kvr::Module &m) {
    nb::object value = env_get("KVR_DISABLE_FILE_LOGGING");
    bool disabled = !value.is_none() && !value.attr("lower")().equal(nb::str("false"));
    m.add("disable_file_logging_str", value);
    m.add("disable_file_logging", nb::bool_(disabled));
}

void add_settings(kvr::Module &m) {
    nb::object join = kvr::os_path().attr("join");
    nb::object builtins = kvr::import("builtins");

    bool file_logging = !truthy(m.py().attr("disable_file_logging"));
    nb::object config_dir = join(kvr::import_attr("pathlib", "Path").attr("home")(), ".kelvara");
    nb::object log_dir = join(config_dir, "logs");
    if (file_logging && !path_exists(log_dir)) {
        // The configuration folder also holds the saved logins: keep it
        // private to the user when it is created here.
        static kvr::Lazy mkdir("os", "mkdir");
        static kvr::Lazy makedirs("os", "makedirs");
        if (!path_exists(config_dir)) {
            makedirs(kvr::os_path().attr("dirname")(config_dir), nb::arg("exist_ok") = true);
            kvr::try_except(kvr::import_attr("builtins", "FileExistsError"),
                            [&] { mkdir(config_dir, 0700); }, [](nb::python_error &) {});
        }
        makedirs(log_dir, nb::arg("exist_ok") = true);
    }
    bool on_k8s = hasenv("KUBERNETES_SERVICE_HOST");
    bool interactive = env_get("KVR_INTERACTIVE", nb::str("false")).attr("lower")().equal(nb::str("true"));
    const char *console_formatter = on_k8s && !interactive ? "json_formatter" : "default";

    nb::dict base = log_conf_base(m.py().attr("JsonFormatter"), console_formatter, file_logging, log_dir);

    nb::dict annotations;
    nb::object str_t = builtins.attr("str"), bool_t = builtins.attr("bool");
    annotations["configured"] = bool_t;
    annotations["_sys_modules"] = builtins.attr("list").attr("__class_getitem__")(str_t);
    annotations["_config_dir"] = str_t;
    annotations["_log_dir"] = str_t;
    annotations["_on_k8s"] = bool_t;
    annotations["_interactive"] = bool_t;

    nb::list levels;
    for (const char *l : {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"}) levels.append(l);
    nb::list sys_modules;
    for (const char *n : {"root", "requests", "urllib3", "urllib3.connectionpool", "botocore", "pyspark", "py4j",
                          "sqlalchemy", "sqlalchemy.engine", "sqlalchemy.engine.Engine", "alembic",
                          "alembic.runtime", "alembic.runtime.migration"})
        sys_modules.append(n);

    kvr::ClassBuilder c(m, "Chronwarden");
    c.attr("__annotations__", annotations)
        .attr("LOG_LEVELS", levels)
        .attr("configured", nb::bool_(false))
        .attr("_sys_modules", sys_modules)
        .attr("_config_dir", config_dir)
        .attr("_default_log_level_file", join(config_dir, "log_level.conf"))
        .attr("_modules_log_level_file", join(config_dir, "modules_log_level.conf"))
        .attr("_log_dir", log_dir)
        .attr("_on_k8s", nb::bool_(on_k8s))
        .attr("_interactive", nb::bool_(interactive))
        .attr("_default_formatter", nb::str(console_formatter))
        .attr("_log_conf_base_dict", base);

    c.def_static("get_default_log_level", "() -> str", get_default_log_level);
    c.def_static("set_default_log_level", "(log_level: str, write_homeshelf: bool = False)", set_default_log_level);
    c.def_static("get_modules_log_level", "() -> str", get_modules_log_level);
    c.def_static("set_modules_log_level", "(modules_log_level: str, write_homeshelf: bool = False)",
                 set_modules_log_level);
    c.def_static("_get_log_level",
                 "(log_name: str, custom_log_levels: dict[str, str], default_log_level: str | None, "
                 "is_system_module: bool) -> str",
                 get_log_level);
    c.def_static("parse_modules_custom_log_levels",
                 "(modules_custom_log_levels_str: str | None, current_sys_modules: list[str]) "
                 "-> tuple[dict[str, str], list[str]]",
                 parse_custom);
    c.def_static("generate_log_conf_dict",
                 "(log_conf_base_dict: dict | None, default_log_level: str | None, "
                 "additional_sys_logs: list[str] | None, additional_log_enum: type[Enum] | None, "
                 "modules_custom_log_levels_str: str | None, force_json_formatter=False) -> dict",
                 generate);
    c.def_static("skip_configuring", "() -> bool", skip_configuring);
    c.def_static("configure_global_logger",
                 "(log_conf_base_dict: dict | None = None, default_log_level: str | None = None, "
                 "additional_sys_logs: list[str] | None = None, additional_log_enum: type[Enum] | None = None, "
                 "modules_custom_log_levels_str: str | None = None, force_json_formatter=False)",
                 configure);
    c.finish();
}

void add_set_logging_level(kvr::Module &m) {
    m.def("set_logging_level", "(log_level: str | None = None, modules_log_level: str = '')", set_logging_level,
          SET_LOGGING_LEVEL_DOC);
}

void configure_at_import(kvr::Module &m) {
    m.py().attr("Chronwarden").attr("configure_global_logger")();
    // Registered after the logging library's own exit function (the
    // configuration above imported it), so it runs before logging.shutdown.
    kvr::at_interpreter_exit(kvr::function("_stop_configuring_at_exit", "()", [] { stop_configuring_at_exit(); }));
}

}  // namespace chronwarden
