// Message bodies and consumers: the wire form of a published model, the
// consumer decorator, the arguments a consumer gets for one message, and
// what the consumer loop does with a message its consumer failed on.
#include "common.hpp"

namespace courierkit {
namespace {

// What a consumer's signature says about its arguments: how many
// parameters it has and the model class its first one is annotated with
// (None: the body as text).
struct Plan {
    Py_ssize_t count = 0;
    nb::object model;
};

Plan read_plan(nb::handle func) {
    nb::object inspect = kvr::g(KVR_S("inspect"));
    nb::object params = inspect.attr(KVR_S("signature"))(func).attr(KVR_S("parameters"));
    Plan p;
    p.count = length(params);
    p.model = nb::none();
    if (p.count == 0) return p;
    nb::object first = kvr::new_list(params.attr(KVR_S("values"))())[0];
    nb::object ann = first.attr(KVR_S("annotation"));
    nb::object empty = inspect.attr(KVR_S("Signature")).attr(KVR_S("empty"));
    if (!ann.is(empty) && PyType_Check(ann.ptr()) &&
        kvr::checked(PyObject_IsSubclass(ann.ptr(), kvr::g(KVR_S("BaseModel")).ptr())) == 1)
        p.model = ann;
    return p;
}

nb::object decode_body(nb::handle body) {
    if (PyBytes_Check(body.ptr()))
        return kvr::take(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(body.ptr()), PyBytes_GET_SIZE(body.ptr()), "strict"));
    return body.attr("decode")("utf-8");
}

nb::object arguments(const Plan &p, nb::handle message, nb::handle body) {
    if (p.count == 0) return nb::tuple();
    nb::object text = decode_body(body);
    nb::object first = text;
    if (!p.model.is_none()) {
        first = kvr::try_except(
            [&]() -> nb::object { return p.model.attr(KVR_S("model_validate_json"))(text); },
            [&](nb::python_error &e) -> nb::object {
                kvr::raise_from(e, PyExc_ValueError, "Failed to deserialize: " + kvr::text(e.value()));
            });
    }
    if (p.count > 1) return nb::make_tuple(first, message);
    return nb::make_tuple(first);
}

// -- the consumer loop's per-message helpers -----------------------------------------

// The plan of a consumer, read once per loop run; None when its signature
// cannot be read (each message then fails as the argument preparation does).
nb::object loop_plan(nb::handle func) {
    return kvr::try_except(
        [&]() -> nb::object {
            Plan p = read_plan(func);
            return nb::make_tuple(nb::int_(p.count), p.model);
        },
        [&](nb::python_error &) -> nb::object { return nb::none(); });
}

nb::object loop_arguments(nb::handle func, nb::handle plan, nb::handle message) {
    if (plan.is_none()) return kvr::g(KVR_S("Courierkit")).attr(KVR_S("prepare_consumer_args"))(func, message);
    Plan p;
    p.count = nb::cast<Py_ssize_t>(plan[0]);
    p.model = plan[1];
    return arguments(p, message, message.attr(KVR_S("body")));
}

nb::object header(nb::handle headers, const char *key) {
    if (!truthy(headers)) return S("N/A");
    return headers.attr("get")(key, "N/A");
}

// The retry rule for a message its consumer failed on: (requeue, record).
// The retry count is the broker's dead-letter count of the message, the
// "count" of the first "x-death" entry (0 without one).
nb::object verdict(nb::handle func, nb::handle config, nb::handle message, nb::handle e) {
    nb::object retry_count = nb::int_(0);
    nb::object headers = message.attr(KVR_S("headers"));
    if (truthy(headers) && contains(headers, S("x-death"))) {
        nb::object x_death = headers[S("x-death")];
        if (PyList_Check(x_death.ptr()) && length(x_death) >= 1) {
            nb::object entry = x_death[0];
            retry_count = entry.attr("get")("count", 0);
        }
    }
    nb::object msg_id = header(headers, "message_id"), corr_id = header(headers, "correlation_id");
    nb::object name = func.attr(KVR_S("__name__")), max_retries = config.attr(KVR_S("max_retries"));
    bool reject = !max_retries.is_none() && truthy(kvr::take(PyObject_RichCompare(retry_count.ptr(), max_retries.ptr(), Py_GE)));
    nb::object ids = fcat({S(". (msg_id="), kvr::to_str(msg_id), S(", corr_id="), kvr::to_str(corr_id), S(")")});
    if (reject)
        return nb::make_tuple(nb::bool_(false), fcat({S("Message rejected in '"), name, S("' after "), kvr::to_str(retry_count),
                                                      S(" retries: "), kvr::to_str(e), ids}));
    return nb::make_tuple(nb::bool_(true), fcat({S("Error in '"), name, S("', retry count "), kvr::to_str(retry_count),
                                                 S(": "), kvr::to_str(e), S(". Requeued"), ids}));
}

void kit_error(nb::handle text) { kvr::log(kvr::logger_of(kvr::g(KVR_S("Courierkit"))), "error", text); }

void loop_error(nb::handle func, nb::handle e) {
    kit_error(fcat({S("Error in MQ loop for '"), func.attr(KVR_S("__name__")), S("': "), kvr::to_str(e)}));
}

void close_error(nb::handle func, nb::handle e) {
    kit_error(fcat({S("Error closing connection for '"), func.attr(KVR_S("__name__")), S("': "), kvr::to_str(e)}));
}

// Whether an error caught in a consumer's task stands for the task's
// cancellation, which ends the consumer and is never retried. The broker
// client's clean-up can replace a CancelledError by an error of its own:
// at the end of `asyncio.run` every task of the loop is cancelled, the
// client's own tasks too, and the queue iterator's closing then fails with
// the closed channel's error. The task itself says whether it is being
// cancelled (`cancelling()`); on an interpreter without that count (3.10)
// the replaced cancellation is read from the error's context: a
// CancelledError under an error that is no TimeoutError (a step's deadline
// and `wait_for` turn their own cancellation into a TimeoutError).
bool cancelled(nb::handle e) {
    nb::object asyncio = kvr::g(KVR_S("asyncio"));
    nb::object task = asyncio.attr(KVR_S("current_task"))();
    if (task.is_none()) return false;
    if (has_attr(task, "cancelling")) return nb::cast<long>(task.attr("cancelling")()) > 0;
    nb::object cancelled_error = asyncio.attr(KVR_S("CancelledError"));
    nb::object timeout_error = nb::borrow(PyExc_TimeoutError);
    nb::object x = nb::borrow(e);
    for (int depth = 0; depth < 32 && !x.is_none(); ++depth) {  // a context chain may loop
        nb::object context = x.attr(KVR_S("__context__"));
        if (!context.is_none() && is_instance(context, cancelled_error) && !is_instance(x, timeout_error))
            return true;
        x = context;
    }
    return false;
}

// The pause after an attempt: 10 seconds, 120 once 20 attempts in a row failed.
int pause_after(int failures) { return failures < 20 ? 10 : 120; }

nb::object queue_name(nb::handle config) {
    nb::object queue = config.attr(KVR_S("queue"));
    if (queue.is_none()) kvr::raise(PyExc_ValueError, "Queue must be specified in MQConfig for consumers (subscribers).");
    return queue;
}

void obtained(nb::handle config, nb::handle func) {
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Courierkit"))), "info",
             add(add(add(add(S("Obtained queue '"), config.attr(KVR_S("queue"))),
                         S("' (pre-configured) for consumer (subscriber): '")),
                     func.attr(KVR_S("__name__"))),
                 S("'")));
}

void interrupted() {
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Courierkit"))), "info",
             "Interrupted by user. Exiting test consumer (subscriber).");
}

// The tasks to wait for at shutdown, each cancelled in list order; None
// when the list is empty. Only tasks of the running loop can be awaited
// here: a process may run consumers in one event loop after another (each
// `asyncio.run` of a script or notebook has its own), and the list keeps
// the tasks of every one. The task that called the shutdown (a consumer
// that stops the consumers on a message of its own) is neither cancelled
// nor awaited: it would wait for itself.
nb::object cancel_consumers() {
    nb::object tasks = kvr::g(KVR_S("Courierkit")).attr(KVR_S("_consumer_tasks"));
    if (!truthy(tasks)) return nb::none();
    nb::object asyncio = kvr::g(KVR_S("asyncio"));
    nb::object loop = asyncio.attr(KVR_S("get_running_loop"))();
    nb::object me = asyncio.attr(KVR_S("current_task"))();
    drop_ended_consumers();
    nb::list own;
    for (nb::handle t : kvr::new_list(tasks)) {
        if (t.is(me) || !t.attr("get_loop")().is(loop)) continue;
        t.attr("cancel")();
        own.append(t);
    }
    return own;
}

// After the awaited tasks ended, they leave the list too.
void shut_down() {
    drop_ended_consumers();
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Courierkit"))), "info", "All consumer (subscriber) tasks have been shut down.");
}

void set_config(nb::handle mq_config, nb::handle func) { func.attr("__mq_config__") = mq_config; }

}  // namespace

// Ended tasks leave the process-wide list, and so do the pending tasks of a
// loop closed while they were still running (nothing can run, cancel or
// await them any more, and each holds its closed loop): at each
// registration and shutdown, so the one list of a long-lived process (a
// notebook's loop) holds only tasks still to be shut down.
void drop_ended_consumers() {
    nb::object tasks = kvr::g(KVR_S("Courierkit")).attr(KVR_S("_consumer_tasks"));
    nb::list kept;
    for (nb::handle t : kvr::new_list(tasks)) {
        if (truthy(t.attr("done")()) || truthy(t.attr("get_loop")().attr("is_closed")())) continue;
        kept.append(t);
    }
    if (length(kept) != length(tasks))  // in place: the one list of the process
        tasks.attr("__setitem__")(kvr::take(PySlice_New(nullptr, nullptr, nullptr)), kept);
}

// The child of a fork starts with an empty list: the tasks are the parent's,
// on the parent's loops and broker connections.
void forget_consumers_after_fork() {
    kvr::emptied_in_child(kvr::g("Courierkit").attr("_consumer_tasks"));
}

nb::object serialize_msg(nb::handle msg) {
    nb::object text = msg.attr("model_dump_json")();
    if (PyUnicode_CheckExact(text.ptr())) return kvr::take(PyUnicode_AsUTF8String(text.ptr()));
    return text.attr("encode")("utf-8");
}

nb::object prepare_consumer_args(nb::handle func, nb::handle message) {
    nb::object body = message.attr(KVR_S("body"));
    return arguments(read_plan(func), message, body);
}

// The decorator factory: a new function `decorator(func)` that marks the
// function with this configuration and returns the function itself.
nb::object consumer(nb::handle mq_config) {
    kvr::FnOpts o;
    o.qualname = "Courierkit.consumer.<locals>.decorator";
    o.module = "kelvaracore.courierkit";
    nb::object config = nb::borrow(mq_config);
    return kvr::function("decorator", "(func)",
                         [config](nb::handle func) {
                             set_config(config, func);
                             return nb::borrow(func);
                         },
                         nb::handle(), o);
}

void add_consume_helpers(Shims &s) {
    s.def("_plan", "(func)", loop_plan);
    // Called once per message.
    kvr::fast_positional(s.def("_arguments", "(func, plan, message)", loop_arguments),
                         [](nb::handle func, nb::handle plan, nb::handle message) {
                             return loop_arguments(func, plan, message);
                         });
    s.def("_verdict", "(func, config, message, e)", verdict);
    s.def("_kit_error", "(text)", kit_error);
    s.def("_loop_error", "(func, e)", loop_error);
    s.def("_close_error", "(func, e)", close_error);
    s.def("_cancelled", "(e)", cancelled);
    s.def("_pause_after", "(failures)", pause_after);
    s.def("_queue_name", "(config)", queue_name);
    s.def("_obtained", "(config, func)", obtained);
    s.def("_interrupted", "()", interrupted);
    s.def("_cancel_consumers", "()", cancel_consumers);
    s.def("_shut_down", "()", shut_down);
}

}  // namespace courierkit
