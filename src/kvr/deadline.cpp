// The deadline of a call's out-of-line code (see deadline.hpp).
#include "kvr/deadline.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace kvr {

namespace detail {

// Ends calls that run past their deadline by shutting down their sockets from one background
// thread. arm_until puts a call's state on the watchdog's list and disarm takes it off;
// watchdog_loop sleeps until the earliest end, marks due states as fired and then shuts down their
// sockets. The mutex in Watchdog guards the list and the wake time, and is released before any
// Python call on a socket. The time-out helpers turn a caller's time-out argument into seconds or
// a negative marker.
constinit thread_local DeadlineState *watching = nullptr;

Watchdog &watchdog() { return made_once<Watchdog>(); }

// Only the forking thread lives on in the child, so the mutex may be held by a thread that is
// gone. The members are built anew in place without destroying the old ones, and running is
// cleared so that the next arm_until starts a thread.
void Watchdog::after_fork_in_child() {
    new (&lock) std::mutex();
    new (&wake_up) std::condition_variable();
    new (&armed) std::vector<std::shared_ptr<DeadlineState>>();  // the parent's entries let go
    wake = std::numeric_limits<double>::infinity();
    running = false;
}

void shut_down_at_deadline(nb::handle sock_class, nb::handle sock) {
    // Calls shutdown through the plain socket class, so an override in a subclass of sock does not
    // run.
    try_except([&]() { sock_class.attr("shutdown")(sock, 2); }, [&](nb::python_error &e) {
        if (e.matches(PyExc_OSError)) {
            nb::object no = e.value().attr("errno");
            // The socket is already closed or not connected, so there is nothing left to shut
            // down.
            if (py::eq(no, nb::int_(EBADF)) || py::eq(no, nb::int_(ENOTCONN))) return;
        }
        nb::object report = nb::borrow(PyExc_RuntimeError)(py::fcat(
            {nb::str("A call's deadline has passed, but its socket could not be shut down ("), nb::repr(e.value()),
             nb::str("): the call can run past its time-out")}));
        // SetCause takes over a reference, hence the new one released into it.
        PyException_SetCause(report.ptr(), nb::borrow(e.value()).release().ptr());
        PyErr_SetObject(PyExc_RuntimeError, report.ptr());
        // Reports the error and clears it, so the thread goes on to the other sockets.
        PyErr_WriteUnraisable(sock.ptr());
    });
}

void watchdog_loop(Watchdog &w) {
    static Lazy plain_socket("_socket", "socket");
    nb::handle sock_class = plain_socket.get();
    for (;;) {
        // Declared outside the block below, so that states moved here are used and let go only
        // after Unlocked has ended.
        std::vector<std::shared_ptr<DeadlineState>> due;
        {
            Unlocked unlocked;
            // Declared after unlocked, so it is released first. Taking the interpreter lock back
            // while holding w.lock could deadlock with a thread that waits for w.lock in disarm.
            std::unique_lock<std::mutex> held(w.lock);
            for (;;) {
                double now = steady_now(), next = std::numeric_limits<double>::infinity();
                for (size_t i = 0; i < w.armed.size();) {
                    DeadlineState *d = w.armed[i].get();
                    if (d->end <= now) {
                        d->fired = true;
                        d->armed = false;
                        due.push_back(std::move(w.armed[i]));
                        // The last entry fills the gap and i stays put to examine it: from [A, B,
                        // C] with A due, the list becomes [C, B] and C is next.
                        w.armed[i] = std::move(w.armed.back());
                        w.armed.pop_back();
                    } else {
                        next = std::min(next, d->end);
                        ++i;
                    }
                }
                w.wake = next;
                if (!due.empty()) break;
                if (std::isinf(next)) w.wake_up.wait(held);
                else w.wake_up.wait_for(held, std::chrono::duration<double>(std::min(next - now, 3600.0)));
            }
        }
        for (auto &d : due) {
            if (!d->sockets) continue;
            for (nb::handle sock : new_list(nb::handle(d->sockets))) shut_down_at_deadline(sock_class, sock);
        }
    }
}

void start_watchdog(Watchdog &w) {
    if (w.running) return;
    w.running = true;  // before the start, which may let another thread run
    Watchdog *p = &w;
    try {
        start_thread(function("_deadline_watchdog", "()", [p]() { watchdog_loop(*p); }), nb::tuple(), true,
                     "kvr-deadline-watchdog");
    } catch (...) {
        // Lets a later arm_until try again after a failed start.
        w.running = false;
        throw;
    }
}

[[noreturn]] void refuse_timeout(nb::handle part) {
    raise_obj(PyExc_ValueError, py::fcat({nb::str("A time-out must be a finite number of seconds up to "),
                                          nb::float_(LONGEST_TIMEOUT_SEC), nb::str(", or None for none; got "),
                                          nb::repr(part), nb::str("; nothing was sent.")}));
}

double one_timeout(nb::handle part) {
    static Lazy real("numbers", "Real");
    bool plain = PyLong_CheckExact(part.ptr()) || PyFloat_CheckExact(part.ptr());  // Real without the ABC's check
    // bool is refused although Python counts it as an int, so True is not taken for one second.
    if (!plain && (PyBool_Check(part.ptr()) || !py::is_instance(part, real.get()))) refuse_timeout(part);
    double s = try_except(
        [&]() { return nb::cast<double>(nb::float_(part)); },
        [&](nb::python_error &) -> double { refuse_timeout(part); });
    // Zero and negative values pass here; timeout_seconds sorts them out.
    if (std::isnan(s) || std::isinf(s) || s > LONGEST_TIMEOUT_SEC) refuse_timeout(part);
    return s;
}

// Returns the seconds allowed, -1 for no limit, or -2 for a time-out of zero or less. A pair is
// summed: (3, 27) gives 30, (None, 5) gives -1, and (None, 0) gives -2, since a refused part
// outweighs None.
double timeout_seconds(nb::handle timeout) {
    if (timeout.is_none()) return -1;
    if (PyTuple_Check(timeout.ptr())) {
        if (PyTuple_GET_SIZE(timeout.ptr()) != 2) refuse_timeout(timeout);
        double total = 0;
        bool none = false, refused = false;
        for (nb::handle part : timeout) {
            if (part.is_none()) { none = true; continue; }
            double s = one_timeout(part);
            if (s <= 0) refused = true;
            total += s;
        }
        if (refused) return -2;
        return none ? -1 : total;
    }
    double s = one_timeout(timeout);
    return s <= 0 ? -2 : s;
}

}  // namespace detail

void CallDeadline::disarm() {
    if (!state_->armed) return;
    detail::Watchdog &w = detail::watchdog();
    std::lock_guard<std::mutex> held(w.lock);
    // Looks again under the lock, as the watchdog may have fired and removed the entry since the
    // first look.
    if (!state_->armed) return;
    state_->armed = false;
    for (size_t i = 0; i < w.armed.size(); ++i)
        if (w.armed[i].get() == state_.get()) {
            w.armed[i] = std::move(w.armed.back());
            w.armed.pop_back();
            break;
        }
}

void CallDeadline::arm_until(double end) {
    if (state_->fired) return;
    detail::Watchdog &w = detail::watchdog();
    // Must come before the lock is taken: starting a thread runs Python code and may let another
    // thread run, which could then block on w.lock.
    detail::start_watchdog(w);
    std::lock_guard<std::mutex> held(w.lock);
    if (!state_->armed) {
        w.armed.push_back(state_);
        state_->armed = true;
    }
    state_->end = end;
    // Only an earlier end needs a wake-up. After a move to a later end, the thread wakes at the
    // old time, finds nothing due and waits on.
    if (end < w.wake) {
        w.wake = end;
        w.wake_up.notify_one();
    }
}

// A given reason replaces the default text, and seconds is then not shown.
[[noreturn]] void raise_reply_timeout(const char *call, double seconds, const std::string &why) {
    nb::object error = import_attr("requests.exceptions", "ReadTimeout");
    if (!why.empty()) raise_obj(error, py::fcat({nb::str(call), nb::str(" timed out: "), nb::str(why.c_str())}));
    raise_obj(error, py::fcat({nb::str(call), nb::str(" timed out: no whole reply within "), nb::float_(seconds),
                               nb::str(" s; the call was ended")}));
}

}  // namespace kvr
