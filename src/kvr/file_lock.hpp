// A lock between processes: an exclusive flock on a lock file, held for a
// scope, handed out in the order it was asked for. Not included by kvr.hpp:
// `#include <kvr/file_lock.hpp>` where processes that share a file (the user
// configuration) take turns at it.
#pragma once
#include "local_files.hpp"

#include <cmath>
#include <set>

namespace kvr {

namespace detail {
// The descriptors of this module's lock files held right now (the lock files
// and the waiters' places in the queue). The child of a fork gets copies of
// them, and with them the locks (a flock belongs to the open file, which the
// copies share): there they are closed, so neither the child nor its parent
// keeps waiting for a holder that is gone.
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

// A lock file descriptor, kept in held_lock_fds() while it is open.
class LockFd {
public:
    LockFd() = default;
    LockFd(const LockFd &) = delete;
    LockFd &operator=(const LockFd &) = delete;
    ~LockFd() { close(); }
    void open(nb::handle os, nb::handle path) {
        int flags = nb::cast<int>(os.attr("O_RDWR")) | nb::cast<int>(os.attr("O_CREAT")) |
                    nb::cast<int>(os.attr("O_NOFOLLOW"));
        hold_ = HeldFile(os.attr("open")(path, flags, 0600));
        fd_ = nb::cast<long>(hold_.fd());
        held_lock_fds().insert(fd_);
        // Something else in its place (a FIFO would make the reads wait).
        static Lazy is_regular("stat", "S_ISREG");
        if (!py::truthy(is_regular(os.attr("fstat")(hold_.fd()).attr("st_mode")))) {
            close();
            raise_obj(PyExc_OSError, py::fcat({nb::str("Lock file "), path, nb::str(" is not a regular file")}));
        }
    }
    bool is_open() const { return fd_ >= 0; }
    nb::handle fd() const { return hold_.fd(); }
    void close() {
        if (fd_ < 0) return;
        held_lock_fds().erase(fd_);
        fd_ = -1;
        hold_.release();  // closing the file lets its lock go
    }

private:
    HeldFile hold_;
    long fd_ = -1;
};

// Takes `how` (a flock operation with LOCK_NB) on `fd`: false while another
// open file holds a lock that conflicts.
inline bool try_flock(nb::handle fcntl, nb::handle fd, nb::handle how) {
    static Lazy busy("builtins", "BlockingIOError");
    return try_except(
        busy.get(), [&]() { fcntl.attr("flock")(fd, how); return true; },
        [](nb::python_error &) { return false; });
}
}  // namespace detail

// Holds an exclusive flock on `path` (created owner-only when missing; a link
// there is refused) for the scope, taken within `timeout` seconds. Waiters
// take their turns in the order they came, so a process that saves again and
// again cannot keep one that waits from its turn: each waiter first draws a
// number from the counter file `<path>.tickets` and holds a flock on its own
// place `<path>.<number>` while it waits and while it holds the lock; its turn
// has come when no place with a lower number is held (a place whose waiter is
// gone, killed even, is free and removed on the way). Between looks it waits
// `step` seconds with `pause(step)` (give the module's `_sleep` hook, so tests
// run without waiting). When the time runs out it raises a bare TimeoutError,
// as TimedLock does. Where flock is missing (Windows) nothing is held. The
// lock and the place go with the object, on every path:
//     kvr::FileLock guard(os, lock_path, [](double s) { kvr::sleep_hook(s); });
class FileLock {
public:
    template <class Pause>
    FileLock(nb::handle os, nb::handle path, Pause &&pause, double timeout = LOCK_TIMEOUT_SEC,
             double step = 0.01) {
        nb::object fcntl = flock_module();
        if (fcntl.is_none()) return;
        os_ = nb::borrow(os);
        long tries = std::lround(std::ceil(timeout / step)), n = 0;
        auto wait = [&]() {
            if (n++ >= tries) raise(PyExc_TimeoutError);
            pause(step);
        };
        try {
            lock_.open(os, path);
            take_place(fcntl, path, wait);
            nb::object exclusive = fcntl.attr("LOCK_EX") | fcntl.attr("LOCK_NB");
            // A holder outside the queue (an older writer) is waited for too.
            while (earlier_waiter(fcntl, path) || !detail::try_flock(fcntl, lock_.fd(), exclusive)) wait();
        } catch (...) {
            let_go();
            throw;
        }
    }
    ~FileLock() { let_go(); }
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

private:
    // Draws the next number and holds the place of that number. The counter
    // is held only while the number is drawn and the place taken, so a
    // waiter with a higher number finds every lower place already held.
    template <class Wait> void take_place(nb::handle fcntl, nb::handle path, Wait &wait) {
        nb::object os = os_;
        detail::LockFd counter;
        counter.open(os, py::fcat({path, nb::str(".tickets")}));
        nb::object exclusive = fcntl.attr("LOCK_EX") | fcntl.attr("LOCK_NB");
        while (!detail::try_flock(fcntl, counter.fd(), exclusive)) wait();
        nb::object number = read_number(counter.fd());
        for (;;) {
            place_path_ = py::fcat({path, nb::str("."), number});
            place_.open(os, place_path_);
            if (detail::try_flock(fcntl, place_.fd(), exclusive)) break;
            place_.close();  // a place of this number is held (the counter was reset): the next
            number = number + nb::int_(1);
        }
        ticket_ = number;
        os.attr("lseek")(counter.fd(), 0, os.attr("SEEK_SET"));
        os.attr("ftruncate")(counter.fd(), 0);
        os.attr("write")(counter.fd(), py::to_str(number + nb::int_(1)).attr("encode")("ascii"));
    }

    // The number the counter file holds; 0 for an empty or damaged one.
    nb::object read_number(nb::handle fd) {
        static Lazy to_int("builtins", "int");
        nb::object os = os_;
        os.attr("lseek")(fd, 0, os.attr("SEEK_SET"));
        nb::object data = os.attr("read")(fd, 32);
        return try_except(
            [&]() -> nb::object {
                nb::object n = to_int(data.attr("decode")("ascii").attr("strip")());
                return py::truthy(kvr::take(PyObject_RichCompare(n.ptr(), nb::int_(0).ptr(), Py_LT)))
                           ? nb::object(nb::int_(0))
                           : n;
            },
            [](nb::python_error &) -> nb::object { return nb::int_(0); });
    }

    // Whether a waiter with a lower number still holds its place. Places of
    // waiters that are gone are removed.
    bool earlier_waiter(nb::handle fcntl, nb::handle path) {
        static Lazy fullmatch("re", "fullmatch");
        nb::object os = os_, p = os.attr("path");
        nb::object folder = p.attr("dirname")(path), name = p.attr("basename")(path);
        nb::object listed = py::truthy(folder) ? folder : nb::object(nb::str("."));
        static Lazy escape("re", "escape");
        nb::object pattern = py::fcat({escape(name), nb::str("\\.([0-9]+)")});
        nb::object names = try_except([&]() -> nb::object { return os.attr("listdir")(listed); },
                                      [](nb::python_error &) -> nb::object { return nb::list(); });
        nb::object shared = fcntl.attr("LOCK_SH") | fcntl.attr("LOCK_NB");
        int flags = nb::cast<int>(os.attr("O_RDONLY")) | nb::cast<int>(os.attr("O_NOFOLLOW"));
        static Lazy to_int("builtins", "int");
        for (nb::handle entry : names) {
            nb::object m = fullmatch(pattern, entry);
            if (m.is_none()) continue;
            nb::object number = to_int(m.attr("group")(1));
            if (!py::truthy(kvr::take(PyObject_RichCompare(number.ptr(), ticket_.ptr(), Py_LT)))) continue;
            nb::object other = p.attr("join")(folder, entry);
            bool held = try_except(
                [&]() {
                    HeldFile probe(os.attr("open")(other, flags));
                    if (!detail::try_flock(fcntl, probe.fd(), shared)) return true;
                    call_quietly(os, "unlink", other);  // its waiter is gone
                    return false;
                },
                [](nb::python_error &) { return false; });  // removed meanwhile: gone
            if (held) return true;
        }
        return false;
    }

    void let_go() {
        if (!os_.is_valid()) return;
        lock_.close();
        if (place_.is_open()) {
            call_quietly(os_, "unlink", place_path_);
            place_.close();
        }
    }

    nb::object os_, place_path_, ticket_;
    detail::LockFd lock_, place_;
};

}  // namespace kvr
