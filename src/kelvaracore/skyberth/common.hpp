// Shared pieces of the node management module: the functions that add each
// class and small helpers. Module globals (the import table in module.cpp)
// are read with kvr::g at each call, so a name replaced in the module takes
// effect; the list, cache and pool locks are taken with kvr::TimedLock (3
// seconds, then a bare TimeoutError).
#pragma once

#include <kvr/kvr.hpp>

#include <string>
#include <utility>

namespace skyberth {

namespace nb = nanobind;

void add_node_manager(kvr::Module &m);
void add_key_pair_manager(kvr::Module &m);
void add_retired_node_manager(kvr::Module &m);
void add_k8s_node_manager(kvr::Module &m);
void add_cloud_manager(kvr::Module &m);

// SystemError with the given text.
[[noreturn]] inline void retired(const char *msg = "AWS AMIs are retired") { kvr::raise(PyExc_SystemError, msg); }

// `a, b = value` as the interpreter unpacks it (its own error texts).
inline std::pair<nb::object, nb::object> unpack2(nb::handle value) {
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
        // NULL without an error is the end of the values.
        PyObject *v = PyIter_Next(iter.ptr());
        if (!v) {
            kvr::throw_if_error();
            kvr::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(i) + ")");
        }
        items[i] = nb::steal(v);
    }
    PyObject *extra = PyIter_Next(iter.ptr());
    if (extra) {
        Py_DECREF(extra);
        kvr::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    }
    kvr::throw_if_error();
    return {items[0], items[1]};
}

}  // namespace skyberth
