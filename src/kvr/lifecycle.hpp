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
//   its next record (each of the three is one registry for the process,
//   shared by every module, with one fork function); `after_fork_in_child(fn)`
//   runs fn() for anything else.
// At the interpreter's exit:
// - `at_interpreter_exit(fn)` runs fn() while the interpreter still runs
//   (the atexit functions), before daemon threads are stopped;
// - a daemon thread that is inside native code stops where it stands when
//   the exit ends it (threads.hpp: kvr::NativeCall, kvr::Unlocked);
// - once the interpreter is finalized, a process where such threads are left
//   ends there, running none of the native libraries' destructors over their
//   half-done work (threads.hpp).
// Objects made once live here too, since what a fork does to them is part of
// what they are: kvr::Lazy, kept for the process (one per module where a
// module's code keeps it; one for the process where the toolkit's library
// does: every module links the one library, so its statics are the process's).
#pragma once

#include "function.hpp"
#include "py.hpp"
#include "threads.hpp"

#include <string>

namespace kvr {

namespace detail {
inline nb::object os_module() { return nb::module_::import_("os"); }

// os.register_at_fork(<when>=fn); nothing where the platform has no fork.
void register_at_fork(const char *when, nb::handle fn);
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
// A first import in flight. The thread importing a module holds the
// module's import lock, and sys.modules holds the module half made; a child
// forked meanwhile waits for that lock for ever at its first use of the
// module. So a fork waits until the imports other threads have in flight
// through FirstImport are done, for at most kFirstImportWaitSec in all: an
// import that waits for the forking thread (a module lock it holds) would
// never end, and a fork must not stall the process that forks. After that
// the fork goes ahead as it would have without the package.
// Every module of the process marks its imports on one gate, the toolkit
// library's, so a fork waits once, not once per module.
inline constexpr double kFirstImportWaitSec = 1.0;

namespace detail {
struct ImportGate {
    PyObject *cond = nullptr;  // threading.Condition guarding busy
    PyObject *busy = nullptr;  // {thread ident: imports in flight}
};

inline nb::object thread_ident() { return nb::module_::import_("threading").attr("get_ident")(); }

// Before a fork: wait (the GIL given up) until no other thread has an
// import in flight, kFirstImportWaitSec at most.
void imports_before_fork(ImportGate g);

// In the child only the forking thread is left (its own imports go on).
void imports_in_child(ImportGate g);

// The process's gate: made at the first ask, its fork functions registered
// once.
ImportGate import_gate();
}  // namespace detail

// The calling thread imports a module for the first time for the scope
// (a lazy name bound, a kvr::Lazy made): a fork waits until it is done.
//     { kvr::FirstImport importing; v = import(...); }
class FirstImport {
public:
    FirstImport();
    // Lets no error out and leaves the one in flight (the import's) as it is.
    ~FirstImport();
    FirstImport(const FirstImport &) = delete;
    FirstImport &operator=(const FirstImport &) = delete;

private:
    detail::ImportGate gate_;
    nb::object ident_;
};


// ---------------------------------------------------------------------------
// Imports, and objects made once. A reference kept here is kept for the life
// of the process (never released at exit, when the interpreter may already be
// gone).

// A module by its name, as the import statement gives it. Its first import
// in the process (the name not yet in sys.modules) is marked for a fork to
// wait for (FirstImport).
nb::object import(const char *module);

inline nb::object import_attr(const char *module, const char *attr) { return import(module).attr(attr); }

// The one way a module keeps an object made once: an imported module or
// attribute, a constant it makes, a process-wide lock or registry. Kept
// `static` inside the function that uses it, made on the first read (marked
// for a fork to wait for, FirstImport), kept by this module for the life of
// the process (a fork's child has it as the parent had it: a registry that
// must change there registers that with its maker). No guarded static
// initialiser runs interpreter code, which could give the GIL up to a thread
// then waiting on the guard: two threads making it at once both make it, and
// the one stored first is the one every reader gets. A maker may give an
// invalid object (what it looks for is not there yet): nothing is kept, and
// the next read asks again. `first(obj)` runs once, for the object stored
// (a registry registers its fork function there, once for the process).
//     static kvr::Lazy dumps("json", "dumps");           // json.dumps
//     static kvr::Lazy os("os", nullptr);                // the module
//     static kvr::Lazy turns(+[]() { return kvr::new_lock(); });
//     static kvr::Lazy locks(make_registry, register_its_fork_function);
class Lazy {
public:
    using Maker = nb::object (*)();
    using First = void (*)(nb::handle);
    explicit Lazy(Maker make, First first = nullptr) : make_(make), first_(first) {}
    Lazy(const char *module, const char *attr) : module_(module), attr_(attr) {}
    nb::handle get() {
        if (!obj_) {
            FirstImport importing;  // a fork waits for it
            nb::object o = make_ ? make_() : (attr_ ? import_attr(module_, attr_) : import(module_));
            if (!obj_ && o.is_valid()) {  // another thread's, stored meanwhile, stays
                obj_ = o.release().ptr();
                if (first_) first_(obj_);
            }
        }
        return obj_;
    }
    nb::handle operator*() { return get(); }
    template <typename... A> nb::object operator()(A &&...a) { return get()(std::forward<A>(a)...); }
    nb::object attr(const char *name) { return get().attr(name); }
    Lazy(const Lazy &) = delete;
    Lazy &operator=(const Lazy &) = delete;

private:
    Maker make_ = nullptr;
    First first_ = nullptr;
    const char *module_ = nullptr;
    const char *attr_ = nullptr;
    PyObject *obj_ = nullptr;
};

#if defined(KVR_TOOLKIT_LIBRARY)
namespace detail {
// The toolkit library's one native T for the process (the gateway's watchdog
// and resolver, the file locks' turn): made with `new T()` at the first ask
// (GIL held) and never freed (it lives as long as the process); in the child
// of each fork t.after_fork_in_child() puts it back to its first state (the
// function T::fork_function, registered once). Only the library's own code
// reaches it (a module's would make its own T): each T has one function in
// the library that gives it.
//     Watchdog &watchdog() { return made_once<Watchdog>(); }
template <typename T> T &made_once() {
    static Lazy kept(
        +[]() -> nb::object { return nb::capsule(new T()); },
        +[](nb::handle made) {
            T *t = static_cast<T *>(checked(PyCapsule_GetPointer(made.ptr(), nullptr)));
            after_fork_in_child(function(T::fork_function, "()", [t]() { t->after_fork_in_child(); }));
        });
    static T *found = nullptr;  // the process's one T, found once
    if (!found) found = static_cast<T *>(checked(PyCapsule_GetPointer(kept.get().ptr(), nullptr)));
    return *found;
}
}  // namespace detail
#endif

// ---------------------------------------------------------------------------
// Locks. The child gets every lock as it was: one another thread held stays
// held for good there, and every TimedLock on it times out.
namespace detail {
// The locks of the process the child gets back unlocked (weakly held: a lock
// goes with its owner), and the reset that does it, registered with the
// first of them.
nb::handle fork_reset_locks();
}  // namespace detail

// `lock` (a threading Lock or RLock), unlocked again in the child of each
// fork, in place: every holder of the object sees it free there.
nb::object reset_after_fork(nb::object lock);

// New locks, unlocked in the child of a fork (reset_after_fork).
inline nb::object new_lock() { return reset_after_fork(nb::module_::import_("threading").attr("Lock")()); }
inline nb::object new_rlock() { return reset_after_fork(nb::module_::import_("threading").attr("RLock")()); }

// ---------------------------------------------------------------------------
// Caches: a dict or list of the process (a token cache, the parent's task
// list) that the child starts without, emptied in place so that every holder
// of the object sees it empty. Held for the life of the process.
nb::object emptied_in_child(nb::object cache);

// ---------------------------------------------------------------------------
// Log files. A thread writing a record when the process forks holds the
// file object's own buffer lock (logging resets its handler locks in the
// child, not the stream's): the child's copy of the stream would wait for it
// for ever at its first record. In the child the handler's stream is set
// aside untouched (kept, never flushed or closed: what it holds is the
// parent's to write) and the handler opens its file again at its next
// record, as a FileHandler does after close(). `handler` is a
// logging.FileHandler (or a kind of it) appending to its file; weakly held.
nb::object reopened_in_child(nb::object handler);

}  // namespace kvr
