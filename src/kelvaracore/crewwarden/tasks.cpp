// Tasks on a worker: start a script that lies on the worker and follow it by
// its UUID until it leaves the running state, logging its output on the way.
// Each call talks to the worker over a process of its own.
#include "common.hpp"

namespace crewwarden {

namespace {

// Asks for a new process on the node and returns the first item of the reply, the client; the
// third is the operation result.
nb::object create_wirecaller(nb::handle node) {
    auto triple = kvr::unpack(api().attr("create_process")(node), 3);
    nb::object op = triple[2];
    // The reported error is tested first so that its own message reaches the caller. The next test
    // covers a reply that reports no error yet brings no client.
    if (truthy(op.attr(KVR_S("error")))) kvr::raise_obj(PyExc_ConnectionError, op.attr(KVR_S("msg")));
    if (triple[0].is_none()) kvr::raise(PyExc_ConnectionError, "Could not create connection. (wirecaller)");
    return triple[0];
}

// Returns as soon as the worker has accepted the script; the outcome is learned by passing the
// returned UUID to check_task.
nb::object run_task(nb::handle self, nb::handle task_file_path, nb::handle capture_task_output,
                    nb::handle python_venv_name) {
    terminated_check(self);
    kvr::log(kvr::logger_of(self), "info", fcat({S("Starting to run task on worker ("), task_file_path, S(")")}));
    nb::object node = node_guard(self);
    // Called through self, so a replacement of the static method is honoured; follow does the
    // same.
    nb::object client = self.attr("_create_wirecaller")(node);
    // The identifier is made on this side and sent with the request, so the caller gets the same
    // string the worker was given.
    nb::object task_uuid = to_str(kvr::g("uuid").attr("uuid4")());
    nb::object request = kvr::g("RunTaskRequest")(nb::arg("task_uuid") = task_uuid,
                                             nb::arg("task_file_path") = task_file_path,
                                             nb::arg("capture_task_output") = capture_task_output,
                                             nb::arg("python_venv_name") = python_venv_name);
    nb::object op = api().attr("get_op_result")(nb::arg("request") = request, nb::arg("wirecaller") = client);
    // Success here means the task started, not that the script ran without error.
    if (truthy(op.attr(KVR_S("success")))) {
        kvr::log(kvr::logger_of(self), "info", S("Task started successfully."));
        return task_uuid;
    }
    kvr::raise_obj(PyExc_RuntimeError, fcat({S("Task failed to start. "), to_str(op.attr("msgs"))}));
}

// The output of one reply, logged; the new log position, or the old one when
// there was nothing to read or it could not be read.
nb::object show_output(nb::handle self, nb::handle reply, nb::handle position) {
    nb::object text = reply.attr(KVR_S("kelvara_log"));
    // An empty or missing text leaves the position alone, so the next check asks from the same
    // byte.
    if (!truthy(text)) return nb::borrow(position);
    return kvr::try_except(
        [&]() -> nb::object {
            kvr::log(kvr::logger_of(self), "info", kvr::text_from_b64(text));
            // Read only after the text was decoded and logged. If either step raises, the handler
            // below keeps the old position and the same stretch is requested again.
            return kvr::own(reply.attr(KVR_S("last_reported_log_byte")));
        },
        [&](nb::python_error &e) -> nb::object {
            // Unreadable output is logged with its traceback but does not end the monitoring,
            // since the task's state can still be followed.
            kvr::log(kvr::logger_of(self), "error", fcat({S("Could not parse worker logs. "), to_str(e.value())}), true);
            return nb::borrow(position);
        });
}

// Polls the task until it leaves the running state and returns True or False. The client is handed
// back through the reference rather than the return value, so that check_task can still end its
// process when this function throws.
nb::object follow(nb::handle self, nb::handle task_uuid, nb::object &client) {
    nb::object node = node_guard(self);
    // If this call raises, the reference stays empty and stop_following has nothing to kill.
    client = self.attr("_create_wirecaller")(node);
    // Byte 0 requests the log from its start; each reply that is logged moves the position
    // forward, so output is not repeated.
    nb::object position = nb::int_(0);
    kvr::log(kvr::logger_of(self), "info", S("Starting to monitor and view worker logs. Tip: for more details, you can view the worker "
                        "logs using Kelvara AI observability platform."));
    nb::object states = kvr::g("TaskState");
    nb::object state;
    for (;;) {
        // The pause comes before the check, so even a task that has already finished takes at
        // least 3 seconds to report.
        kvr::sleep_hook(3);
        nb::object request = kvr::g("CheckTaskStateRequest")(nb::arg("task_uuid") = task_uuid,
                                                        nb::arg("view_kelvara_log") = true,
                                                        nb::arg("last_reported_log_byte") = position);
        nb::object reply = api().attr("get_response")(nb::arg("request") = request, nb::arg("wirecaller") = client);
        kvr::check(is_instance(reply, kvr::g("CheckTaskStateResponse")));
        nb::object op = reply.attr(KVR_S("op_result"));
        kvr::check(!op.is_none(), "No Op result received");
        kvr::log(kvr::logger_of(self), "debug", fcat({S("Checking task state, success: "), to_str(op.attr("success")), S(" "),
                                 to_str(op.attr("msgs"))}));
        // Output is shown before the result and the state are judged. The last lines of a task
        // that has just ended, or that come with a failed check, are therefore still logged.
        position = show_output(self, reply, position);
        // A failed check ends the monitoring at once; there is no second attempt.
        if (!truthy(op.attr(KVR_S("success"))))
            kvr::raise_obj(PyExc_RuntimeError,
                           fcat({S("Checking Worker task state failed. "), to_str(op.attr("msgs"))}));
        state = reply.attr(KVR_S("task_state"));
        if (eq(state, states.attr("UNKNOWN")))
            kvr::raise_obj(PyExc_RuntimeError, fcat({S("Task with uuid: "), to_str(task_uuid), S(" not found")}));
        // Only RUNNING continues the loop. A new state added to the enum would leave it and end in
        // the error at the bottom, unless it is handled below.
        if (!eq(state, states.attr("RUNNING"))) break;
    }
    // ERROR is a normal answer, False, meaning the script failed. Exceptions are kept for the
    // cases where the outcome could not be learned.
    if (eq(state, states.attr("SUCCESS"))) return nb::bool_(true);
    if (eq(state, states.attr("ERROR"))) return nb::bool_(false);
    kvr::raise_obj(PyExc_RuntimeError, fcat({S("Task with uuid: "), to_str(task_uuid), S(" state is unknown : "),
                                             to_str(state)}));
}

// Ends the monitoring process on the worker, not the task itself: the id killed is that of the
// client made in follow.
void stop_following(nb::handle self, nb::handle client) {
    kvr::log(kvr::logger_of(self), "info", S("Stopping to monitor task worker logs."));
    // Covers a failure before the client existed: the object is then still empty, and reading an
    // attribute from it would not be possible.
    if (!client.is_valid() || client.is_none()) return;
    nb::object node = node_guard(self);
    nb::object process_id = client.attr(KVR_S("process_id"));
    api().attr("kill_process")(nb::arg("node") = node, nb::arg("process_id") = process_id);
    kvr::log(kvr::logger_of(self), "debug", fcat({S("Killed process with id: "), process_id, S(" os_pid: "), client.attr("os_pid"),
                             S(" on worker: "), node.attr("name"), S(" (instance_id: "), node.attr("instance_id"),
                             S(")")}));
}

// Runs follow and then stop_following on both the normal and the failing path.
nb::object check_task(nb::handle self, nb::handle task_uuid) {
    nb::object client;
    nb::object result;
    // C++ has no finally, so the clean-up is written twice. The catch takes every exception type,
    // Python errors included.
    try {
        result = follow(self, task_uuid, client);
    } catch (...) {
        // The monitoring process ends whatever happened; an error in that
        // clean-up replaces the one in flight.
        stop_following(self, client);
        throw;
    }
    // Placed outside the try block, so an error raised in this clean-up does not run it a second
    // time.
    stop_following(self, client);
    return result;
}

}  // namespace

void add_tasks(kvr::ClassBuilder &c) {
    // Static, because it depends only on the node; run_task and follow pass the node they obtained
    // from the guard.
    c.def_static("_create_wirecaller", "(node: 'Skyberth') -> 'WebSocketClient'", create_wirecaller,
                 "A websocket client connected to a new process on the worker.");
    c.def("run_task",
          "(self, task_file_path: str, capture_task_output: bool = True, python_venv_name: Optional[str] = None) "
          "-> str",
          run_task,
          "Runs a Python or shell script on the worker, optionally capturing output.\n\n"
          "Args:\n    task_file_path: the path on the worker of the script to run.\n"
          "    capture_task_output: True captures the script's standard output and standard error.\n"
          "    python_venv_name: a Python virtual environment on the worker.\n\n"
          "Returns:\n    A unique UUID of the running task.");
    c.def("check_task", "(self, task_uuid: str) -> bool", check_task,
          "Monitors a running task until it completes or fails, showing its logs periodically.\n\n"
          "Args:\n    task_uuid: the UUID that run_task returned.\n\n"
          "Returns:\n    True when the task completes successfully, False otherwise.");
}

}  // namespace crewwarden
