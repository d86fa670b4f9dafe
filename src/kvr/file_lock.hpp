// A lock between processes: an exclusive flock on a lock file, held for a
// scope. Not included by kvr.hpp: `#include <kvr/file_lock.hpp>` where
// processes that share a file (the user configuration) take turns at it.
#pragma once
#include "local_files.hpp"

#include <cmath>
#include <set>

namespace kvr {

namespace detail {
// The descriptors of this module's lock files held right now. The child of a
// fork gets copies of them, and with them the locks (a flock belongs to the
// open file, which the copies share): there they are closed, so neither the
// child nor its parent keeps waiting for a holder that is gone.
inline std::set<long> &held_lock_fds() {
    static std::set<long> *fds = nullptr;  // leaked: outlives every holder
    if (!fds) {
        fds = new std::set<long>();
        after_fork_in_child(function("_file_locks_after_fork", "()", []() {
            nb::object os = import("os");
            for (long fd : *fds) call_quietly(os, "close", nb::int_(fd));
            fds->clear();
        }));
    }
    return *fds;
}
}  // namespace detail

// Holds an exclusive flock on `path` (created owner-only when missing; a link
// there is refused) for the scope, taken within `timeout` seconds: tried
// again every `step` seconds after `pause(step)` (give the module's `_sleep`
// hook, so tests run without waiting). When the time runs out it raises a
// bare TimeoutError, as TimedLock does. Where flock is missing (Windows)
// nothing is held. The lock goes with the object, on every path:
//     kvr::FileLock guard(os, lock_path, [](double s) { kvr::sleep_hook(s); });
class FileLock {
public:
    template <class Pause>
    FileLock(nb::handle os, nb::handle path, Pause &&pause, double timeout = LOCK_TIMEOUT_SEC,
             double step = 0.05) {
        nb::object fcntl = flock_module();
        if (fcntl.is_none()) return;
        int flags = nb::cast<int>(os.attr("O_RDWR")) | nb::cast<int>(os.attr("O_CREAT")) |
                    nb::cast<int>(os.attr("O_NOFOLLOW"));
        hold_ = HeldFile(os.attr("open")(path, flags, 0600));
        fd_ = nb::cast<long>(hold_.fd());
        detail::held_lock_fds().insert(fd_);
        try {
            nb::object busy = import_attr("builtins", "BlockingIOError");
            nb::object how = fcntl.attr("LOCK_EX") | fcntl.attr("LOCK_NB");
            long tries = std::lround(std::ceil(timeout / step));
            for (long n = 0;; ++n) {
                bool taken = try_except(
                    busy, [&]() { fcntl.attr("flock")(hold_.fd(), how); return true; },
                    [](nb::python_error &) { return false; });
                if (taken) return;
                if (n >= tries) raise(PyExc_TimeoutError);
                pause(step);
            }
        } catch (...) {
            let_go();
            throw;
        }
    }
    ~FileLock() { let_go(); }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

private:
    void let_go() {
        if (fd_ < 0) return;
        detail::held_lock_fds().erase(fd_);
        fd_ = -1;
        hold_.release();  // closing the file lets the lock go
    }
    HeldFile hold_;
    long fd_ = -1;
};

}  // namespace kvr
