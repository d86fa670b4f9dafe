/*
 * Supplies a scoped lock guard and a two-value unpacking that fails the way Python's own does. The
 * guard waits up to 3 seconds for its lock, raises TimeoutError if it does not get it, and
 * releases it on destruction.
 */
#include "common.hpp"

namespace skyberth {

kvr::Globals g;

void set_module(nb::handle module_dict) { g.set(module_dict); }

Held::Held(nb::handle lock) : lock_(nb::borrow(lock)) {
    nb::object ok = lock_.attr("acquire")(nb::arg("timeout") = 3);
    if (!kvr::truthy(ok)) {
        lock_ = nb::object();
        PyErr_SetNone(PyExc_TimeoutError);
        throw nb::python_error();
    }
}

Held::~Held() {
    if (lock_.is_valid()) kvr::call_quietly(lock_, "release");
}

void retired(const char *msg) { kvr::raise(PyExc_SystemError, msg); }

// Accepts any iterable, including a one-shot iterator, whose items are consumed.
std::pair<nb::object, nb::object> unpack2(nb::handle value) {
    nb::object items[2];
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        // "cannot unpack non-iterable X object", as a plain unpacking says.
        PyErr_Clear();
        kvr::raise(PyExc_TypeError, std::string("cannot unpack non-iterable ") + Py_TYPE(value.ptr())->tp_name +
                                        " object");
    }
    nb::object iter = nb::steal(it);
    for (int i = 0; i < 2; ++i) {
        PyObject *v = PyIter_Next(iter.ptr());
        if (!v) {
            // PyIter_Next gives NULL both at the end and on failure, so an error raised by the
            // iterator is passed on before the count is blamed.
            if (PyErr_Occurred()) throw nb::python_error();
            kvr::raise(PyExc_ValueError,
                       "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        items[i] = nb::steal(v);
    }
    // A third fetch detects surplus items: (a, b, c) fails here, while (a) already failed in the
    // loop with "got 1".
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        kvr::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return {items[0], items[1]};
}

}  // namespace skyberth
