// Small interpreter-level helpers shared by the steps sources. Text work
// goes through the interpreter's own str methods, so Unicode behaviour
// (case mapping, line boundaries, white space) is exactly Python's.
#pragma once
#include <kvr/kvr.hpp>

#include <string>

namespace steps {

inline nb::str S(const char *s) { return nb::str(s); }
inline nb::str S(const std::string &s) { return nb::str(s.c_str(), s.size()); }

inline bool truthy(nb::handle h) {
    int r = PyObject_IsTrue(h.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

inline bool eq(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

inline bool contains(nb::handle container, nb::handle item) {
    int r = PySequence_Contains(container.ptr(), item.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

inline Py_ssize_t length(nb::handle h) {
    Py_ssize_t n = PyObject_Length(h.ptr());
    if (n < 0) throw nb::python_error();
    return n;
}

inline nb::object slice(nb::handle seq, Py_ssize_t start, Py_ssize_t stop) {
    nb::object r = nb::steal(PySequence_GetSlice(seq.ptr(), start, stop));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}

inline bool has(nb::handle obj, const char *name) { return nb::hasattr(obj, name); }

inline bool is_instance(nb::handle obj, nb::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Concatenate interpreter texts (a + b), failing as Python would for non-texts.
inline nb::object cat(nb::handle a, nb::handle b) {
    nb::object r = nb::steal(PyNumber_Add(a.ptr(), b.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}

// Text form of a value as str() gives it.
inline nb::object to_str(nb::handle h) {
    nb::object r = nb::steal(PyObject_Str(h.ptr()));
    if (!r.is_valid()) throw nb::python_error();
    return r;
}

// The kinds and keys, fetched from the module when a call needs them.
inline nb::object member(nb::handle module, const char *enum_name, const char *name) {
    return module.attr(enum_name).attr(name);
}

}  // namespace steps
