// Readiness, status and stop: the wait until the server runs (a status read
// once an interval, never a network call), the status snapshot, and the
// shutdown (SIGTERM, then SIGKILL after the time-out). The status lock is
// held only for the reads and writes: never across a pause, the termination
// or the waits for the process.
#include "common.hpp"

namespace seerserve {

namespace {

constexpr double KILL_WAIT_SEC = 5.0;

bool passed(nb::handle seconds, nb::handle timeout) {
    return kvr::checked(PyObject_RichCompareBool(seconds.ptr(), timeout.ptr(), Py_GT)) == 1;
}

// Terminate, wait up to `timeout`, then kill and wait up to 5 s more.
void shut_down(nb::handle cls, nb::handle process, nb::handle timeout) {
    nb::object expired = kvr::g(KVR_S("subprocess")).attr("TimeoutExpired");
    process.attr("terminate")();
    kvr::try_except(
        expired,
        [&]() {
            nb::object code = process.attr("wait")(nb::arg("timeout") = timeout);
            log(cls, "info", add(nb::str("Server shut down gracefully with exit code "), to_str(code)));
        },
        [&](nb::python_error &) {
            log(cls, "warning", fcat({nb::str("Server did not shut down within "), timeout,
                                      nb::str("s, sending SIGKILL")}));
            process.attr("kill")();
            kvr::try_except(
                expired,
                [&]() {
                    nb::object code = process.attr("wait")(nb::arg("timeout") = KILL_WAIT_SEC);
                    log(cls, "info", add(nb::str("Server killed with exit code "), to_str(code)));
                },
                [&](nb::python_error &) { log(cls, "error", nb::str("Failed to kill server process")); });
        });
}

}  // namespace

nb::object wait_until_ready(nb::handle cls, nb::handle timeout, nb::handle interval) {
    cls.attr("_ensure_initialized")();
    double started = kvr::monotonic_hook();
    {
        StatusLock hold(cls);
        if (status_is(cls, cls.attr(KVR_S("_status")), "STATUS_STOPPED") && cls.attr(KVR_S("_model")).is_none())
            kvr::raise(PyExc_ValueError, "No server has been started. Call start() first.");
    }
    log(cls, "info", fcat({nb::str("Waiting for server to become ready (timeout: "), to_str(timeout), nb::str("s)")}));
    while (true) {
        if (passed(nb::float_(kvr::seconds_since(started)), timeout))
            kvr::raise_obj(PyExc_RuntimeError, fcat({nb::str("Timed out waiting for server to become ready after "),
                                                     to_str(timeout), nb::str("s")}));
        nb::object status, message;
        {
            StatusLock hold(cls);
            status = cls.attr(KVR_S("_status"));
            message = cls.attr(KVR_S("_error_message"));
        }
        if (status_is(cls, status, "STATUS_RUNNING")) {
            log(cls, "info", nb::str("Server is ready"));
            cls.attr("_set_os_env_variables")();
            return nb::bool_(true);
        }
        if (status_is(cls, status, "STATUS_ERROR"))
            kvr::raise_obj(PyExc_RuntimeError, add(nb::str("Server entered error state: "), to_str(message)));
        if (status_is(cls, status, "STATUS_STOPPED"))
            kvr::raise(PyExc_RuntimeError, "Server process has stopped unexpectedly");
        kvr::sleep_hook(interval);
    }
}

nb::object get_status(nb::handle cls) {
    cls.attr("_ensure_initialized")();
    StatusLock hold(cls);
    nb::object status = cls.attr(KVR_S("_status"));
    nb::object process = cls.attr(KVR_S("_process"));
    nb::object started = cls.attr(KVR_S("_start_time"));
    nb::dict out;
    out["status"] = status;
    out["model"] = cls.attr(KVR_S("_model"));
    out["port"] = cls.attr(KVR_S("_port"));
    out["error_message"] = cls.attr(KVR_S("_error_message"));
    out["process_id"] = process.is_none() ? nb::none() : nb::object(process.attr("pid"));
    // The age of the start's time stamp (kept on the class as a wall-clock time).
    out["uptime"] = status_is(cls, status, "STATUS_RUNNING") && !started.is_none()
                        ? nb::object(nb::float_(kvr::seconds_since(started)))
                        : nb::none();
    out["local_test_mode"] = cls.attr(KVR_S("_local_test_mode"));
    return out;
}

nb::object stop(nb::handle cls, nb::handle timeout) {
    cls.attr("_remove_os_env_variables")();
    cls.attr("_ensure_initialized")();
    nb::object process;
    {
        StatusLock hold(cls);
        process = cls.attr(KVR_S("_process"));
        if (process.is_none()) {
            log(cls, "warning", nb::str("No server process to shut down"));
            set_status(cls, "STATUS_STOPPED");
            return nb::bool_(true);
        }
        set_status(cls, "STATUS_STOPPING");
    }
    log(cls, "info", fcat({nb::str("Shutting down server process (PID: "), process.attr("pid"), nb::str(")")}));
    return kvr::try_except(
        [&]() {
            shut_down(cls, process, timeout);
            StatusLock hold(cls);
            set_status(cls, "STATUS_STOPPED");
            cls.attr("_process") = nb::none();
            cls.attr("_local_test_mode") = false;
            return nb::bool_(true);
        },
        [&](nb::python_error &e) {
            nb::object msg = add(nb::str("Error during server shutdown: "), to_str(e.value()));
            log(cls, "error", msg, true);
            StatusLock hold(cls);
            set_status(cls, "STATUS_ERROR");
            cls.attr("_error_message") = msg;
            return nb::bool_(false);
        });
}

}  // namespace seerserve
