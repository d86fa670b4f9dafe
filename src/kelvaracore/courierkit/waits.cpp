// Every broker step bounded in time, and the helper coroutines that open and
// close connections.
//
// Opening a connection or a channel, publishing, declaring and closing each
// get 10 seconds: a broker (or anything listening on its port) that stops
// answering would otherwise hold the caller for ever. Waiting for messages
// is not bounded. A step is bounded by a timer on the running loop that
// cancels the waiting task when it fires; the cancellation then surfaces as
// a TimeoutError, the step's failure.
#include "common.hpp"

namespace courierkit {

nb::object mq_logger() { return kvr::g(KVR_S("mq_logger")); }
nb::handle aio_pika() {
    static kvr::Lazy client("aio_pika", nullptr);
    return client.get();
}

namespace {

constexpr int STEP_SECONDS = 10;

// A step's deadline is the list [timer, fired, task].
nb::object arm(nb::handle expire) {
    nb::object aio = kvr::g(KVR_S("asyncio"));
    nb::object loop = aio.attr(KVR_S("get_running_loop"))();
    nb::list state;
    state.append(nb::none());
    state.append(nb::bool_(false));
    state.append(aio.attr(KVR_S("current_task"))());
    state[0] = loop.attr(KVR_S("call_later"))(STEP_SECONDS, expire, state);
    return state;
}

void expire(nb::handle state) {
    state[1] = nb::bool_(true);
    nb::object task = state[2];
    if (!task.is_none()) task.attr(KVR_S("cancel"))();
}

void disarm(nb::handle state) {
    nb::object timer = state[0];
    timer.attr(KVR_S("cancel"))();
}

// Called while the step's error unwinds: a cancellation the deadline caused
// becomes the step's TimeoutError (one that also came from elsewhere stays
// a cancellation).
void expired(nb::handle state) {
    if (!truthy(state[1])) return;
    nb::object task = state[2];
    if (!task.is_none() && has_attr(task, "uncancel") && nb::cast<long>(task.attr("uncancel")()) > 0) return;
    kvr::raise(PyExc_TimeoutError, "No answer from the broker within " + std::to_string(STEP_SECONDS) + " seconds");
}

nb::object client_connect(nb::handle config) {
    return aio_pika().attr("connect")(config.attr("conn_str"));
}

void debug_exc(nb::handle text) { kvr::log(mq_logger(), "debug", text, true); }

// A helper coroutine, visible to the shims made after it.
void add_helper(Shims &s, const char *name, const char *source) { s.add(name, s.function_of(name, name, source)); }

}  // namespace

void add_wait_helpers(Shims &s) {
    s.def("_expire", "(state)", expire);
    s.def("_arm", "(expire)", arm);
    s.def("_disarm", "(state)", disarm);
    s.def("_expired", "(state)", expired);
    s.def("_client_connect", "(config)", client_connect);
    s.def("_debug_exc", "(text)", debug_exc);
    add_helper(s, "_bounded",
               "async def _bounded(step):\n"
               "    state = _arm(_expire)\n"
               "    try:\n"
               "        return await step\n"
               "    except BaseException:\n"
               "        _expired(state)\n"
               "        raise\n"
               "    finally:\n"
               "        _disarm(state)\n");
    // A new broker connection; a failed open is logged (debug, with its
    // traceback) under the caller's text and raised again.
    add_helper(s, "_open",
               "async def _open(config, failure):\n"
               "    try:\n"
               "        return await _bounded(_client_connect(config))\n"
               "    except BaseException:\n"
               "        _debug_exc(failure)\n"
               "        raise\n");
    add_helper(s, "_close_quietly",
               "async def _close_quietly(connection):\n"
               "    if connection is not None:\n"
               "        try:\n"
               "            await _bounded(connection.close())\n"
               "        except Exception:\n"
               "            pass\n");
}

}  // namespace courierkit
