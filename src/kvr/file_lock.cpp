// The out-of-line code of the lock between processes (see file_lock.hpp).
#include "kvr/file_lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>

namespace kvr {

namespace detail {
#if defined(__linux__)
namespace {
// Delivery alone is what interrupts the blocked call, so the body stays empty. With no handler at
// all, a real-time signal's default action would end the whole process.
void on_lock_timer(int) {}

int claim_lock_timer_signal(void (*handler)(int)) {
    for (int s = SIGRTMAX; s >= SIGRTMIN; --s) {
        struct sigaction old {};
        // SA_SIGINFO is tested before sa_handler because such a handler is stored in the other
        // member, often sharing the same storage. A number the C library refuses to report on is
        // skipped too.
        if (sigaction(s, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
        // Value-initialised, so sa_flags is 0 and SA_RESTART is off: the interrupted fcntl returns
        // EINTR instead of resuming its wait.
        struct sigaction mine {};
        mine.sa_handler = handler;
        sigemptyset(&mine.sa_mask);
        if (sigaction(s, &mine, nullptr) == 0) return s;
    }
    return 0;
}
}  // namespace
#endif

FileLocks::FileLocks() : turns(new_lock().release().ptr()) {
#if defined(__linux__)
    handler = on_lock_timer;
#endif
}

FileLocks &file_locks() { return made_once<FileLocks>(); }

nb::handle file_lock_turns() { return file_locks().turns; }

// Splits a duration into whole seconds and the rest: 2.5 s gives {2, 500000000}. A deadline
// already passed gives a negative duration, which becomes 1 ns, so a timer set with it fires at
// once.
timespec timespec_of(LockClock::duration d) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    if (ns < 1) ns = 1;  // 0 would disarm a timer
    return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

#if defined(__linux__)
int lock_timer_signal(FileLocks &shared) {
    // Threads arriving together wait here until signo is stored. A result of 0 is kept as well, so
    // the search is not repeated.
    std::call_once(shared.claimed, [&]() { shared.signo = claim_lock_timer_signal(shared.handler); });
    if (!shared.signo) return 0;
    struct sigaction now {};
    if (sigaction(shared.signo, nullptr, &now) != 0 || (now.sa_flags & SA_SIGINFO) || now.sa_handler != shared.handler)
        return 0;
    return shared.signo;
}

// An early return leaves armed_ false and the thread's mask untouched, so the destructor has
// nothing to undo.
LockTimer::LockTimer(LockClock::duration left, int signo) {
    if (!signo) return;
    struct sigevent to_me {};
    to_me.sigev_notify = SIGEV_THREAD_ID;
    to_me.sigev_signo = signo;
    // The signal must reach the very thread that waits: sent to the process, it could be delivered
    // to another thread and leave this one blocked in fcntl.
    to_me.sigev_notify_thread_id = static_cast<pid_t>(syscall(SYS_gettid));
    if (timer_create(CLOCK_MONOTONIC, &to_me, &timer_) != 0) return;
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    // Done before the timer starts, so that its first signal is not held back by the thread's
    // mask. The previous mask goes to mask_ for disarm() to restore.
    pthread_sigmask(SIG_UNBLOCK, &only, &mask_);
    struct itimerspec when {};
    when.it_value = timespec_of(left);
    when.it_interval = timespec{0, 10000000};
    armed_ = timer_settime(timer_, 0, &when, nullptr) == 0;
    // The destructor acts only on an armed timer, so a failed start is undone here.
    if (!armed_) disarm();
}
#endif

int take_record_lock(int fd, LockClock::time_point end, [[maybe_unused]] FileLocks &shared) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;  // from 0, length 0: the whole file, however long
    // POSIX lets a conflicting lock be reported with either error.
    auto busy = []() { return errno == EAGAIN || errno == EACCES; };
    // A free lock is taken without any timer, even when `end` has already passed.
    if (fcntl(fd, F_SETLK, &whole) == 0) return 0;
    if (!busy()) return errno;
#if defined(__linux__)
    LockTimer timer(end - LockClock::now(), lock_timer_signal(shared));
    if (timer.armed()) {
        if (fcntl(fd, F_SETLKW, &whole) == 0) return 0;
        if (errno != EINTR) return errno;
        // The timer's signal and any other both show up as EINTR; the clock tells them apart.
        return LockClock::now() >= end ? ETIMEDOUT : EINTR;
    }
#endif
    for (;;) {
        auto left = end - LockClock::now();
        if (left <= LockClock::duration::zero()) return ETIMEDOUT;
        // With 2 ms left the nap is 2 ms, not 5, and one more try follows it before the time is
        // declared up.
        timespec nap = timespec_of(std::min<LockClock::duration>(left, std::chrono::milliseconds(5)));
        if (nanosleep(&nap, nullptr) != 0) return EINTR;
        if (fcntl(fd, F_SETLK, &whole) == 0) return 0;
        if (!busy()) return errno;
    }
}

}  // namespace detail

bool refused_lock_place(nb::handle os, nb::handle path) {
    static Lazy is_regular("stat", "S_ISREG");
    // lstat looks at a symbolic link itself, which then fails the regular-file test. Any OSError
    // counts as nothing being there, and the later open reports the real trouble.
    nb::object st = try_except(
        PyExc_OSError, [&]() -> nb::object { return os.attr("lstat")(path); },
        [](nb::python_error &) -> nb::object { return nb::none(); });
    if (st.is_none()) return false;
    return !py::truthy(is_regular(st.attr("st_mode"))) || !py::eq(st.attr("st_nlink"), nb::int_(1));
}

namespace detail {
HeldFile open_lock_file(nb::handle os, nb::handle path) {
    auto refuse = [&]() {
        raise_obj(PyExc_OSError, py::fcat({nb::str("Lock file "), path, nb::str(" is not a regular file")}));
    };
    if (refused_lock_place(os, path)) refuse();
    int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    HeldFile file(try_except(
        PyExc_OSError, [&]() -> nb::object { return os.attr("open")(path, flags, 0600); },
        [&](nb::python_error &e) -> nb::object {
            // O_NOFOLLOW makes open fail with ELOOP on a link. Other errors pass on unchanged.
            if (py::eq(e.value().attr("errno"), nb::int_(ELOOP))) refuse();  // a link put there meanwhile
            throw e;
        }));
    static Lazy is_regular("stat", "S_ISREG");
    // Asks about the descriptor, not the path, so the answer concerns the file actually opened
    // even if the path has been replaced since.
    nb::object st = os.attr("fstat")(file.fd());
    if (!py::truthy(is_regular(st.attr("st_mode")))) refuse();
    if (!py::eq(st.attr("st_nlink"), nb::int_(1))) refuse();  // a hard link made meanwhile
    return file;
}
}  // namespace detail

FileLock::FileLock(nb::handle os, nb::handle path, LockDeadline end, nb::handle guarded) {
    if (guarded.is_valid()) {
        std::string turn = "the lock of " + py::text(guarded) + ": another thread of this process holds it";
        turn_.emplace(detail::file_lock_turns(), seconds_until(end), turn.c_str());
    } else {
        turn_.emplace(detail::file_lock_turns(), seconds_until(end));
    }
    file_ = detail::open_lock_file(os, path);
    int fd = nb::cast<int>(file_.fd());
    detail::FileLocks &shared = detail::file_locks();
    // `end` is a fixed moment, so going round again after a signal does not lengthen the wait.
    for (;;) {
        int r;
        {
            Unlocked unlocked;
            r = detail::take_record_lock(fd, end, shared);
        }
        if (r == 0) return;
        if (r == ETIMEDOUT) {
            if (!guarded.is_valid()) raise(PyExc_TimeoutError);
            raise_obj(PyExc_TimeoutError, py::fcat({nb::str("Timed out waiting for the lock of "), guarded,
                                                    nb::str(": another process holds it")}));
        }
        if (r != EINTR) raise_errno(r, path);
        // Raises what a Python handler raised, and the members already built then let go of the
        // file and the turn. Otherwise the wait resumes.
        checked(PyErr_CheckSignals());
    }
}

}  // namespace kvr
