// The deadline of a call: one watchdog thread for the process, which shuts
// down the sockets of a call whose time is up; the requests-style time-out
// read as seconds; CallDeadline and within_deadline.
//
// Not included by kvr.hpp: included by replies.hpp (the gateway), which is
// what module code includes.
#pragma once

#include "threads.hpp"
#include "util.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace kvr {

// The deadline of a call.
//
// One watchdog thread serves the whole process (every module finds it in
// the interpreter's own state dictionary, so there is one whichever module
// arms first). An armed deadline is an entry in its list with the time it
// ends: arming and disarming take a lock and touch that list, nothing more,
// and wake the watchdog only when an earlier end than the one it sleeps
// towards is armed. When an end has passed the watchdog marks the deadline
// fired and shuts down the sockets of its call.
//
// The sockets are known because the gateway opens them itself: its
// connection classes (gateway_adapter) note each socket they connect in the
// deadline watching the thread, and in the deadlines around it, and refuse
// to connect once one of them has fired. Nothing process-wide (an audit hook,
// a patched library) is involved, so nothing else can switch it off.

namespace detail {

struct DeadlineState {
    double end = 0;                  // steady-clock seconds, while armed (under the watchdog's lock)
    std::atomic<bool> armed{false};  // changed under the watchdog's lock, read without it
    std::atomic<bool> fired{false};
    PyObject *sockets = nullptr;     // a list of the call's sockets (GIL held)
    DeadlineState *outer = nullptr;  // the deadline watching this thread around this one
    ~DeadlineState() { Py_XDECREF(sockets); }  // last let go with the GIL held
};

inline double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The process's one watchdog (kvr::interpreter_wide).
struct Watchdog {
    static constexpr const char key[] = "kvr.deadline_watchdog.1";
    static constexpr const char fork_function[] = "_deadline_watchdog_after_fork";
    std::mutex lock;
    std::condition_variable wake_up;
    std::vector<std::shared_ptr<DeadlineState>> armed;
    double wake = std::numeric_limits<double>::infinity();  // when it looks next (under lock)
    bool running = false;  // its thread started in this process (GIL held)

    // In the child of a fork it starts afresh: no thread, nothing armed (the
    // parent's calls are not the child's).
    void after_fork_in_child() {
        new (&lock) std::mutex();
        new (&wake_up) std::condition_variable();
        new (&armed) std::vector<std::shared_ptr<DeadlineState>>();  // the parent's entries let go
        wake = std::numeric_limits<double>::infinity();
        running = false;
    }
};

// The deadline watching the calls of this thread (per module: the gateway
// classes a module makes note into its own).
inline thread_local DeadlineState *watching = nullptr;

// Shuts down `sock`, a socket of a call whose deadline has passed: the
// plain socket's own shutdown, on the descriptor whichever object holds it
// (a TLS socket's own shutdown would drop its TLS state under its reader).
// A socket closed since (its descriptor gone: a socket detached for a TLS
// wrapper is no longer noted, see note_socket) or no longer connected has
// nothing left to end; any other failure means the call can run past its
// deadline, and is reported to sys.unraisablehook, never dropped.
inline void shut_down_at_deadline(nb::handle sock_class, nb::handle sock) {
    try_except([&]() { sock_class.attr("shutdown")(sock, 2); }, [&](nb::python_error &e) {
        if (e.matches(PyExc_OSError)) {
            nb::object no = e.value().attr("errno");
            if (py::eq(no, nb::int_(EBADF)) || py::eq(no, nb::int_(ENOTCONN))) return;
        }
        nb::object report = nb::borrow(PyExc_RuntimeError)(py::fcat(
            {nb::str("A call's deadline has passed, but its socket could not be shut down ("), nb::repr(e.value()),
             nb::str("): the call can run past its time-out")}));
        PyException_SetCause(report.ptr(), nb::borrow(e.value()).release().ptr());
        PyErr_SetObject(PyExc_RuntimeError, report.ptr());
        PyErr_WriteUnraisable(sock.ptr());
    });
}

// The watchdog's loop: sleeps (GIL given up) until the earliest armed end,
// then shuts down the sockets of every deadline that has passed.
inline void watchdog_loop(Watchdog &w) {
    static Lazy plain_socket("_socket", "socket");
    nb::handle sock_class = plain_socket.get();
    for (;;) {
        std::vector<std::shared_ptr<DeadlineState>> due;
        {
            Unlocked unlocked;
            std::unique_lock<std::mutex> held(w.lock);
            for (;;) {
                double now = steady_now(), next = std::numeric_limits<double>::infinity();
                for (size_t i = 0; i < w.armed.size();) {
                    DeadlineState *d = w.armed[i].get();
                    if (d->end <= now) {
                        d->fired = true;
                        d->armed = false;
                        due.push_back(std::move(w.armed[i]));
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

// The process's watchdog, made by the first module that asks.
inline Watchdog &watchdog() { return interpreter_wide<Watchdog>(); }

inline void start_watchdog(Watchdog &w) {
    if (w.running) return;
    w.running = true;  // before the start, which may let another thread run
    Watchdog *p = &w;
    try {
        start_thread(function("_deadline_watchdog", "()", [p]() { watchdog_loop(*p); }), nb::tuple(), true,
                     "kvr-deadline-watchdog");
    } catch (...) {
        w.running = false;
        throw;
    }
}

// The largest time-out that counts as a time (about 31 years); past it a
// time-out is refused, as the socket layer cannot hold it.
inline constexpr double LONGEST_TIMEOUT_SEC = 1e9;

[[noreturn]] inline void refuse_timeout(nb::handle part) {
    raise_obj(PyExc_ValueError, py::fcat({nb::str("A time-out must be a finite number of seconds up to "),
                                          nb::float_(LONGEST_TIMEOUT_SEC), nb::str(", or None for none; got "),
                                          nb::repr(part), nb::str("; nothing was sent.")}));
}

// The seconds of one time-out value: a real number (not a truth value, text,
// a list or a complex number), finite and at most LONGEST_TIMEOUT_SEC, else
// refused (refuse_timeout), however large the number (10**400 included).
inline double one_timeout(nb::handle part) {
    static Lazy real("numbers", "Real");
    bool plain = PyLong_CheckExact(part.ptr()) || PyFloat_CheckExact(part.ptr());  // Real without the ABC's check
    if (!plain && (PyBool_Check(part.ptr()) || !py::is_instance(part, real.get()))) refuse_timeout(part);
    double s = try_except(
        [&]() { return nb::cast<double>(nb::float_(part)); },
        [&](nb::python_error &) -> double { refuse_timeout(part); });
    if (std::isnan(s) || std::isinf(s) || s > LONGEST_TIMEOUT_SEC) refuse_timeout(part);
    return s;
}

// The seconds of a requests-style time-out: a number, or a (connect, read)
// pair whose sum bounds the call; None is no deadline. Any other value (see
// one_timeout) is refused with ValueError before anything is sent; one of 0
// or below arms nothing and is left to the HTTP client, which refuses it.
inline double timeout_seconds(nb::handle timeout) {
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

// A step that waited for the time left counts as timed out this close to
// the end.
inline constexpr double DEADLINE_SLACK_SEC = 0.01;

// A deadline over a call. `begin` starts the whole call's time once (a
// second begin, for a further request of the same call, keeps the first
// end); `arm` starts a wait of its own (a streamed reader's wait for its
// next event), unless one is running; `disarm` ends either. While
// `watch(f)` runs f, the sockets the gateway opens on this thread are noted,
// and shut down when the armed time is up. A time-out of None never fires.
class CallDeadline {
public:
    explicit CallDeadline(nb::handle timeout)
        : seconds_(detail::timeout_seconds(timeout)), state_(std::make_shared<detail::DeadlineState>()) {}
    ~CallDeadline() { disarm(); }
    CallDeadline(const CallDeadline &) = delete;
    CallDeadline &operator=(const CallDeadline &) = delete;

    double seconds() const { return seconds_; }
    bool fired() const { return state_->fired; }
    bool armed() const { return state_->armed; }
    // Seconds left to the armed end (infinite when nothing is armed).
    double time_left() const {
        if (!state_->armed) return std::numeric_limits<double>::infinity();
        detail::Watchdog &w = detail::watchdog();
        std::lock_guard<std::mutex> held(w.lock);
        return state_->armed ? state_->end - detail::steady_now() : std::numeric_limits<double>::infinity();
    }
    // Fired, or its end reached (a step that gave up at the end may return
    // a moment before the watchdog marks it).
    bool expired() const { return state_->fired || time_left() <= DEADLINE_SLACK_SEC; }

    void begin() {
        if (seconds_ < 0) return;
        if (std::isnan(whole_end_)) whole_end_ = detail::steady_now() + seconds_;
        arm_until(whole_end_);
    }
    void arm() {
        if (seconds_ < 0 || state_->armed) return;
        arm_until(detail::steady_now() + seconds_);
    }
    void disarm() {
        if (!state_->armed) return;
        detail::Watchdog &w = detail::watchdog();
        std::lock_guard<std::mutex> held(w.lock);
        if (!state_->armed) return;
        state_->armed = false;
        for (size_t i = 0; i < w.armed.size(); ++i)
            if (w.armed[i].get() == state_.get()) {
                w.armed[i] = std::move(w.armed.back());
                w.armed.pop_back();
                break;
            }
    }

    template <typename F> auto watch(F &&f) -> decltype(f()) {
        struct Scope {
            detail::DeadlineState *now, *before;
            explicit Scope(detail::DeadlineState *s) : now(s), before(detail::watching) {
                if (now != before) now->outer = before;
                detail::watching = now;
            }
            ~Scope() {
                detail::watching = before;
                if (now != before) now->outer = nullptr;
            }
        } scope(state_.get());
        return f();
    }

private:
    void arm_until(double end) {
        if (state_->fired) return;
        detail::Watchdog &w = detail::watchdog();
        detail::start_watchdog(w);
        std::lock_guard<std::mutex> held(w.lock);
        if (!state_->armed) {
            w.armed.push_back(state_);
            state_->armed = true;
        }
        state_->end = end;
        if (end < w.wake) {
            w.wake = end;
            w.wake_up.notify_one();
        }
    }

    double seconds_;
    double whole_end_ = std::numeric_limits<double>::quiet_NaN();
    std::shared_ptr<detail::DeadlineState> state_;
};

// The error of a call whose deadline has passed: the requests package's
// ReadTimeout, as a time-out of one read gives, naming the call.
[[noreturn]] inline void raise_reply_timeout(const char *call, double seconds) {
    nb::object error = import_attr("requests.exceptions", "ReadTimeout");
    raise_obj(error, py::fcat({nb::str(call), nb::str(" timed out: no whole reply within "), nb::float_(seconds),
                               nb::str(" s; the call was ended")}));
}

// f() within a deadline of `timeout` (a requests-style time-out): the
// sockets the gateway opens for f on this thread are shut down when the time
// is up, and f's outcome then, error or result, becomes ReadTimeout naming
// the call. For a call whose reply is read after the request returns (a raw
// body unpacked by a codec of its own) and still needs bounding as a whole.
template <typename F> auto within_deadline(const char *call, nb::handle timeout, F &&f) -> decltype(f()) {
    CallDeadline deadline(timeout);
    deadline.begin();
    try {
        auto result = deadline.watch(std::forward<F>(f));
        deadline.disarm();
        if (deadline.fired()) raise_reply_timeout(call, deadline.seconds());
        return result;
    } catch (nb::python_error &) {
        bool expired = deadline.expired();
        deadline.disarm();
        if (expired) raise_reply_timeout(call, deadline.seconds());
        throw;
    }
}

}  // namespace kvr
