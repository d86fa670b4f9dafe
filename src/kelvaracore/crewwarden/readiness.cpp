// Readiness and logs of a worker: one ping, the wait until a new worker
// answers two pings in a row, and the tail of its log.
#include "common.hpp"

namespace crewwarden {

namespace {

// Makes one request to process 0 without reconnecting. The request manager answers with a pair,
// the ping time and the operation result, and only the result decides whether the time counts.
nb::object ping(nb::handle self, nb::handle raise_on_error) {
    nb::object node = node_guard(self);
    auto pair = kvr::unpack(api().attr("ping")(nb::arg("node") = node, nb::arg("process_id") = 0,
                                          nb::arg("retry_connecting") = false),
                       2);
    nb::object op = pair[1];
    if (truthy(op.attr(KVR_S("success")))) return pair[0];
    if (truthy(raise_on_error)) kvr::raise_obj(PyExc_ConnectionError, fcat({S("Could not ping. "), to_str(op.attr("msgs"))}));
    // With raise_on_error off, 0.0 stands for a failed ping, so callers must not read it as a very
    // fast one.
    return nb::float_(0.0);
}

// Compares by Python's rules, so the timeout can be an int, a float or another number type. The C
// call returns -1 when the comparison itself raises, hence the check before comparing with 1.
bool at_least(nb::handle a, nb::handle b) {
    return kvr::checked(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE)) == 1;
}

// Each round probes first, then tests the deadline, then sleeps for a second. A timeout of 0
// therefore still gets one full probe before the TimeoutError.
nb::object wait_until_ready(nb::handle self, nb::handle timeout) {
    nb::object node = node_guard(self);
    kvr::log(kvr::logger_of(self), "info", fcat({S("Waiting until "), self.attr(KVR_S("name")), S(" gets ready.")}));
    // The clock starts before the client is made, so the time spent on that counts towards the
    // timeout.
    double start = kvr::monotonic_hook();
    double total_seconds = 0.0;
    const int initial_msg_seconds = 20;
    bool displayed_initial_msg = false;
    // One client serves every round, unlike ping, which passes the node and lets the request
    // manager find the connection.
    nb::object client = kvr::g("WebSocketClient")(node, nb::arg("process_id") = 0, nb::arg("client_timeout_sec") = 1);
    // The wait's own client is closed however the wait ends.
    kvr::AtExit closer(client, "disconnect");
    // Keeps the text of the latest failure only; it ends the timeout message so the caller sees
    // why the last probe failed.
    nb::object error = nb::str("");
    for (;;) {
        // An empty object means "not ready yet", whether a ping reported failure or raised. Any
        // real Python object ends the wait.
        nb::object done = kvr::try_except(
            [&]() -> nb::object {
                auto first = kvr::unpack(api().attr("ping")(nb::arg("wirecaller") = client,
                                                       nb::arg("retry_connecting") = false),
                                    2);
                if (!truthy(first[1].attr(KVR_S("success")))) {
                    error = first[1].attr(KVR_S("msg"));
                    return nb::object();
                }
                // Both pings must succeed within the same round. If the first succeeds and the
                // second fails, the next round starts again from the first.
                auto second = kvr::unpack(api().attr("ping")(nb::arg("wirecaller") = client,
                                                        nb::arg("retry_connecting") = false),
                                     2);
                if (!truthy(second[1].attr(KVR_S("success")))) {
                    error = second[1].attr(KVR_S("msg"));
                    return nb::object();
                }
                // The node is marked ready only after the second answer, and that ping's time
                // becomes the return value.
                node.attr(KVR_S("ready")) = true;
                return second[0];
            },
            [&](nb::python_error &e) -> nb::object {
                // A raised Python error counts as one failed probe and does not end the wait.
                error = to_str(e.value());
                return nb::object();
            });
        // This tests for the empty object, not for truth, so a ping time of 0.0 also counts as
        // ready.
        if (done.is_valid()) return done;
        // The elapsed time was taken after the previous sleep, so it leaves out the probe just
        // made. With a timeout of 60, a round that began at 59.5 goes on to sleep and probe once
        // more.
        if (at_least(nb::float_(total_seconds), timeout)) {
            node.attr(KVR_S("ready")) = false;
            kvr::raise_obj(PyExc_TimeoutError,
                           fcat({S("Worker did not get ready in "), to_str(timeout),
                                 S(" seconds. Common reasons are: \n"
                                   "- There is no available capacity. \n"
                                   "- A large container image is being pulled, which can take 20+ minutes. \n"
                                   "- A new Kubernetes node is being auto-provisioned. \n"
                                   "Please try again later. "),
                                 to_str(error)}));
        }
        // Coming after the deadline test, this is shown only while the elapsed time is above 20
        // and below the timeout. A timeout of 20 or less never shows it.
        if (!displayed_initial_msg && total_seconds > initial_msg_seconds) {
            // Subtracted as Python numbers, so a fractional timeout keeps its fraction: 60 gives
            // 40, and 60.5 gives 40.5. The figure counts from the 20 second mark, not from the
            // exact time elapsed.
            nb::object left = kvr::take(PyNumber_Subtract(timeout.ptr(), nb::int_(initial_msg_seconds).ptr()));
            kvr::log(kvr::logger_of(self), "info",
                fcat({S("Have been waiting "), nb::int_(initial_msg_seconds),
                      S(" seconds for the worker to be ready. Will timeout in "), left, S(" seconds.")}));
            displayed_initial_msg = true;
        }
        kvr::sleep_hook(1);
        // Refreshed here only, so every test in the next round sees the same value.
        total_seconds = kvr::seconds_since(start);
    }
}

// Returns the text exactly as the request manager gave it, None included; only a failed operation
// raises.
nb::object get_logs(nb::handle self, nb::handle log_size_mb) {
    nb::object node = node_guard(self);
    auto pair = kvr::unpack(api().attr("view_logs")(nb::arg("log_size_mb") = log_size_mb, nb::arg("node") = node), 2);
    nb::object op = pair[1];
    if (!truthy(op.attr(KVR_S("success"))))
        kvr::raise_obj(PyExc_ConnectionError, fcat({S("Could not load worker logs. "), to_str(op.attr("msgs"))}));
    return pair[0];
}

void view_logs(nb::handle self, nb::handle log_size_mb) {
    // Goes through the method on self, so a replaced get_logs is used and its ConnectionError
    // passes through.
    nb::object text = self.attr("get_logs")(log_size_mb);
    kvr::print_to("stdout", to_str(text));
}

}  // namespace

void add_readiness(kvr::ClassBuilder &c) {
    c.def("ping", "(self, raise_on_error: bool = True) -> float", ping,
          "Sends a ping request to the worker to measure responsiveness.\n\n"
          "Args:\n    raise_on_error: raise ConnectionError when the ping fails.\n\n"
          "Returns:\n    The ping time in seconds, or 0.0 if failed and `raise_on_error=False`.\n\n"
          "Example:\n    >>> worker.ping()");
    c.def("wait_until_ready", "(self, timeout=60) -> float", wait_until_ready,
          "Waits until the worker is fully ready to serve requests.\n\n"
          "Args:\n    timeout: seconds to wait before giving up with TimeoutError.\n\n"
          "Returns:\n    The final ping time once the worker is ready.\n\n"
          "Example:\n    >>> worker.wait_until_ready(timeout=120)");
    c.def("get_logs", "(self, log_size_mb: int = 1) -> Optional[str]", get_logs,
          "Retrieves the latest portion of the worker's logs.\n\n"
          "Args:\n    log_size_mb: The size of logs (in MB) to retrieve, from the bottom of the log file.\n\n"
          "Returns:\n    The log text, or None when the worker has no log.\n\n"
          "Example:\n    >>> text = worker.get_logs(2)");
    c.def("view_logs", "(self, log_size_mb: int = 1) -> None", view_logs,
          "Prints the latest portion of the worker's logs to stdout. Use get_logs() to read the logs into a "
          "variable.\n\n"
          "Args:\n    log_size_mb: The size of logs (in MB) to retrieve, from the bottom of the log file.\n\n"
          "Example:\n    >>> worker.view_logs()");
}

}  // namespace crewwarden
