// The interpreter operations' out-of-line code (see py.hpp).
#include "kvr/py.hpp"

#include <string>
#include <vector>

namespace kvr {

namespace detail {

// Takes over the new reference `r`. NULL must come with its error still pending, since the error's
// type decides between absent and thrown.
bool attr_found(PyObject *r) {
    if (r) {
        Py_DECREF(r);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    return false;
}

}  // namespace detail

inline namespace py {

std::string float_repr(double x) {
    // The flag makes a whole number read as a float: 1.0 gives "1.0", not "1".
    char *s = PyOS_double_to_string(x, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
    if (!s) throw nb::python_error();
    std::string out(s);
    PyMem_Free(s);
    return out;
}

nb::str fcat(std::initializer_list<nb::handle> parts) {
    nb::list pieces;
    for (nb::handle p : parts) {
        // Only an exact str skips formatting; a subclass may have its own __format__.
        nb::object s = PyUnicode_CheckExact(p.ptr()) ? nb::borrow(p)
                                                     : nb::steal(PyObject_Format(p.ptr(), nullptr));
        if (!s.is_valid()) throw nb::python_error();
        pieces.append(s);
    }
    nb::object joined = take(PyUnicode_Join(nb::str("").ptr(), pieces.ptr()));
    return nb::borrow<nb::str>(joined);
}

std::vector<nb::object> unpack(nb::handle value, size_t n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Only a type with no iteration support at all gets the reworded message; a TypeError
        // raised inside an __iter__ passes unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(value.ptr())->tp_iter == nullptr &&
            !PySequence_Check(value.ptr())) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value.ptr())->tp_name);
        }
        throw nb::python_error();
    }
    nb::object iter = nb::steal(it);
    std::vector<nb::object> items;
    items.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        PyObject *v = PyIter_Next(iter.ptr());
        if (!v) {
            // NULL is either the end or an error, and only the end is a shortage: n = 3 with two
            // items gives "expected 3, got 2".
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zu, got %zu)", n, i);
            throw nb::python_error();
        }
        items.push_back(nb::steal(v));
    }
    // Reading one item past n detects a surplus, so an endless iterator still stops after n + 1
    // items.
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zu)", n);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    return items;
}

}  // namespace py

}  // namespace kvr
