// The heartbeat that keeps a loaded process alive on the worker, and kill.
//
// Beside the handle's attributes each handle has a small life-cycle record,
// kept here and not in its attribute dictionary: the event the heartbeat
// waits on between beats (set by kill, so no beat follows a kill and the
// thread ends at once), whether kill has handled the handle, and whether the
// heartbeat gave up. A handle whose heartbeat gave up is not alive but still
// has its worker process and its place in the worker's list: its first kill
// sends the kill request and removes it.
#include "common.hpp"

#include <optional>

namespace taskwarden {

namespace {

using H = nb::handle;

// id(handle) -> [event, killed, gave_up]; entries are made by the
// constructor (or on first use) and dropped when the handle is finalised.
nb::handle states() {
    static kvr::Lazy d(+[]() -> nb::object { return nb::dict(); });
    return d.get();
}

constexpr int EVENT = 0, KILLED = 1, GAVE_UP = 2;

nb::object new_event() { return kvr::import_attr("threading", "Event")(); }

nb::object state(H self) {
    nb::object key = nb::int_((uintptr_t)self.ptr());
    nb::object found = kvr::found(PyDict_GetItemWithError(states().ptr(), key.ptr()));
    if (found.is_valid()) return found;
    nb::list entry;
    entry.append(new_event());
    entry.append(false);
    entry.append(false);
    kvr::checked(PyDict_SetItem(states().ptr(), key.ptr(), entry.ptr()));
    return entry;
}

bool flag(H st, int i) { return truthy(kvr::own(st[i])); }
void set_flag(H st, int i, bool v) {
    kvr::checked(PyList_SetItem(st.ptr(), i, nb::bool_(v).release().ptr()));
}

nb::object proc_id_text(H self) { return to_str(self.attr("proc_id")); }

// Closes the client's connection to the killed process. Where the request
// manager keeps a lock per client, a request in flight on it (a beat) is
// given the lock's time-out to end first; one that takes longer is cut off
// by the close (its process is gone), so kill never waits without end.
// Takes the client's request lock into `turn`, where the request manager
// keeps one, within `timeout`: false when another request held it as long.
bool take_request_turn(H api, H client, double timeout, std::optional<kvr::TimedLock> &turn) {
    if (!has_attr(api, "request_lock")) return true;
    nb::object lock = api.attr("request_lock")(client);
    return kvr::try_except(
        nb::handle(PyExc_TimeoutError), [&] { turn.emplace(lock, timeout); return true; },
        [](nb::python_error &) { return false; });
}

void close_client(H client) {
    kvr::try_except(
        [&]() {
            std::optional<kvr::TimedLock> turn;
            take_request_turn(requests(), client, kvr::LOCK_TIMEOUT_SEC, turn);
            client.attr("disconnect")();
        },
        [&](nb::python_error &) {});
}

// The pause at the start of a cycle: the full period, in waits of at most
// half a second on the event, ended early (true) when kill sets the event or
// when the handle stops being alive otherwise (a terminated worker marks its
// processes dead).
bool pause(H self, H wake, H period) {
    double left = nb::cast<double>(period);
    while (left > 0) {
        double step = left < 0.5 ? left : 0.5;
        if (truthy(wake.attr("wait")(step))) return true;
        if (!truthy(self.attr("alive"))) return true;
        left -= step;
    }
    return false;
}

// Whether the handle's worker is being or has been terminated (a worker
// without that state, or one that cannot say, counts as still there).
bool worker_gone(H self) {
    bool gone = false;
    kvr::try_except(
        [&]() {
            nb::object worker = self.attr("worker");
            if (!worker.is_none() && has_attr(worker, "terminating")) gone = truthy(worker.attr("terminating"));
        },
        [&](nb::python_error &) {});
    return gone;
}

}  // namespace

void reset_state(H self) {
    nb::object key = nb::int_((uintptr_t)self.ptr());
    if (PyDict_DelItem(states().ptr(), key.ptr()) < 0) kvr::discard_exception(PyExc_KeyError);  // none yet
    state(self);
}

void drop_state(H self) {
    nb::object key = nb::int_((uintptr_t)self.ptr());
    if (PyDict_DelItem(states().ptr(), key.ptr()) < 0) kvr::discard_exception(PyExc_KeyError);  // none made
}

namespace {

void log_already_dead(H self) {
    // At interpreter exit the log streams may be gone: stay quiet.
    if (!truthy(kvr::g("sys").attr("is_finalizing")())) kvr::log(kvr::logger_of(self), "info", nb::str("Process is already dead"));
}

void kill_process(H self, H kill_async) {
    nb::object st = state(self);
    // The kill is claimed before anything that may let another thread run,
    // so of the kills racing on several threads one alone sends the request.
    bool claimed = flag(st, KILLED);
    set_flag(st, KILLED, true);
    // An error before the handle is marked dead (an interrupt) gives the
    // claim back: a later kill then does the whole kill again.
    try {
        bool alive = truthy(self.attr("alive"));
        nb::object m = self.attr("leafwarden");
        nb::object client = m.is_none() ? nb::none() : nb::object(m.attr("wirecaller"));
        if (alive && claimed) {
            // Another kill of the handle is under way (on another thread, or
            // further up this one): it sends the request and ends the handle.
            // This one waits, as that one does, for a beat in flight to end, so
            // that no beat follows its return either.
            if (!client.is_none()) close_client(client);
            log_already_dead(self);
            return;
        }
        // A handle whose heartbeat gave up still owns its worker process,
        // unless its worker has been terminated since: then there is no
        // process left to kill.
        bool pending = flag(st, GAVE_UP) && !claimed && !worker_gone(self);
        if (!alive && !pending) {
            set_flag(st, KILLED, claimed);
            log_already_dead(self);
            return;
        }
        kvr::own(st[EVENT]).attr("set")();  // the heartbeat stops before any further beat
        nb::object log = kvr::logger_of(self);
        if (!m.is_none() && !m.attr("node").is_none() && !client.is_none()) {
            kvr::try_except(
                [&]() {
                    nb::object op = requests().attr("kill_process")(
                        nb::arg("node") = m.attr("node"), nb::arg("process_id") = client.attr("process_id"),
                        nb::arg("kill_async") = kill_async);
                    if (truthy(op.attr("success")))
                        kvr::log(log, "info", fcat({nb::str("Killed worker process id: "), proc_id_text(self),
                                               nb::str(" (OS pid: "), to_str(self.attr("os_pid")), nb::str(")")}));
                    else
                        kvr::log(log, "warning", fcat({nb::str("Could not kill worker process id: "), proc_id_text(self),
                                                  nb::str(". "), to_str(op.attr("msgs"))}));
                },
                [&](nb::python_error &) {
                    kvr::log(log, "warning", fcat({nb::str("Could not kill worker process id: "), proc_id_text(self)}), true);
                });
            close_client(client);
        } else {
            kvr::log(log, "warning", fcat({nb::str("Could not kill worker process id: "), proc_id_text(self),
                                      nb::str(". Have missing params")}));
        }
        self.attr("alive") = false;
    } catch (...) {
        set_flag(st, KILLED, claimed);
        throw;
    }
    self.attr("worker").attr("remove_proc_from_cache")(self.attr("proc_id"));
}

void start_heartbeat(H self) {
    nb::object thread_cls = kvr::import_attr("threading", "Thread");
    nb::object st = state(self);
    if (truthy(kvr::own(st[EVENT]).attr("is_set")())) {
        // A handle loaded again after a kill starts with a fresh record.
        kvr::checked(PyList_SetItem(st.ptr(), EVENT, new_event().release().ptr()));
        set_flag(st, KILLED, false);
        set_flag(st, GAVE_UP, false);
    }
    nb::object t = thread_cls(nb::arg("target") = self.attr("_heartbeat"), nb::arg("args") = nb::tuple());
    t.attr("start")();
}

// Beats while the handle is alive: one request per period unless a
// request went out within it; gives up after too many failures.
void heartbeat(H self) {
    nb::object request = kvr::g("HeartBeatRequest")();
    nb::object wake = kvr::own(state(self)[EVENT]);
    nb::object consts = kvr::g("Baseglyphs");
    while (truthy(self.attr("alive"))) {
        bool skipped = false, woken = false;
        kvr::try_except(
            [&]() {
                nb::object period = consts.attr("PROC_HEART_BEAT_SEC");
                if (pause(self, wake, period)) {
                    woken = true;
                    return;
                }
                nb::object client = manager(self).attr("wirecaller");
                kvr::check(!client.is_none(), "Could not get a web socket client");
                // The client's last request time is a wall-clock stamp it keeps.
                nb::float_ since(kvr::seconds_since(nb::object(client.attr("last_request_time"))));
                nb::object quiet = kvr::take(PyObject_RichCompare(since.ptr(), period.ptr(), Py_LT));
                if (truthy(quiet)) {
                    skipped = true;
                    return;
                }
                // The beat goes out under the client's request lock, taken
                // before the event is read: kill sets the event, then
                // closes the client under that lock, so a beat either goes
                // out before the close or sees the event and stays. A lock
                // another request holds means the client is in use, and
                // needs no beat this period. A handle marked dead since the
                // pause (its worker terminated) stays silent too.
                nb::object api = requests();
                std::optional<kvr::TimedLock> turn;
                if (!take_request_turn(api, client, 0.0, turn)) {
                    skipped = true;
                    return;
                }
                if (truthy(wake.attr("is_set")()) || !truthy(self.attr("alive"))) {
                    woken = true;
                    return;
                }
                nb::object reply =
                    api.attr("get_response")(nb::arg("wirecaller") = client, nb::arg("request") = request);
                nb::object op = reply.attr("op_result");
                if (!op.is_none() && truthy(op.attr("success")))
                    self.attr("_heart_beat_failure_count") = 0;
                else
                    self.attr("_heart_beat_failure_count") = add(self.attr("_heart_beat_failure_count"), nb::int_(1));
            },
            [&](nb::python_error &) {
                self.attr("_heart_beat_failure_count") = add(self.attr("_heart_beat_failure_count"), nb::int_(1));
            });
        if (woken) break;
        if (skipped) continue;
        nb::object over = kvr::take(PyObject_RichCompare(self.attr("_heart_beat_failure_count").ptr(),
                                                         consts.attr("PROC_HEART_BEAT_STOP_AFTER_FAILS").ptr(), Py_GT));
        if (truthy(over)) {
            kvr::log(kvr::logger_of(self), "debug", "Process heartbeat failed too many times. Quitting heartbeat.");
            set_flag(state(self), GAVE_UP, true);
            self.attr("alive") = false;
            break;
        }
    }
}

}  // namespace

void add_heartbeat(kvr::ClassBuilder &c) {
    c.def("kill", "(self, kill_async=False)", kill_process,
          "Terminates the process on the worker, freeing resources.\n\n"
          "Args:\n"
          "    kill_async (bool): If True, attempts an asynchronous kill without waiting for confirmation.\n\n"
          "Note:\n"
          "    Once killed, the process cannot be reused and a new one must be started for further operations.");
    c.def("_start_heartbeat", "(self)", start_heartbeat);
    c.def("_heartbeat", "(self)", heartbeat);
}

}  // namespace taskwarden
