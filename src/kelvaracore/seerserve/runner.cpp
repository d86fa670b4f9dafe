// Seerserve: the runner of one model inference server per interpreter
// process. The class is never instantiated; its state is class attributes
// and every member is a class (or static) member. This file holds the state,
// the one-time set-up, the default port, the base URL, the URL variables the
// runner publishes, the engine's logging configuration on a model host, and
// the class's one registration table.
#include "common.hpp"

#include <kvr/local_files.hpp>

namespace seerserve {

namespace {

// These two variables are published together by set_os_env_variables and withdrawn together by
// remove_os_env_variables, which is why their names are kept in one place.
constexpr const char *METRICS_URL_VAR = "KVR_UPSTREAM_SVC_METRICS_URL";
constexpr const char *HEALTH_URL_VAR = "KVR_UPSTREAM_SVC_HEALTH_URL";
constexpr const char *LOG_CONFIG_PATH_VAR = "VLLM_LOGGING_CONFIG_PATH";
// Taken when the port table has no "vllm" entry or a falsy one such as 0.
constexpr long FALLBACK_PORT = 8585;
// The bound of each stream's buffer separately: the 1001st line on standard output drops the first
// one there and leaves standard error alone.
constexpr long OUTPUT_LINES = 1000;

// Writes `text` as the new file `path` through a temporary file beside it,
// so a failed write never leaves a part of it there (a file that is there
// is never rewritten). The folder is not made: a missing one fails the write.
void write_new_file(nb::handle path, nb::handle text) {
    nb::object os = kvr::g(KVR_S("os"));
    // The result is dropped; the call is made for its error. A missing folder raises here, before
    // a temporary file is created.
    os.attr("stat")(kvr::os_path().attr("dirname")(path));
    kvr::PartFile f = kvr::new_part_file(os, path, text.attr("encode")("utf-8"), kvr::g(KVR_S("uuid4")));
    f.final_path = nb::borrow(path);
    kvr::place_part_file(os, f);
}

}  // namespace

// The flag is set last, so an error on the way leaves it false and the next call builds everything
// again. Once it is true the same two buffers stay for good: start() clears them and does not
// replace them.
void ensure_initialized(nb::handle cls) {
    if (truthy(cls.attr("initialized"))) return;
    nb::object buffer = kvr::g(KVR_S("OutputBuffer"));
    cls.attr("_stdout_buffer") = buffer(OUTPUT_LINES);
    cls.attr("_stderr_buffer") = buffer(OUTPUT_LINES);
    cls.attr("_logger") = kvr::g(KVR_S("get_logger"))(kvr::g(KVR_S("Log")).attr("SEERSERVE"));
    cls.attr("initialized") = true;
}

// The closing int() also takes a port kept as text: "9000" in the table gives 9000, and a missing
// entry gives 8585. process_options uses the result when the options name no port.
nb::object default_port() {
    nb::object ports = kvr::g(KVR_S("Baseglyphs")).attr("EXT_SVC_DEFAULT_PORTS");
    nb::object port = ports.attr("get")("vllm");
    if (!truthy(port)) port = nb::int_(FALLBACK_PORT);
    return kvr::ClassBuilder::builtin("int")(port);
}

// Status and port are read under one hold of the lock, so the URL belongs to the run that was seen
// running. In the other states, "starting" included, the result is None.
nb::object get_base_url(nb::handle cls) {
    cls.attr("_ensure_initialized")();
    StatusLock hold(cls);
    nb::object status = cls.attr(KVR_S("_status"));
    if (!status_is(cls, status, "STATUS_RUNNING")) return nb::none();
    return fcat({nb::str("http://"), nb::str(LOOPBACK_HOST), nb::str(":"), cls.attr(KVR_S("_port"))});
}

// A variable already set is never overwritten; one flag covers both.
void set_os_env_variables(nb::handle cls) {
    nb::object base = cls.attr("get_base_url")();
    // The server can leave "running" between the caller's check and this one. There is then no URL
    // to publish, and what an earlier call published is withdrawn.
    if (!truthy(base)) {
        cls.attr("_remove_os_env_variables")();
        return;
    }
    nb::str metrics(METRICS_URL_VAR), health(HEALTH_URL_VAR);
    if (!kvr::hasenv(METRICS_URL_VAR)) {
        // Set before the write, so that a later removal is not skipped if something fails in
        // between; removing a variable that was not written does no harm.
        cls.attr("_configured_os_env_variables") = true;
        kvr::os_environ()[metrics] = add(base, nb::str("/metrics"));
    }
    if (kvr::hasenv(HEALTH_URL_VAR)) return;
    cls.attr("_configured_os_env_variables") = true;
    kvr::os_environ()[health] = add(base, nb::str("/health"));
}

// Only what the runner itself set; a variable someone deleted meanwhile is skipped.
void remove_os_env_variables(nb::handle cls) {
    if (!truthy(cls.attr("_configured_os_env_variables"))) return;
    kvr::os_environ().attr("pop")(METRICS_URL_VAR, nb::none());
    kvr::os_environ().attr("pop")(HEALTH_URL_VAR, nb::none());
    // Cleared so that a second stop() returns at the first line and leaves alone variables set by
    // someone else since.
    cls.attr("_configured_os_env_variables") = false;
}

// Called from build_command for the engine only, not for a local .py server, and before the
// owner's thread launches the process, which could not inherit the variable otherwise.
void save_log_config(nb::handle cls) {
    if (!truthy(kvr::g(KVR_S("basescene_glbl")).attr("running_on_modelhost"))) return;
    nb::object path = kvr::os_path().attr("join")(kvr::g(KVR_S("Baseglyphs")).attr("MODEL_HOST_HOME"),
                                                  "vllm_logging_config.json");
    // A file already there is kept with the level it was written with; a log level changed later
    // does not reach it.
    if (kvr::path_exists(path)) {
        log(cls, "debug", add(nb::str("Running on model host, JSON logger for vLLM is already defined in "), path));
    } else {
        // A failed write is logged and goes no further, so it does not turn the start into an
        // "error".
        kvr::try_except(
            [&]() {
                nb::object level = kvr::g(KVR_S("Chronwarden")).attr("get_default_log_level")();
                nb::object text = kvr::g(KVR_S("VLLM_ON_MODEL_HOST_LOG_CONFIG"));
                if (!eq(level, nb::str("INFO"))) {
                    nb::object with_level = add(add(nb::str("\"level\": \""), level), nb::str("\""));
                    // A plain text replacement: it matches only while the template keeps exactly
                    // this spacing. It changes both the handler and the logger, so with DEBUG both
                    // read "level": "DEBUG"; changing one alone would still hold back the finer
                    // records.
                    text = text.attr("replace")(nb::str("\"level\": \"INFO\""), with_level);
                }
                write_new_file(path, text);
                log(cls, "debug",
                    fcat({nb::str("Running on model host, JSON logger for vLLM is configured at '"), path,
                          nb::str("' Level: "), level}));
            },
            [&](nb::python_error &) {
                log(cls, "error", add(nb::str("Could not save vLLM json config to "), path), true);
            });
    }
    // Set in every case; the server process inherits it.
    kvr::os_environ()[nb::str(LOG_CONFIG_PATH_VAR)] = path;
}

// The other functions reach these members by name through the class, as in
// cls.attr("_save_log_config")(). A name changed here but not there compiles and fails only when
// called.
void add_runner(kvr::Module &m) {
    kvr::ClassBuilder c(m, "Seerserve");
    c.doc("Static class that manages one local model inference server process per interpreter process, with a "
          "small interface to start it, watch it and shut it down. Call its members on the class itself; "
          "never create an instance.");
    c.attr("initialized", false);
    // The usual path is stopped, starting, running, stopping, stopped. start() accepts only
    // "stopped", so after "error" a stop() has to come first.
    c.attr("STATUS_STOPPED", "stopped");
    c.attr("STATUS_STARTING", "starting");
    c.attr("STATUS_RUNNING", "running");
    c.attr("STATUS_ERROR", "error");
    c.attr("STATUS_STOPPING", "stopping");
    c.attr("_status", "stopped");
    // None together with "stopped" tells wait_until_ready that nothing was ever started. A stop
    // leaves the model in place, so a wait after it reports a stopped process instead.
    c.attr("_model", nb::none());
    c.attr("_port", nb::none());
    // Compared by identity in still_starting, so a health poll left from an earlier run ends once
    // another process is published.
    c.attr("_process", nb::none());
    c.attr("_error_message", nb::none());
    c.attr("_start_time", nb::none());
    c.attr("_thread", nb::none());
    // It must be re-entrant: fail_start holds it while calling fail, which takes it again, and a
    // plain lock would block its own thread there.
    c.attr("_status_lock", kvr::new_rlock());
    c.attr("_stdout_buffer", nb::none());
    c.attr("_stderr_buffer", nb::none());
    c.attr("_logger", nb::none());
    c.attr("_local_test_mode", false);
    c.attr("_configured_os_env_variables", false);

    c.def_class("_ensure_initialized", "(cls) -> None", ensure_initialized,
                "Create the output buffers and the logger on first use.");
    c.def_static("_get_default_port", "() -> int", default_port, "The inference server's default port.");
    c.def_class("_set_os_env_variables", "(cls) -> None", set_os_env_variables,
                "Publish the server's metrics and health URLs in the process environment.");
    c.def_class("_remove_os_env_variables", "(cls) -> None", remove_os_env_variables,
                "Withdraw the URL variables the runner published.");
    c.def_class("_save_log_config", "(cls) -> None", save_log_config,
                "On a model host, give the inference engine its JSON logging configuration.");
    c.def_class("start",
                "(cls, model: Optional[str] = None, inference_engine: Optional[str] = None, "
                "options: Optional[dict] = None, wait_until_ready: bool = True) -> bool",
                start,
                "Start the inference server for a model (or a local .py server file for a test), the arguments "
                "defaulting to KVR_SERVE_MODEL, KVR_SERVE_MODEL_INF_ENGINE and KVR_SERVE_MODEL_OPTIONS_B64; "
                "waits until it is ready unless told not to.");
    c.def_class("_process_options", "(cls, options: dict) -> dict", process_options,
                "A copy of the options with a valid integer port.");
    c.def_class("_run_server_process", "(cls, cmd: List[str]) -> None", run_server_process,
                "Own the server process in the background: its launch, output capture and health checks, its "
                "end when a stop asks, and the record of how it ended.");
    c.def_class("_read_output_stream", "(cls, stream, buffer: OutputBuffer, stream_name: str) -> None",
                read_output_stream, "Drain one output stream of the server into its buffer, forwarding each line.");
    // The owner starts the poll without arguments, so these defaults are the ones in force: a
    // pause of 2 seconds between checks, and no new check once more than 300 have passed.
    c.def_class("_poll_health", "(cls, timeout: int = 300, interval: int = 2) -> None", poll_health,
                "Poll the health endpoint until the server is ready or the time-out is reached.");
    // start() waits with these defaults too. A time-out here only raises: it neither changes the
    // status nor ends the process, which the health poll may still find ready.
    c.def_class("wait_until_ready", "(cls, timeout: int = 300, interval: int = 1) -> bool", wait_until_ready,
                "Block until the server is running; raise when it fails, when the time-out passes or when "
                "nothing was started.");
    c.def_class("get_status", "(cls) -> Dict[str, Any]", get_status,
                "The current state: status, model, port, error_message, process_id, uptime, local_test_mode.");
    c.def_class("get_base_url", "(cls) -> Optional[str]", get_base_url,
                "The URL clients connect to, or None when the server is not running.");
    // False covers two cases: an error, which sets the status to "error", and a SIGKILL whose
    // effect is not yet seen, which leaves it at "stopping".
    c.def_class("stop", "(cls, timeout: int = 30) -> bool", stop,
                "Stop the server gracefully with SIGTERM, with SIGKILL after the time-out; True on success, "
                "False otherwise.");
    c.def_class("get_output", "(cls, stdout: bool = True, stderr: bool = True, max_lines: Optional[int] = None) "
                              "-> Dict[str, List[str]]",
                get_output,
                "The captured standard output and error lines of the server, e.g. "
                "get_output(max_lines=50) for the last 50 lines of both.");
    c.def_class("extract_upstream_path", "(cls, http_request: Request, model_meta: dict, **kwargs) -> str",
                extract_upstream_path,
                "The part of the request's URL path after the model prefix, the model name and the optional "
                "version.");
    c.attr("serve", serve_member(m));
    c.finish();
}

}  // namespace seerserve
