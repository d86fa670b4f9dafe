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
// the threads of a process take turns first at one lock of the process
// (unlocked in the child of a fork), shared by every module: the record lock
// is the process's, not the module's, and closing any descriptor of the lock
// file lets it go, so the file is opened only under that turn, whichever
// module locks it.
//
// The wait is bounded in time, not in tries: a timer on the monotonic clock
// interrupts it (a real-time signal, one for the process, to the waiting
// thread); where no timer can be had, the lock is tried every few
// milliseconds until the time is up.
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
#include <mutex>
#include <optional>

namespace kvr {

namespace detail {
using LockClock = std::chrono::steady_clock;  // the monotonic clock

// What every module's file locks share, one for the process (the toolkit's
// library's, detail::made_once, made at the first lock): the turn of the
// process's threads and the real-time signal that ends a wait.
struct FileLocks {
    static constexpr const char fork_function[] = "_file_locks_after_fork";
    FileLocks();
    // The turn (new_lock(): unlocked in the child of a fork by its own reset)
    // and the signal's handler (the child has it as the parent had it) need
    // nothing more there.
    void after_fork_in_child() {}
    PyObject *turns;  // a threading.Lock, kept for the life of the process
    // The highest real-time signal that nothing else in the process handled
    // at the process's first wait, given `handler` (the toolkit library's own,
    // doing nothing and restarting no call, so a blocked fcntl returns
    // EINTR); 0 when every one was taken. Claimed once, with or without the
    // GIL (a process that never waits takes none).
    std::once_flag claimed;
    int signo = 0;
    void (*handler)(int) = nullptr;
};
FileLocks &file_locks();

// The threads of this process take turns here before the file's lock.
nb::handle file_lock_turns();

timespec timespec_of(LockClock::duration d);

#if defined(__linux__)
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

// The signal that ends a wait for the lock (FileLocks::signo) while it is
// still handled as the first module set it; 0 when it is not (a program
// that set its own handling of the signal since: ignored, the default, a
// handler of its own would never end the wait or would be ended by it; the
// wait is then tried every few milliseconds). Safe without the GIL once
// file_locks() was read.
int lock_timer_signal(FileLocks &shared);

// A timer that sends the calling thread the signal `signo` once `left` has
// passed, and every 10 ms after that (a signal that came just before the
// wait began is followed by another). The signal is let through to the
// thread meanwhile. armed() is false when no timer could be had.
class LockTimer {
public:
    LockTimer(LockClock::duration left, int signo);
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

// Takes the write lock on the whole of `fd`, waiting until `end` at most,
// the wait ended by the process's timer signal (tried every few
// milliseconds without one). Runs without the GIL. Gives 0 once taken,
// ETIMEDOUT when the time is up, EINTR when another signal came (the caller
// runs the interpreter's handlers, then calls again), or the error that
// keeps it from being taken.
int take_record_lock(int fd, LockClock::time_point end, FileLocks &shared);

}  // namespace detail

// Whether what is at `path` can be no lock file (a FileLock there raises
// OSError "Lock file <path> is not a regular file"): a link, symbolic or a
// file with other names (a hard link to a file this process opens under the
// lock would let the lock go when that file's descriptor is closed), or
// anything but a regular file. Nothing there is no refusal.
bool refused_lock_place(nb::handle os, nb::handle path);

namespace detail {
// The lock file, opened read-write (created owner-only when missing). A
// link there (symbolic, or a file with other names) is refused, and so is
// anything that is no regular file, with
// the one OSError: before it is opened where that can be told, and by its
// descriptor once open (it may have been put there meanwhile; opening does
// not wait on a FIFO, and follows no link).
HeldFile open_lock_file(nb::handle os, nb::handle path);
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
    FileLock(nb::handle os, nb::handle path, LockDeadline end = lock_deadline(), nb::handle guarded = nb::handle());
    FileLock(nb::handle os, nb::handle path, double timeout) : FileLock(os, path, lock_deadline(timeout)) {}
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

private:
    // Let go in this order: the file (and with it the lock), then the turn.
    std::optional<TimedLock> turn_;
    HeldFile file_;
};

}  // namespace kvr
