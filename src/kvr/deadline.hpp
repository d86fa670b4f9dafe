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
#include <string>
#include <vector>

namespace kvr {

// The deadline of a call.
//
// One watchdog thread serves the whole process (the toolkit's library keeps
// it, so there is one whichever module arms first). An armed deadline is an entry in its list with the time it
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
    double seconds = 0;              // the call's time-out
    std::string why;                 // what ran out of time, when a step said so (GIL held)
    ~DeadlineState() { Py_XDECREF(sockets); }  // last let go with the GIL held
};

inline double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The process's one watchdog (the toolkit's library's, detail::made_once).
struct Watchdog {
    static constexpr const char fork_function[] = "_deadline_watchdog_after_fork";
    std::mutex lock;
    std::condition_variable wake_up;
    std::vector<std::shared_ptr<DeadlineState>> armed;
    double wake = std::numeric_limits<double>::infinity();  // when it looks next (under lock)
    bool running = false;  // its thread started in this process (GIL held)

    // In the child of a fork it starts afresh: no thread, nothing armed (the
    // parent's calls are not the child's).
    void after_fork_in_child();
};

// The deadline watching the calls of this thread.
extern constinit thread_local DeadlineState *watching;

// A step that gave up because the time ran out names what did not answer
// ("name resolution of x did not answer within 1 s") for the time-out of
// every call watching the thread; the first reason noted stays.
inline void note_time_out_reason(const std::string &why) {
    for (DeadlineState *d = watching; d; d = d->outer)
        if (d->why.empty()) d->why = why;
}

// Shuts down `sock`, a socket of a call whose deadline has passed: the
// plain socket's own shutdown, on the descriptor whichever object holds it
// (a TLS socket's own shutdown would drop its TLS state under its reader).
// A socket closed since (its descriptor gone: a socket detached for a TLS
// wrapper is no longer noted, see note_socket) or no longer connected has
// nothing left to end; any other failure means the call can run past its
// deadline, and is reported to sys.unraisablehook, never dropped.
void shut_down_at_deadline(nb::handle sock_class, nb::handle sock);

// The watchdog's loop: sleeps (GIL given up) until the earliest armed end,
// then shuts down the sockets of every deadline that has passed.
void watchdog_loop(Watchdog &w);

// The process's watchdog, made at the first ask.
Watchdog &watchdog();

void start_watchdog(Watchdog &w);

// The largest time-out that counts as a time (about 31 years); past it a
// time-out is refused, as the socket layer cannot hold it.
inline constexpr double LONGEST_TIMEOUT_SEC = 1e9;

[[noreturn]] void refuse_timeout(nb::handle part);

// The seconds of one time-out value: a real number (not a truth value, text,
// a list or a complex number), finite and at most LONGEST_TIMEOUT_SEC, else
// refused (refuse_timeout), however large the number (10**400 included).
double one_timeout(nb::handle part);

// The seconds of a requests-style time-out: a number, or a (connect, read)
// pair whose sum bounds the call; None is no deadline. Any other value (see
// one_timeout) is refused with ValueError before anything is sent; one of 0
// or below arms nothing and is left to the HTTP client, which refuses it.
double timeout_seconds(nb::handle timeout);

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
        : seconds_(detail::timeout_seconds(timeout)), state_(std::make_shared<detail::DeadlineState>()) {
        state_->seconds = seconds_;
    }
    ~CallDeadline() { disarm(); }
    CallDeadline(const CallDeadline &) = delete;
    CallDeadline &operator=(const CallDeadline &) = delete;

    double seconds() const { return seconds_; }
    bool fired() const { return state_->fired; }
    // What ran out of time, when a step of the call named it (else "").
    const std::string &why() const { return state_->why; }
    bool armed() const { return state_->armed; }
    // Seconds left to the armed end (infinite when nothing is armed).
    double time_left() const {
        if (!state_->armed) return std::numeric_limits<double>::infinity();
        detail::Watchdog &w = detail::watchdog();
        std::lock_guard<std::mutex> held(w.lock);
        return state_->armed ? state_->end - detail::steady_now() : std::numeric_limits<double>::infinity();
    }
    // Fired, or its end reached (a step that gave up at the end may return
    // a moment before the watchdog marks it). The time left is read first:
    // the watchdog marks a deadline fired before it unarms it, so one that
    // fires between the two reads is seen fired, never as unarmed with
    // infinite time left and not fired.
    bool expired() const {
        double left = time_left();
        return left <= DEADLINE_SLACK_SEC || state_->fired;
    }

    void begin() {
        if (seconds_ < 0) return;
        if (std::isnan(whole_end_)) whole_end_ = detail::steady_now() + seconds_;
        arm_until(whole_end_);
    }
    void arm() {
        if (seconds_ < 0 || state_->armed) return;
        arm_until(detail::steady_now() + seconds_);
    }
    void disarm();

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
    void arm_until(double end);

    double seconds_;
    double whole_end_ = std::numeric_limits<double>::quiet_NaN();
    std::shared_ptr<detail::DeadlineState> state_;
};

// The error of a call whose deadline has passed: the requests package's
// ReadTimeout, as a time-out of one read gives, naming the call and, when a
// step of it named one, what did not answer in time (CallDeadline::why).
[[noreturn]] void raise_reply_timeout(const char *call, double seconds, const std::string &why = std::string());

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
        if (deadline.fired()) raise_reply_timeout(call, deadline.seconds(), deadline.why());
        return result;
    } catch (nb::python_error &) {
        bool expired = deadline.expired();
        deadline.disarm();
        if (expired) raise_reply_timeout(call, deadline.seconds(), deadline.why());
        throw;
    }
}

}  // namespace kvr
