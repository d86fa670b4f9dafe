// Starting the inference server: the model, engine and options from the
// arguments or the environment, the options and their port checked, the
// command line of each mode (the engine, or a local .py server file under the
// virtual environment's interpreter), and the owner of the server process
// made and its thread started.
// The command is an argument list: no shell ever reads it.
#include "common.hpp"

namespace seerserve {

namespace {

// `value` from its argument, else from the environment variable `var`
// (logged with `what` when that gives one).
nb::object from_env_when_empty(nb::handle cls, nb::handle value, const char *var, const char *what) {
    if (truthy(value)) return nb::borrow(value);
    nb::object env = kvr::env_get(var);
    if (truthy(env))
        log(cls, "info", fcat({nb::str(what), nb::str(" '"), env, nb::str("' defined in "), nb::str(var),
                               nb::str(" OS env variable.")}));
    return env;
}

nb::object options_from_env(nb::handle cls) {
    nb::object b64 = kvr::env_get("KVR_SERVE_MODEL_OPTIONS_B64");
    log(cls, "info", nb::str("Loading options from KVR_SERVE_MODEL_OPTIONS_B64 OS env variable."));
    if (!truthy(b64)) return nb::none();
    nb::object text = kvr::text_from_b64(b64);
    log(cls, "debug", add(nb::str("Options details loaded from OS env variable: \n"), text));
    return kvr::g(KVR_S("json")).attr("loads")(text);
}

bool is_decimal_text(nb::handle text) {
    std::string s = kvr::text(text);
    if (s.empty()) return false;
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    return true;
}

// "vllm", "serve", the model, then each option: "--name" for a true flag,
// nothing for a false one, "--name" and the value's text otherwise.
nb::list engine_command(nb::handle model, nb::handle options) {
    nb::list cmd;
    cmd.append(nb::str("vllm"));
    cmd.append(nb::str("serve"));
    cmd.append(model);
    for (nb::handle item : options.attr("items")()) {
        nb::object name = item[0], value = item[1];
        if (value.ptr() == Py_False) continue;
        cmd.append(add(nb::str("--"), to_str(name)));
        if (value.ptr() != Py_True) cmd.append(to_str(value));
    }
    return cmd;
}

// A model that names a local server file (local test mode).
bool names_server_file(nb::handle model) { return truthy(model.attr("endswith")(".py")); }

// The command of an accepted start, or none when the local server file is
// missing (the status then is "error"). Runs under the status lock.
nb::object build_command(nb::handle cls, nb::handle model, nb::handle options, bool local) {
    nb::object processed = cls.attr("_process_options")(truthy(options) ? nb::borrow(options) : nb::dict());
    nb::str port_key("port");
    nb::object port = processed.attr("get")(port_key, cls.attr("_get_default_port")());
    cls.attr("_port") = port;
    cls.attr("_local_test_mode") = local;
    if (local) {
        if (!kvr::path_exists(model)) {
            nb::object msg = add(nb::str("Python server file not found: "), model);
            log(cls, "error", msg);
            set_status(cls, "STATUS_ERROR");
            cls.attr("_error_message") = msg;
            return nb::none();
        }
        nb::list cmd;
        cmd.append(kvr::g(KVR_S("VirtualEnvHelper")).attr("get_python_path")());
        cmd.append(model);
        if (contains(processed, port_key)) {
            cmd.append(nb::str("--port"));
            cmd.append(to_str(processed[port_key]));
        }
        log(cls, "info", add(nb::str("Starting local Python server with command: "), nb::str(" ").attr("join")(cmd)));
        return cmd;
    }
    nb::list cmd = engine_command(model, processed);
    log(cls, "info", nb::str("Starting inference engine: 'vLLM'."));
    cls.attr("_save_log_config")();
    return cmd;
}

}  // namespace

nb::object start(nb::handle cls, nb::handle model, nb::handle inference_engine, nb::handle options,
                 nb::handle wait_until_ready) {
    cls.attr("_ensure_initialized")();
    nb::object model_v = from_env_when_empty(cls, model, "KVR_SERVE_MODEL", "Model");
    if (!truthy(model_v))
        kvr::raise(PyExc_ValueError, "Either 'model' parameter or KVR_SERVE_MODEL OS env variable must be set.");
    nb::object engine = from_env_when_empty(cls, inference_engine, "KVR_SERVE_MODEL_INF_ENGINE", "Inference engine");
    if (truthy(engine) && !eq(engine.attr("lower")(), nb::str("vllm")))
        kvr::raise_obj(PyExc_ValueError,
                       fcat({nb::str("Inference engine '"), engine, nb::str("' is not supported.")}));
    nb::object options_v = truthy(options) ? nb::borrow(options) : options_from_env(cls);

    nb::object port, command;
    // The mode of the command built here: a stop meanwhile (a signal's
    // handler on this thread) puts the class's mode back to its default.
    bool local = names_server_file(model_v);
    {
        StatusLock hold(cls);
        nb::object status = cls.attr(KVR_S("_status"));
        if (!status_is(cls, status, "STATUS_STOPPED")) {
            log(cls, "warning", fcat({nb::str("Server is already in "), status,
                                      nb::str(" state. Cannot start new server.")}));
            return nb::bool_(false);
        }
        cls.attr("_error_message") = nb::none();
        set_status(cls, "STATUS_STARTING");
        cls.attr("_model") = model_v;
        // A start that cannot be launched (bad options or port, say) ends in
        // "error" with the reason, as a missing server file does, instead of
        // staying "starting" with no process.
        nb::object cmd = kvr::try_except(
            [&]() { return build_command(cls, model_v, options_v, local); },
            [&](nb::python_error &e) -> nb::object {
                nb::str msg = to_str(e.value());
                log(cls, "error", msg);
                set_status(cls, "STATUS_ERROR");
                cls.attr("_error_message") = msg;
                throw e;  // the error as the handler got it (the caught one was taken apart)
            });
        if (cmd.is_none()) return nb::bool_(false);

        cls.attr("_stdout_buffer").attr("clear")();
        cls.attr("_stderr_buffer").attr("clear")();
        kvr::import_for_requests();  // the server thread's health checks; it imports nothing itself
        make_server_owner(cls, cmd);
        command = cmd;
        port = cls.attr("_port");
    }
    // The owner's thread starts once the status lock is let go: its first
    // steps take that lock, and a stop asked meanwhile waits for the owner
    // (a signal's handler on this thread included, which must not wait for
    // a lock its own thread holds).
    nb::object thread = start_server_owner(cls, command);
    {
        StatusLock hold(cls);
        cls.attr("_thread") = thread;
    }
    log(cls, "info", fcat({nb::str("Inference engine startup initiated for model '"), model_v,
                           nb::str("' on port "), port, nb::str(" ("),
                           nb::str(local ? "local Python mode" : "vLLM mode"), nb::str(")")}));
    if (truthy(wait_until_ready)) return cls.attr("wait_until_ready")();
    return nb::bool_(true);
}

nb::object process_options(nb::handle cls, nb::handle options) {
    nb::dict copy = kvr::new_dict(options);
    nb::str port_key("port");
    if (!contains(copy, port_key)) copy[port_key] = cls.attr("_get_default_port")();
    nb::object port = copy[port_key];
    // Digits only: no sign, blank or decimal point; a boolean reads "True" or "False".
    bool valid = (PyLong_Check(port.ptr()) || PyUnicode_Check(port.ptr())) && is_decimal_text(to_str(port));
    if (!valid) kvr::raise_obj(PyExc_ValueError, add(nb::str("Invalid port value: "), to_str(port)));
    copy[port_key] = kvr::ClassBuilder::builtin("int")(port);
    return copy;
}

}  // namespace seerserve
