// Supervision of the server process. Its owner (kvr::ChildProcess, on the
// runner's daemon thread) launches it with piped output, publishes it and
// starts its two readers and the health poll, waits for its end, ends it
// when asked, and records how it ended; nothing else starts, signals or
// reaps it. The health poll runs on a thread of its own: it polls the
// health URL until the server answers, fails or runs out of time, and then
// only sets the status (or asks the owner to end a hung process). The
// status lock is held only to read and write the state, never across the
// health GET, a pause or a wait for the process.
#include "common.hpp"

#include <kvr/replies.hpp>

namespace seerserve {

namespace {

constexpr double HEALTH_TIMEOUT_SEC = 10.0;
constexpr double KILL_WAIT_SEC = 5.0;
// The grace of a hung start-up's end, and of the end at the interpreter's exit.
constexpr double HUNG_GRACE_SEC = 30.0;
constexpr double EXIT_GRACE_SEC = 5.0;

// The owner of the current (or last) run; replaced by each start, under the
// status lock. Kept for the life of the process.
std::shared_ptr<kvr::ChildProcess> &current() {
    static auto *owner = new std::shared_ptr<kvr::ChildProcess>();
    return *owner;
}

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

// The health poll goes on while the start is under way and the process it
// was started for is still the published one (under the lock).
bool still_starting(nb::handle cls, nb::handle process) {
    StatusLock hold(cls);
    return status_is(cls, cls.attr(KVR_S("_status")), "STATUS_STARTING") && cls.attr(KVR_S("_process")).is(process);
}

// The owner still has this process (it has not ended, nor been replaced).
bool still_running(const std::shared_ptr<kvr::ChildProcess> &owner, nb::handle process) {
    return owner->process().is(process);
}

// What one run's hooks share (on the owner thread).
struct Run {
    bool exited_at_once = false;  // recorded as such: the end adds nothing
};

void launched(nb::handle cls, Run &run, nb::handle process) {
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
        // Kept as it is (the process stays recorded until a stop).
        run.exited_at_once = true;
        fail_start(cls, add(nb::str("Process exited immediately with code "), to_str(code)));
        return;
    }
    kvr::start_thread(cls.attr("_poll_health"), nb::tuple(), true);
}

void ended(nb::handle cls, const Run &run, nb::handle code) {
    if (run.exited_at_once) return;
    nb::object status;
    {
        StatusLock hold(cls);
        status = cls.attr(KVR_S("_status"));
        // Ended by a stop, or by the interpreter's exit (which stops it).
        if (status_is(cls, status, "STATUS_STOPPING") || status_is(cls, status, "STATUS_STOPPED") ||
            kvr::ChildProcess::exiting()) {
            log(cls, "info", add(nb::str("Server process terminated with exit code "), to_str(code)));
            set_status(cls, "STATUS_STOPPED");
            cls.attr("_process") = nb::none();
            return;
        }
    }
    if (status_is(cls, status, "STATUS_STARTING"))
        fail_start(cls, add(nb::str("Process exited during startup with code "), to_str(code)));
    fail(cls, add(nb::str("Server process terminated unexpectedly with exit code "), to_str(code)));
    StatusLock hold(cls);
    cls.attr("_process") = nb::none();
}

// The log lines of an end, asked by a stop or by a hung start-up.
void ending(nb::handle cls, kvr::EndStep step, nb::handle process, nb::handle value) {
    switch (step) {
    case kvr::EndStep::BEGIN:
        log(cls, "info", fcat({nb::str("Shutting down server process (PID: "), process.attr("pid"), nb::str(")")}));
        break;
    case kvr::EndStep::GRACEFUL:
        log(cls, "info", add(nb::str("Server shut down gracefully with exit code "), to_str(value)));
        break;
    case kvr::EndStep::GRACE_PASSED:
        log(cls, "warning", fcat({nb::str("Server did not shut down within "), value, nb::str("s, sending SIGKILL")}));
        break;
    case kvr::EndStep::KILLED:
        log(cls, "info", add(nb::str("Server killed with exit code "), to_str(value)));
        break;
    case kvr::EndStep::KILL_UNCONFIRMED:
        log(cls, "error", nb::str("Failed to kill server process"));
        break;
    }
}

// An error of the supervision (a launch that failed, a hook that raised),
// logged while it is the handled exception; the owner then kills what it
// started.
void failed(nb::handle cls) {
    nb::object exc = kvr::g(KVR_S("sys")).attr("exc_info")()[1];
    nb::object msg = add(nb::str("Error managing server process: "), to_str(exc));
    log(cls, "error", msg, true);
    StatusLock hold(cls);
    set_status(cls, "STATUS_ERROR");
    cls.attr("_error_message") = msg;
    cls.attr("_process") = nb::none();
}

}  // namespace

void make_server_owner(nb::handle cls, nb::handle cmd) {
    nb::object klass = nb::borrow(cls), command = nb::borrow(cmd);
    auto run = std::make_shared<Run>();
    kvr::ChildHooks hooks;
    hooks.launch = [klass, command]() {
        klass.attr("_start_time") = kvr::now_hook();
        nb::object subprocess = kvr::g(KVR_S("subprocess"));
        nb::object pipe = subprocess.attr("PIPE");
        // Bound to the owner's thread: the server ends with this process, killed even.
        nb::dict kw;
        kw["stdout"] = pipe;
        kw["stderr"] = pipe;
        kw["text"] = false;
        kw["bufsize"] = 0;
        return kvr::start_child(subprocess.attr("Popen"), command, kw);
    };
    hooks.started = [klass, run](nb::handle p) { launched(klass, *run, p); };
    hooks.ended = [klass, run](nb::handle, nb::handle code) { ended(klass, *run, code); };
    hooks.ending = [klass](kvr::EndStep step, nb::handle p, nb::handle value) { ending(klass, step, p, value); };
    hooks.failed = [klass]() { failed(klass); };
    hooks.terminate_first = true;
    hooks.kill_wait = KILL_WAIT_SEC;
    hooks.exit_grace = EXIT_GRACE_SEC;
    current() = kvr::ChildProcess::make(std::move(hooks));
    // A stop that ran on this thread (a signal's handler) while the start
    // was under way found the last run's owner and recorded "stopped": this
    // owner then launches nothing.
    if (!status_is(cls, cls.attr(KVR_S("_status")), "STATUS_STARTING")) current()->stop(nb::none(), false);
}

nb::object start_server_owner(nb::handle cls, nb::handle cmd) {
    return current()->start_owner(cls.attr("_run_server_process"), nb::make_tuple(cmd));
}

std::shared_ptr<kvr::ChildProcess> server_owner() { return current(); }

void poll_health(nb::handle cls, nb::handle timeout, nb::handle interval) {
    double started = kvr::monotonic_hook();
    nb::object process, url;
    std::shared_ptr<kvr::ChildProcess> owner;
    {
        StatusLock hold(cls);
        process = cls.attr(KVR_S("_process"));
        owner = current();
        url = port_url(cls, "/health");
    }
    log(cls, "info", add(nb::str("Starting health checks at "), url));
    while (true) {
        nb::float_ elapsed(kvr::seconds_since(started));
        if (kvr::checked(PyObject_RichCompareBool(elapsed.ptr(), timeout.ptr(), Py_GT)) == 1) break;
        if (!still_starting(cls, process)) return;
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
    if (owner && still_running(owner, process)) {
        log(cls, "info", nb::str("Terminating hung process"));
        owner->stop(nb::float_(HUNG_GRACE_SEC), false);
    }
}

// The owner made by the start that started this thread (a later start can
// only come once this owner has finished or its stop has been answered).
void run_server_process(nb::handle, nb::handle /*cmd: the owner's launch has it*/) {
    std::shared_ptr<kvr::ChildProcess> owner = current();
    if (owner) owner->own();
}

}  // namespace seerserve
