// The owned lookups' out-of-line code (see owned.hpp).
#include "kvr/owned.hpp"

namespace kvr {

nanobind::object find_hashable(nanobind::handle d, nanobind::handle key, bool &hashable) {
    PyObject *v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    hashable = true;
    // NULL without a pending error means the key is absent; borrowing it gives the invalid object
    // the caller tests for.
    if (v || !PyErr_Occurred()) return nanobind::borrow(v);
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nanobind::python_error();
    PyErr_Clear();
    hashable = false;
    return nanobind::object();
}

bool setdefault_hashable(nanobind::handle d, nanobind::handle key, nanobind::handle value) {
    // The result is the value just stored or one already there, which is kept; true covers both.
    if (PyDict_SetDefault(d.ptr(), key.ptr(), value.ptr())) return true;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nanobind::python_error();
    PyErr_Clear();
    return false;
}

}  // namespace kvr
