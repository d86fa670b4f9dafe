// The life of the process around the modules: what happens to their
// process-wide state at a fork and at the interpreter's exit. Every module
// registers such state here, and nowhere else.
//
// A fork (os.fork, and whatever forks through it) copies the whole process
// but only the thread that forks: whatever another thread was in the middle
// of stays half done in the child for good (a lock held, a buffer being
// written, a module being imported).
// - Before the fork: a first import in flight in another thread (a lazy
//   name being bound, a kvr::Lazy import) ends first, so the child does not
//   get a module half imported with its import lock held for good
//   (kvr::FirstImport marks one; the import table, kvr::Lazy and
//   kvr::import use it); the fork waits 1 s at most for all of them.
//   `before_fork(fn)` runs fn() there for anything else.
// - In the parent after it: `after_fork_in_parent(fn)`.
// - In the child: locks made by `new_lock()` / `new_rlock()`, or handed to
//   `reset_after_fork(lock)`, are unlocked again in place; caches handed to
//   `emptied_in_child(obj)` are emptied in place (obj.clear()); a log file
//   handler handed to `reopened_in_child(handler)` opens its file again at
//   its next record; `after_fork_in_child(fn)` runs fn() for anything else.
// At the interpreter's exit:
// - `at_interpreter_exit(fn)` runs fn() while the interpreter still runs
//   (the atexit functions), before daemon threads are stopped;
// - a daemon thread that is inside native code stops where it stands when
//   the exit ends it (threads.hpp: kvr::NativeCall, kvr::Unlocked).
#pragma once

#include "function.hpp"
#include "py.hpp"
#include "threads.hpp"

namespace kvr {

namespace detail {
inline nb::object os_module() { return nb::module_::import_("os"); }

// os.register_at_fork(<when>=fn); nothing where the platform has no fork.
inline void register_at_fork(const char *when, nb::handle fn) {
    nb::object os = os_module();
    if (!py::has_attr(os, "register_at_fork")) return;
    nb::dict kw;
    kw[when] = fn;
    os.attr("register_at_fork")(**kw);
}

// A process-wide container made once and kept for the life of the process.
inline nb::handle made_once(PyObject *&slot, const char *module, const char *cls) {
    if (!slot) slot = nb::module_::import_(module).attr(cls)().release().ptr();
    return slot;
}
}  // namespace detail

// fn() in the forking thread just before each fork.
inline void before_fork(nb::handle fn) { detail::register_at_fork("before", fn); }
// fn() in the parent just after each fork.
inline void after_fork_in_parent(nb::handle fn) { detail::register_at_fork("after_in_parent", fn); }
// fn() in the child of each fork, for a module's own process-wide state.
inline void after_fork_in_child(nb::handle fn) { detail::register_at_fork("after_in_child", fn); }

// fn() when the interpreter exits (an atexit function).
inline void at_interpreter_exit(nb::handle fn) { nb::module_::import_("atexit").attr("register")(fn); }

// ---------------------------------------------------------------------------
// Locks. The child gets every lock as it was: one another thread held stays
// held for good there, and every TimedLock on it times out.
namespace detail {
// The locks of this module the child gets back unlocked (weakly held: a lock
// goes with its owner), and the reset that does it, registered with the
// first of them.
inline nb::handle fork_reset_locks() {
    static PyObject *locks = nullptr;  // leaked: lives as long as the interpreter
    if (!locks) {
        nb::handle set = made_once(locks, "weakref", "WeakSet");
        after_fork_in_child(function("_locks_after_fork", "()", []() {
            // One lock that cannot be reset (a replacement without the
            // method) leaves the others to be reset all the same.
            for (nb::handle lock : new_list(fork_reset_locks())) {
                try {
                    lock.attr("_at_fork_reinit")();
                } catch (nb::python_error &) {
                }
            }
        }));
        return set;
    }
    return locks;
}
}  // namespace detail

// `lock` (a threading Lock or RLock), unlocked again in the child of each
// fork, in place: every holder of the object sees it free there.
inline nb::object reset_after_fork(nb::object lock) {
    try {
        detail::fork_reset_locks().attr("add")(lock);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;  // a stand-in that cannot be weakly referenced is not kept
    }
    return lock;
}

// New locks, unlocked in the child of a fork (reset_after_fork).
inline nb::object new_lock() { return reset_after_fork(nb::module_::import_("threading").attr("Lock")()); }
inline nb::object new_rlock() { return reset_after_fork(nb::module_::import_("threading").attr("RLock")()); }

// ---------------------------------------------------------------------------
// Caches: a dict or list of the process (a token cache, the parent's task
// list) that the child starts without, emptied in place so that every holder
// of the object sees it empty. Held for the life of the process.
inline nb::object emptied_in_child(nb::object cache) {
    static PyObject *caches = nullptr;  // leaked, as the caches themselves
    if (!caches) {
        detail::made_once(caches, "builtins", "list");
        after_fork_in_child(function("_caches_after_fork", "()", []() {
            for (nb::handle c : new_list(caches)) c.attr("clear")();
        }));
    }
    nb::handle(caches).attr("append")(cache);
    return cache;
}

// ---------------------------------------------------------------------------
// Log files. A thread writing a record when the process forks holds the
// file object's own buffer lock (logging resets its handler locks in the
// child, not the stream's): the child's copy of the stream would wait for it
// for ever at its first record. In the child the handler's stream is set
// aside untouched (kept, never flushed or closed: what it holds is the
// parent's to write) and the handler opens its file again at its next
// record, as a FileHandler does after close(). `handler` is a
// logging.FileHandler (or a kind of it) appending to its file; weakly held.
inline nb::object reopened_in_child(nb::object handler) {
    static PyObject *handlers = nullptr, *set_aside = nullptr;  // leaked: outlive every handler
    if (!handlers) {
        detail::made_once(handlers, "weakref", "WeakSet");
        detail::made_once(set_aside, "builtins", "list");
        after_fork_in_child(function("_log_files_after_fork", "()", []() {
            for (nb::handle h : new_list(handlers)) {
                nb::object stream = h.attr("stream");
                if (stream.is_none()) continue;
                nb::handle(set_aside).attr("append")(stream);
                h.attr("stream") = nb::none();
            }
        }));
    }
    nb::handle(handlers).attr("add")(handler);
    return handler;
}

// ---------------------------------------------------------------------------
// A first import in flight. The thread importing a module holds the
// module's import lock, and sys.modules holds the module half made; a child
// forked meanwhile waits for that lock for ever at its first use of the
// module. So a fork waits until the imports other threads have in flight
// through FirstImport are done, for at most kFirstImportWaitSec in all: an
// import that waits for the forking thread (a module lock it holds) would
// never end, and a fork must not stall the process that forks. After that
// the fork goes ahead as it would have without the package.
// Every module of the process marks its imports on one gate, kept in the
// interpreter's state dict, so a fork waits once, not once per module.
inline constexpr double kFirstImportWaitSec = 1.0;

namespace detail {
struct ImportGate {
    PyObject *cond = nullptr;  // threading.Condition guarding busy
    PyObject *busy = nullptr;  // {thread ident: imports in flight}
};

inline nb::object thread_ident() { return nb::module_::import_("threading").attr("get_ident")(); }

// Before a fork: wait (the GIL given up) until no other thread has an
// import in flight, kFirstImportWaitSec at most.
inline void imports_before_fork(ImportGate g) {
    nb::handle cond(g.cond), busy(g.busy);
    nb::object me = thread_ident();
    nb::object monotonic = nb::module_::import_("time").attr("monotonic");
    double end = nb::cast<double>(monotonic()) + kFirstImportWaitSec;
    cond.attr("acquire")();
    try {
        for (;;) {
            bool others = false;
            for (nb::handle ident : busy) others = others || !eq(ident, me);
            double left = end - nb::cast<double>(monotonic());
            if (!others || left <= 0) break;
            cond.attr("wait")(left);
        }
    } catch (...) {
        cond.attr("release")();
        throw;
    }
    cond.attr("release")();
}

// In the child only the forking thread is left (its own imports go on).
inline void imports_in_child(ImportGate g) {
    nb::handle(g.cond).attr("_at_fork_reinit")();  // another thread may have held it
    nb::handle busy(g.busy);
    nb::object me = thread_ident();
    for (nb::handle ident : new_list(busy))
        if (!eq(ident, me)) checked(PyDict_DelItem(busy.ptr(), ident.ptr()));
}

// The process's gate: made by the first module that asks (its fork
// functions registered once), found by every other in the interpreter's
// state dict. Two threads making it at once keep the one stored first.
inline ImportGate import_gate() {
    static ImportGate found;  // plain pointers, kept for the life of the interpreter
    if (found.cond) return found;
    const char *key = "kvr.first_import_gate.1";
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
    if (!state) raise(PyExc_SystemError, "the interpreter has no state dict");
    PyObject *kept = PyDict_GetItemString(state, key);  // borrowed
    if (!kept) {
        nb::object made = nb::make_tuple(nb::module_::import_("threading").attr("Condition")(), nb::dict());
        kept = PyDict_SetDefault(state, nb::str(key).ptr(), made.ptr());
        if (!kept) throw nb::python_error();
        if (kept == made.ptr()) {
            ImportGate g{PyTuple_GET_ITEM(kept, 0), PyTuple_GET_ITEM(kept, 1)};
            before_fork(function("_imports_before_fork", "()", [g]() { imports_before_fork(g); }));
            after_fork_in_child(function("_imports_after_fork", "()", [g]() { imports_in_child(g); }));
        }
    }
    found = ImportGate{PyTuple_GET_ITEM(kept, 0), PyTuple_GET_ITEM(kept, 1)};
    return found;
}
}  // namespace detail

// The calling thread imports a module for the first time for the scope
// (a lazy name bound, a kvr::Lazy made): a fork waits until it is done.
//     { kvr::FirstImport importing; v = import(...); }
class FirstImport {
public:
    FirstImport() {
        gate_ = detail::import_gate();
        nb::handle cond(gate_.cond);
        cond.attr("acquire")();
        try {
            ident_ = detail::thread_ident();
            nb::object n = nb::handle(gate_.busy).attr("get")(ident_, 0);
            nb::handle(gate_.busy)[ident_] = add(n, nb::int_(1));
        } catch (...) {
            cond.attr("release")();
            throw;
        }
        cond.attr("release")();
    }
    // Lets no error out and leaves the one in flight (the import's) as it is.
    ~FirstImport() {
        nb::error_scope in_flight;
        PyObject *cond = gate_.cond, *busy = gate_.busy;
        PyObject *r = PyObject_CallMethod(cond, "acquire", nullptr);
        if (!r) {
            PyErr_Clear();
            return;
        }
        Py_DECREF(r);
        PyObject *n = PyDict_GetItemWithError(busy, ident_.ptr());
        long left = n ? PyLong_AsLong(n) - 1 : 0;
        if (left > 0) {
            PyObject *v = PyLong_FromLong(left);
            if (!v || PyDict_SetItem(busy, ident_.ptr(), v) < 0) PyErr_Clear();
            Py_XDECREF(v);
        } else if (n && PyDict_DelItem(busy, ident_.ptr()) < 0) {
            PyErr_Clear();
        }
        PyErr_Clear();
        for (const char *m : {"notify_all", "release"}) {
            r = PyObject_CallMethod(cond, m, nullptr);
            if (!r) PyErr_Clear();
            Py_XDECREF(r);
        }
    }
    FirstImport(const FirstImport &) = delete;
    FirstImport &operator=(const FirstImport &) = delete;

private:
    detail::ImportGate gate_;
    nb::object ident_;
};

}  // namespace kvr
