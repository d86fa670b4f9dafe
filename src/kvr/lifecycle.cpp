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

nb::handle InterpreterWide::get() {
    if (obj_) return obj_;
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed; NULL: none
    nb::str key(key_);
    nb::object kept;
    if (state) kept = found(PyDict_GetItemWithError(state, key.ptr()));
    if (!kept.is_valid()) {
        nb::object made = make_();
        if (!state) kept = made;
        else if (PyObject *stored = PyDict_SetDefault(state, key.ptr(), made.ptr())) kept = nb::borrow(stored);
        else throw_pending();
        if (kept.is(made) && first_) first_(kept);
    }
    if (!obj_) obj_ = kept.release().ptr();  // kept for the life of the interpreter
    return obj_;
}

namespace detail {
void *of_layout(nb::handle kept, const char *key, const char *layout) {
    if (PyCapsule_IsValid(kept.ptr(), layout)) return checked(PyCapsule_GetPointer(kept.ptr(), layout));
    // Another toolkit's object under the same key: reading it as this
    // module's layout would corrupt memory.
    const char *other = PyCapsule_CheckExact(kept.ptr()) ? PyCapsule_GetName(kept.ptr()) : nullptr;
    nb::object found = other ? nb::object(nb::str(other))
                             : nb::object(py::fcat({nb::str("a "), nb::str(Py_TYPE(kept.ptr())->tp_name)}));
    raise_obj(PyExc_RuntimeError,
              py::fcat({nb::str("The interpreter's "), nb::str(key), nb::str(" was made by a module of another layout ("),
                        found, nb::str("), not this module's ("), nb::str(layout),
                        nb::str("): the package's modules were built from different toolkits and cannot share it; "
                                "build all of them together")}));
}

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
    static InterpreterWide gate(
        "kvr.first_import_gate.1",
        []() -> nb::object { return nb::make_tuple(nb::module_::import_("threading").attr("Condition")(), nb::dict()); },
        [](nb::handle kept) {
            ImportGate g{PyTuple_GET_ITEM(kept.ptr(), 0), PyTuple_GET_ITEM(kept.ptr(), 1)};
            before_fork(function("_imports_before_fork", "()", [g]() { imports_before_fork(g); }));
            after_fork_in_child(function("_imports_after_fork", "()", [g]() { imports_in_child(g); }));
        });
    nb::handle kept = gate.get();
    return ImportGate{PyTuple_GET_ITEM(kept.ptr(), 0), PyTuple_GET_ITEM(kept.ptr(), 1)};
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
// module through the interpreter's state dict (InterpreterWide): the first
// module that registers an object makes the registry and registers its one
// fork function; every other module adds to it.
namespace detail {
nb::handle fork_reset_locks() {
    static InterpreterWide locks(
        "kvr.fork_reset_locks.1", +[]() -> nb::object { return import_attr("weakref", "WeakSet")(); },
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
    static InterpreterWide caches(
        "kvr.emptied_in_child.1", +[]() -> nb::object { return nb::list(); },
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
    static InterpreterWide handlers(
        "kvr.reopened_in_child.1", +[]() -> nb::object { return import_attr("weakref", "WeakSet")(); },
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
