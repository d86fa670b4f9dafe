// Supervision of the server process, on the runner's daemon thread: the
// process launched with piped output and its two readers started, the health
// URL polled until the server answers, fails or runs out of time, then the
// wait for its end and the record of how it ended. The status lock is held
// only to read and write the state, never across the health GET, a pause or
// the wait for the process.
#include "common.hpp"

#include <kvr/replies.hpp>

namespace seerserve {

namespace {

constexpr double HEALTH_TIMEOUT_SEC = 10.0;

nb::object port_url(nb::handle cls, const char *path) {
    return fcat({nb::str("http://"), nb::str(LOOPBACK_HOST), nb::str(":"), cls.attr(KVR_S("_port")), nb::str(path)});
}

// Record a failure: its text logged at error level and kept as the message.
void fail(nb::handle cls, nb::handle msg) {
    log(cls, "error", msg);
    StatusLock hold(cls);
    set_status(cls, "STATUS_ERROR");
    cls.attr("_error_message") = msg;
}

// A stop is under way or done, or the start has already failed: the start-up
// checks then leave the status alone (the caller holds the status lock).
bool start_over(nb::handle cls) {
    nb::object status = cls.attr(KVR_S("_status"));
    return status_is(cls, status, "STATUS_ERROR") || status_is(cls, status, "STATUS_STOPPING") ||
           status_is(cls, status, "STATUS_STOPPED");
}

// A failure of the start-up, recorded unless the start is over (a stop made
// meanwhile never ends in "error"); whether it was recorded.
bool fail_start(nb::handle cls, nb::handle msg) {
    StatusLock hold(cls);
    if (start_over(cls)) return false;
    fail(cls, msg);
    return true;
}

// One health check: true when the URL answers 200. A request error of any
// kind means "not ready yet". The check goes straight to the loopback
// server, whatever proxy the environment names.
bool healthy(nb::handle url) {
    nb::object requests = kvr::g(KVR_S("requests"));
    return kvr::try_except(
        requests.attr("RequestException"),
        [&]() {
            nb::object session = kvr::gateway_session(requests);
            kvr::AtExit closer(session, "close");
            session.attr("trust_env") = false;
            nb::dict kwargs;
            kwargs["timeout"] = HEALTH_TIMEOUT_SEC;
            nb::object reply = kvr::bounded_request({"The health check"}, session, "get", url, kwargs);
            return eq(reply.attr("status_code"), nb::int_(200));
        },
        [&](nb::python_error &) { return false; });
}

// Whether the process is gone during start-up (and, unless a stop is under
// way or the status is already error, the error recorded); under the lock.
bool ended_during_startup(nb::handle cls) {
    StatusLock hold(cls);
    nb::object process = cls.attr(KVR_S("_process"));
    if (!process.is_none() && process.attr("poll")().is_none()) return false;
    if (start_over(cls)) return true;
    nb::object code = process.is_none() ? nb::object(nb::str("unknown")) : nb::object(process.attr("returncode"));
    fail(cls, add(nb::str("Process exited during startup with code "), to_str(code)));
    return true;
}

}  // namespace

void poll_health(nb::handle cls, nb::handle timeout, nb::handle interval) {
    double started = kvr::monotonic_hook();
    nb::object url = port_url(cls, "/health");
    log(cls, "info", add(nb::str("Starting health checks at "), url));
    while (true) {
        nb::float_ elapsed(kvr::seconds_since(started));
        if (kvr::checked(PyObject_RichCompareBool(elapsed.ptr(), timeout.ptr(), Py_GT)) == 1) break;
        if (ended_during_startup(cls)) return;
        if (healthy(url)) {
            {
                // Only a start still under way becomes "running": a stop made
                // while the check was out stays a stop.
                StatusLock hold(cls);
                if (!status_is(cls, cls.attr(KVR_S("_status")), "STATUS_STARTING")) return;
                set_status(cls, "STATUS_RUNNING");
            }
            nb::float_ took(kvr::seconds_since(started));
            log(cls, "info", fcat({nb::str("Server is ready at "), port_url(cls, ""), nb::str(" (took "),
                                   took.attr("__format__")(".2f"), nb::str("s)")}));
            return;
        }
        kvr::sleep_hook(interval);
    }
    if (!fail_start(cls, fcat({nb::str("Server failed to become ready within "), timeout, nb::str(" seconds")})))
        return;
    nb::object process = cls.attr(KVR_S("_process"));
    if (!process.is_none() && process.attr("poll")().is_none()) {
        log(cls, "info", nb::str("Terminating hung process"));
        process.attr("terminate")();
    }
}

void run_server_process(nb::handle cls, nb::handle cmd) {
    kvr::try_except(
        [&]() {
            cls.attr("_start_time") = kvr::now_hook();
            nb::object subprocess = kvr::g(KVR_S("subprocess"));
            nb::object pipe = subprocess.attr("PIPE");
            nb::object process = subprocess.attr("Popen")(cmd, nb::arg("stdout") = pipe, nb::arg("stderr") = pipe,
                                                          nb::arg("text") = false, nb::arg("bufsize") = 0);
            {
                StatusLock hold(cls);
                cls.attr("_process") = process;
                log(cls, "info", add(nb::str("Server process started with PID "), to_str(process.attr("pid"))));
            }
            nb::object reader = cls.attr("_read_output_stream");
            kvr::start_thread(reader, nb::make_tuple(process.attr("stdout"), cls.attr("_stdout_buffer"), "stdout"), true);
            kvr::start_thread(reader, nb::make_tuple(process.attr("stderr"), cls.attr("_stderr_buffer"), "stderr"), true);

            nb::object code = process.attr("poll")();
            if (!code.is_none()) {
                fail_start(cls, add(nb::str("Process exited immediately with code "), to_str(code)));
                return;
            }
            cls.attr("_poll_health")();
            code = process.attr("wait")();  // waits with the GIL released

            StatusLock hold(cls);
            nb::object status = cls.attr(KVR_S("_status"));
            if (status_is(cls, status, "STATUS_STOPPING") || status_is(cls, status, "STATUS_STOPPED")) {
                log(cls, "info", add(nb::str("Server process terminated with exit code "), to_str(code)));
                set_status(cls, "STATUS_STOPPED");
            } else {
                fail(cls, add(nb::str("Server process terminated unexpectedly with exit code "), to_str(code)));
            }
            cls.attr("_process") = nb::none();
        },
        [&](nb::python_error &e) {
            nb::object msg = add(nb::str("Error managing server process: "), to_str(e.value()));
            log(cls, "error", msg, true);
            StatusLock hold(cls);
            set_status(cls, "STATUS_ERROR");
            cls.attr("_error_message") = msg;
            cls.attr("_process") = nb::none();
        });
}

}  // namespace seerserve
