// Readiness, status and stop: the wait until the server runs (a status read
// once an interval, never a network call), the status snapshot, and the
// shutdown (asked of the process's owner: SIGTERM, then SIGKILL after the
// time-out). The status lock is held only for the reads and writes: never
// across a pause or the wait for the owner.
#include "common.hpp"

namespace seerserve {

namespace {

bool passed(nb::handle seconds, nb::handle timeout) {
    return kvr::checked(PyObject_RichCompareBool(seconds.ptr(), timeout.ptr(), Py_GT)) == 1;
}

// Stopped: no process of the runner's runs any more (under the lock).
void record_stopped(nb::handle cls) {
    set_status(cls, "STATUS_STOPPED");
    cls.attr("_process") = nb::none();
    cls.attr("_local_test_mode") = false;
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

// The stop is asked of the process's owner, which ends it (SIGTERM, SIGKILL
// after the time-out) and says how it went: the status becomes "stopped"
// only once the process has ended, whatever moment the stop comes at (a
// start whose launch is still under way included).
nb::object stop(nb::handle cls, nb::handle timeout) {
    cls.attr("_remove_os_env_variables")();
    cls.attr("_ensure_initialized")();
    std::shared_ptr<kvr::ChildProcess> owner;
    {
        StatusLock hold(cls);
        owner = server_owner();
        if (!owner || !owner->active()) {
            // Nothing is owned: a process still recorded has ended already.
            if (cls.attr(KVR_S("_process")).is_none()) log(cls, "warning", nb::str("No server process to shut down"));
            record_stopped(cls);
            return nb::bool_(true);
        }
        set_status(cls, "STATUS_STOPPING");
    }
    nb::object error = nb::none();
    kvr::ChildEnd end = owner->stop(timeout, true, &error);
    if (end == kvr::ChildEnd::FAILED) {
        nb::object msg = add(nb::str("Error during server shutdown: "), to_str(error));
        kvr::try_except([&]() { kvr::raise_obj(error.type(), error); },
                        [&](nb::python_error &) { log(cls, "error", msg, true); });
        StatusLock hold(cls);
        set_status(cls, "STATUS_ERROR");
        cls.attr("_error_message") = msg;
        return nb::bool_(false);
    }
    // Sent SIGKILL and not yet seen to end: "stopping" until the owner sees it.
    if (end == kvr::ChildEnd::UNCONFIRMED) return nb::bool_(false);
    if (end == kvr::ChildEnd::NOTHING) log(cls, "warning", nb::str("No server process to shut down"));
    StatusLock hold(cls);
    record_stopped(cls);
    return nb::bool_(true);
}

}  // namespace seerserve
