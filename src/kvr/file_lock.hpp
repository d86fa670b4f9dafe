// A lock between processes: a write lock on one lock file, held for a scope,
// waited for in the kernel. Not included by kvr.hpp:
// `#include <kvr/file_lock.hpp>` where processes that share a file (the user
// configuration) take turns at it.
//
// The lock is a POSIX record lock over the whole file (fcntl F_SETLKW). The
// kernel keeps the waiters and wakes them the moment the holder lets go, so
// a process that takes the lock again at once meets waiters that are already
// there to take it, not ones that look now and then. The lock belongs to
// the process that took it: it goes when that process ends (killed even),
// the child of a fork never holds its parent's lock, and a process that is
// stopped while it waits holds nothing (the stop takes it out of the
// kernel's queue; it queues again when it goes on). The lock file is never
// written: nothing a process leaves behind can hold up another.
//
// Two threads of one process would both hold a lock of their process, so
// the threads of a process take turns first at a process-wide lock (unlocked
// in the child of a fork). Closing any descriptor of the lock file lets the
// process's lock go: the file is opened only under that lock.
//
// The wait is bounded in time, not in tries: a timer on the monotonic clock
// interrupts it (a signal of its own to the waiting thread); where no timer
// can be had, the lock is tried every few milliseconds until the time is up.
// The time is one bound for the whole taking: the turn among the threads
// and the kernel's wait share it, as may a caller's own locks before them.
#pragma once
#include "files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

namespace kvr {

namespace detail {
using LockClock = std::chrono::steady_clock;  // the monotonic clock

// The threads of this process take turns here before the file's lock (one
// lock per module: one module takes a given file's lock).
inline nb::handle file_lock_turns() {
    static Lazy turns(+[]() { return new_lock(); });
    return turns.get();
}

inline timespec timespec_of(LockClock::duration d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns < 1) ns = 1;  // 0 would disarm a timer
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

#if defined(__linux__)
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

inline void on_lock_timer(int) {}

// The signal that ends a wait for the lock: the highest real-time signal
// that nothing else in the process handles, given a handler that does
// nothing and restarts no call, so a blocked fcntl returns EINTR. Kept for
// the life of the process; 0 when every one is taken.
inline int lock_timer_signal() {
    static const int signo = []() {
        for (int s = SIGRTMAX; s >= SIGRTMIN; --s) {
            struct sigaction old {};
            if (sigaction(s, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
                continue;
            struct sigaction mine {};
            mine.sa_handler = on_lock_timer;
            sigemptyset(&mine.sa_mask);
            if (sigaction(s, &mine, nullptr) == 0) return s;
        }
        return 0;
    }();
    // Still ours: a program that set its own handling of the signal since
    // (ignored, the default, a handler of its own) would never end the wait
    // or would be ended by it; the wait is then tried every few milliseconds.
    if (signo) {
        struct sigaction now {};
        if (sigaction(signo, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) || now.sa_handler != on_lock_timer)
            return 0;
    }
    return signo;
}

// A timer that sends the calling thread the lock's signal once `left` has
// passed, and every 10 ms after that (a signal that came just before the
// wait began is followed by another). The signal is let through to the
// thread meanwhile. armed() is false when no timer could be had.
class LockTimer {
public:
    explicit LockTimer(LockClock::duration left) {
        int signo = lock_timer_signal();
        if (!signo) return;
        struct sigevent to_me {};
        to_me.sigev_notify = SIGEV_THREAD_ID;
        to_me.sigev_signo = signo;
        to_me.sigev_notify_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
        if (timer_create(CLOCK_MONOTONIC, &to_me, &timer_) != 0) return;
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signo);
        pthread_sigmask(SIG_UNBLOCK, &only, &mask_);
        struct itimerspec when {};
        when.it_value = timespec_of(left);
        when.it_interval = timespec{0, 10000000};
        armed_ = timer_settime(timer_, 0, &when, nullptr) == 0;
        if (!armed_) disarm();
    }
    ~LockTimer() {
        if (armed_) disarm();
    }
    bool armed() const { return armed_; }
    LockTimer(const LockTimer &) = delete;
    LockTimer &operator=(const LockTimer &) = delete;

private:
    // A signal still on its way arrives as the deletion returns, while the
    // thread still lets it through: none is left for a later call.
    void disarm() {
        timer_delete(timer_);
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }
    timer_t timer_{};
    sigset_t mask_{};
    bool armed_ = false;
};
#endif

// Takes the write lock on the whole of `fd`, waiting until `end` at most.
// Runs without the GIL. Gives 0 once taken, ETIMEDOUT when the time is up,
// EINTR when another signal came (the caller runs the interpreter's
// handlers, then calls again), or the error that keeps it from being taken.
inline int take_record_lock(int fd, LockClock::time_point end) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;  // from 0, length 0: the whole file, however long
    auto busy = []() { return errno == EAGAIN || errno == EACCES; };
    if (fcntl(fd, F_SETLK, &whole) == 0) return 0;
    if (!busy()) return errno;
#if defined(__linux__)
    LockTimer timer(end - LockClock::now());
    if (timer.armed()) {
        if (fcntl(fd, F_SETLKW, &whole) == 0) return 0;
        if (errno != EINTR) return errno;
        return LockClock::now() >= end ? ETIMEDOUT : EINTR;
    }
#endif
    for (;;) {
        auto left = end - LockClock::now();
        if (left <= LockClock::duration::zero()) return ETIMEDOUT;
        timespec nap = timespec_of(std::min<LockClock::duration>(left, std::chrono::milliseconds(5)));
        if (nanosleep(&nap, nullptr) != 0) return EINTR;
        if (fcntl(fd, F_SETLK, &whole) == 0) return 0;
        if (!busy()) return errno;
    }
}

}  // namespace detail

// Whether what is at `path` can be no lock file (a FileLock there raises
// OSError "Lock file <path> is not a regular file"): a link, symbolic or a
// file with other names (a hard link to a file this process opens under the
// lock would let the lock go when that file's descriptor is closed), or
// anything but a regular file. Nothing there is no refusal.
inline bool refused_lock_place(nb::handle os, nb::handle path) {
    static Lazy is_regular("stat", "S_ISREG");
    nb::object st = try_except(
        PyExc_OSError, [&]() -> nb::object { return os.attr("lstat")(path); },
        [](nb::python_error &) -> nb::object { return nb::none(); });
    if (st.is_none()) return false;
    return !py::truthy(is_regular(st.attr("st_mode"))) || !py::eq(st.attr("st_nlink"), nb::int_(1));
}

namespace detail {
// The lock file, opened read-write (created owner-only when missing). A
// link there (symbolic, or a file with other names) is refused, and so is
// anything that is no regular file, with
// the one OSError: before it is opened where that can be told, and by its
// descriptor once open (it may have been put there meanwhile; opening does
// not wait on a FIFO, and follows no link).
inline HeldFile open_lock_file(nb::handle os, nb::handle path) {
    auto refuse = [&]() {
        raise_obj(PyExc_OSError, py::fcat({nb::str("Lock file "), path, nb::str(" is not a regular file")}));
    };
    if (refused_lock_place(os, path)) refuse();
    int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    HeldFile file(try_except(
        PyExc_OSError, [&]() -> nb::object { return os.attr("open")(path, flags, 0600); },
        [&](nb::python_error &e) -> nb::object {
            if (py::eq(e.value().attr("errno"), nb::int_(ELOOP))) refuse();  // a link put there meanwhile
            throw e;
        }));
    static Lazy is_regular("stat", "S_ISREG");
    nb::object st = os.attr("fstat")(file.fd());
    if (!py::truthy(is_regular(st.attr("st_mode")))) refuse();
    if (!py::eq(st.attr("st_nlink"), nb::int_(1))) refuse();  // a hard link made meanwhile
    return file;
}
}  // namespace detail

// The moment `timeout` seconds from now on the clock the lock's waits use:
// one bound for a caller that takes several locks in a row.
using LockDeadline = detail::LockClock::time_point;
inline LockDeadline lock_deadline(double timeout = LOCK_TIMEOUT_SEC) {
    return detail::LockClock::now() +
           std::chrono::duration_cast<detail::LockClock::duration>(std::chrono::duration<double>(timeout));
}
// The seconds left until `end` (0 once it has passed).
inline double seconds_until(LockDeadline end) {
    return std::max(0.0, std::chrono::duration<double>(end - detail::LockClock::now()).count());
}

// Holds the write lock of the lock file `path` (created owner-only when
// missing; a link or anything but a regular file there is an OSError) for
// the scope, taken by `end` (3 s from now unless given). The wait is the
// kernel's, with the GIL released. When the time runs out it raises a
// TimeoutError: "Timed out waiting for the lock of <guarded>: another
// process holds it" (or another thread of this process) where `guarded`
// names the file the lock guards, else a bare one as TimedLock does. A
// signal's handler that raises (Ctrl-C, a program's own time limit) ends the
// wait with its exception, unchanged. The lock goes with the object:
//     kvr::FileLock guard(os, lock_path);
//     kvr::FileLock guard(os, lock_path, kvr::lock_deadline(), settings_path);
class FileLock {
public:
    FileLock(nb::handle os, nb::handle path, LockDeadline end = lock_deadline(), nb::handle guarded = nb::handle()) {
        if (guarded.is_valid()) {
            std::string turn = "the lock of " + py::text(guarded) + ": another thread of this process holds it";
            turn_.emplace(detail::file_lock_turns(), seconds_until(end), turn.c_str());
        } else {
            turn_.emplace(detail::file_lock_turns(), seconds_until(end));
        }
        file_ = detail::open_lock_file(os, path);
        int fd = nb::cast<int>(file_.fd());
        for (;;) {
            int r;
            {
                Unlocked unlocked;
                r = detail::take_record_lock(fd, end);
            }
            if (r == 0) return;
            if (r == ETIMEDOUT) {
                if (!guarded.is_valid()) raise(PyExc_TimeoutError);
                raise_obj(PyExc_TimeoutError, py::fcat({nb::str("Timed out waiting for the lock of "), guarded,
                                                        nb::str(": another process holds it")}));
            }
            if (r != EINTR) raise_errno(r, path);
            checked(PyErr_CheckSignals());
        }
    }
    FileLock(nb::handle os, nb::handle path, double timeout) : FileLock(os, path, lock_deadline(timeout)) {}
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

private:
    // Let go in this order: the file (and with it the lock), then the turn.
    std::optional<TimedLock> turn_;
    HeldFile file_;
};

}  // namespace kvr
