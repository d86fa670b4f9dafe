// What the local file classes share: the toolkit, the interpreter operations
// and small number helpers. Module globals (the import table in module.cpp)
// are read with kvr::g at each use, so a caller that rebinds one (a test
// replacing `pd`, say) is seen.
#pragma once

#include <kvr/kvr.hpp>

#include <cstdint>
#include <string>

namespace homeshelf {

using namespace kvr::py;

// Python numbers as the interpreter computes them.
// a / b
inline nb::object true_div(nb::handle a, nb::handle b) { return kvr::take(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
// int(x)
// a > b
inline bool greater(nb::handle a, nb::handle b) {
    return truthy(kvr::take(PyObject_RichCompare(a.ptr(), b.ptr(), Py_GT)));
}

// An integer argument (TypeError otherwise).
inline int64_t as_i64(nb::handle x) {
    if (!PyLong_Check(x.ptr()))
        kvr::raise(PyExc_TypeError, std::string("an integer is required, got ") + Py_TYPE(x.ptr())->tp_name);
    long long v = PyLong_AsLongLong(x.ptr());
    kvr::throw_if_error(v == -1);
    return (int64_t)v;
}

// float(x)
inline double as_double(nb::handle x) {
    double v = PyFloat_AsDouble(x.ptr());
    kvr::throw_if_error(v == -1.0);
    return v;
}

}  // namespace homeshelf
