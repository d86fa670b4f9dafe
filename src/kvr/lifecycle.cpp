// The out-of-line code of the process's life around the modules (see lifecycle.hpp).
#include "kvr/lifecycle.hpp"

namespace kvr {

namespace detail {
void register_at_fork(const char *when, nb::handle fn) {
    nb::object os = os_module();
    if (!py::has_attr(os, "register_at_fork")) return;
    nb::dict kw;
    kw[when] = fn;
    os.attr("register_at_fork")(**kw);
}
}  // namespace detail

namespace detail {
void imports_before_fork(ImportGate g) {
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

void imports_in_child(ImportGate g) {
    nb::handle(g.cond).attr("_at_fork_reinit")();  // another thread may have held it
    nb::handle busy(g.busy);
    nb::object me = thread_ident();
    for (nb::handle ident : new_list(busy))
        if (!eq(ident, me)) checked(PyDict_DelItem(busy.ptr(), ident.ptr()));
}

ImportGate import_gate() {
    // Kept by hand: a kvr::Lazy marks its making on this gate. Two threads
    // making it at once keep the one stored first, whose fork functions
    // alone are registered.
    static PyObject *kept = nullptr;  // the process's gate, kept for its life
    if (!kept) {
        nb::object made = nb::make_tuple(nb::module_::import_("threading").attr("Condition")(), nb::dict());
        if (!kept) {
            kept = made.release().ptr();
            ImportGate g{PyTuple_GET_ITEM(kept, 0), PyTuple_GET_ITEM(kept, 1)};
            before_fork(function("_imports_before_fork", "()", [g]() { imports_before_fork(g); }));
            after_fork_in_child(function("_imports_after_fork", "()", [g]() { imports_in_child(g); }));
        }
    }
    return ImportGate{PyTuple_GET_ITEM(kept, 0), PyTuple_GET_ITEM(kept, 1)};
}
}  // namespace detail

FirstImport::FirstImport() {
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

FirstImport::~FirstImport() {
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

nb::object import(const char *module) {
    PyObject *loaded = PyImport_GetModule(nb::str(module).ptr());  // new reference
    if (loaded) {
        Py_DECREF(loaded);
        return nb::module_::import_(module);  // waits, as the statement does, for one another thread still makes
    }
    if (PyErr_Occurred()) throw nb::python_error();
    FirstImport importing;
    return nb::module_::import_(module);
}

// The three registries below are one for the process, shared by every
// module (statics of the toolkit's library): the first object registered
// makes the registry, which registers its one fork function.
namespace detail {
nb::handle fork_reset_locks() {
    static Lazy locks(
        +[]() -> nb::object { return import_attr("weakref", "WeakSet")(); },
        +[](nb::handle made) {
            nb::object set = nb::borrow(made);
            after_fork_in_child(function("_locks_after_fork", "()", [set]() {
                // One lock that cannot be reset (a replacement without the
                // method) leaves the others to be reset all the same.
                for (nb::handle lock : new_list(set)) {
                    try {
                        lock.attr("_at_fork_reinit")();
                    } catch (nb::python_error &) {
                    }
                }
            }));
        });
    return locks.get();
}
}  // namespace detail

nb::object reset_after_fork(nb::object lock) {
    try {
        detail::fork_reset_locks().attr("add")(lock);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError)) throw;  // a stand-in that cannot be weakly referenced is not kept
    }
    return lock;
}

nb::object emptied_in_child(nb::object cache) {
    static Lazy caches(
        +[]() -> nb::object { return nb::list(); },
        +[](nb::handle made) {
            nb::object list = nb::borrow(made);
            after_fork_in_child(function("_caches_after_fork", "()", [list]() {
                for (nb::handle c : new_list(list)) c.attr("clear")();
            }));
        });
    caches.get().attr("append")(cache);
    return cache;
}

nb::object reopened_in_child(nb::object handler) {
    static Lazy handlers(
        +[]() -> nb::object { return import_attr("weakref", "WeakSet")(); },
        +[](nb::handle made) {
            nb::object set = nb::borrow(made);
            nb::list set_aside;  // the streams taken from the handlers: outlive every handler
            after_fork_in_child(function("_log_files_after_fork", "()", [set, set_aside]() mutable {
                for (nb::handle h : new_list(set)) {
                    nb::object stream = h.attr("stream");
                    if (stream.is_none()) continue;
                    set_aside.append(stream);
                    h.attr("stream") = nb::none();
                }
            }));
        });
    handlers.get().attr("add")(handler);
    return handler;
}

}  // namespace kvr
