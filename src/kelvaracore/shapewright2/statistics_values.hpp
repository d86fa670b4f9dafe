// Conversions shared by the statistics formulas: each formula combines the
// values of one row's call (its positional arguments), never a column.
#pragma once

#include "formulas.hpp"

#include <cmath>
#include <vector>

namespace sw2::stats {

// float(v) as a C double (errors of the conversion propagate).
inline double as_double(nb::handle v) {
    PyObject *o = v.ptr();
    if (PyFloat_CheckExact(o)) return PyFloat_AS_DOUBLE(o);
    if (PyLong_CheckExact(o)) {
        double d = PyLong_AsDouble(o);
        kvr::throw_if_error(d == -1.0);
        return d;
    }
    nb::object f = kvr::take(PyNumber_Float(o));
    return PyFloat_AS_DOUBLE(f.ptr());
}

// The value as an exact double when it is a float, or an int the double holds
// exactly (|i| <= 2**53): then comparing doubles orders the values as the
// interpreter does. Booleans and other types answer false.
inline bool exact_double(PyObject *o, double &out) {
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    long long l = PyLong_AsLongLongAndOverflow(o, &overflow);
    kvr::throw_if_error(l == -1);
    if (overflow || l > (1LL << 53) || l < -(1LL << 53)) return false;
    out = (double)l;
    return true;
}

// float(v) that reports failure instead of raising: an error of the
// Exception family is dropped, anything else (KeyboardInterrupt) propagates.
inline bool try_double(nb::handle v, double &out) {
    PyObject *o = v.ptr();
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    PyObject *f = PyNumber_Float(o);
    if (!f) {
        kvr::discard_exception();
        return false;
    }
    out = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return true;
}

// Whether float(v) is bound to fail: its type offers no float conversion at
// all (None, lists, dates, ...). Saves raising and dropping the error.
inline bool float_refused(PyObject *o) {
    PyTypeObject *tp = Py_TYPE(o);
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || PyFloat_Check(o)) return false;
    PyNumberMethods *nm = tp->tp_as_number;
    if (nm && (nm->nb_float || nm->nb_index)) return false;
    // Anything offering the buffer interface may still be read as text.
    return tp->tp_as_buffer == nullptr || tp->tp_as_buffer->bf_getbuffer == nullptr;
}

// One value under the A-variant rule: the objects True and False count 1 and
// 0, any other value its float(), or 0 when that conversion fails. `is_int`
// tells whether the count is a whole-number stand-in (the int 0 or 1) rather
// than a float.
inline double a_variant(nb::handle v, bool &is_int) {
    is_int = false;
    if (v.ptr() == Py_True) { is_int = true; return 1.0; }
    if (v.ptr() == Py_False) { is_int = true; return 0.0; }
    double d;
    if (!float_refused(v.ptr()) && try_double(v, d)) return d;
    is_int = true;
    return 0.0;
}

inline nb::handle arg(nb::handle args, Py_ssize_t i) { return PyTuple_GET_ITEM(args.ptr(), i); }
inline Py_ssize_t count(nb::handle args) { return PyTuple_GET_SIZE(args.ptr()); }

// args[-1], or the interpreter's "tuple index out of range".
inline nb::handle last_arg(nb::handle args) {
    Py_ssize_t n = count(args);
    if (n == 0) kvr::raise(PyExc_IndexError, "tuple index out of range");
    return arg(args, n - 1);
}

// sum(values) of floats as the built-in adds them, left to right from 0.
// Before 3.12 that is plain addition; later versions compensate, so ask them.
inline double builtin_sum(const std::vector<double> &v) {
#if PY_VERSION_HEX >= 0x030C0000
    nb::list l;
    for (double d : v) l.append(nb::float_(d));
    static kvr::Lazy sum("builtins", "sum");
    nb::object s = sum(l);
    return as_double(s);
#else
    double s = 0.0;
    for (double d : v) s += d;
    return s;
#endif
}

// The `statistics` module's variance (or standard deviation with `root`) of
// `v`, sample or population, computed exactly here; an invalid object when
// the case is the module's to handle. `all_int`: every value was an int, so
// a whole variance is returned as an int, as the module does.
nb::object exact_spread(const std::vector<double> &v, bool all_int, bool sample, bool root);
// statistics.harmonic_mean of the arguments, or an invalid object when the
// case is the module's to handle.
nb::object exact_harmonic_mean(nb::handle args);

// The positions of args[from:to] in ascending order as list.sort() would
// leave them (a stable sort), when every value is an exact double without NaN;
// false otherwise (the caller sorts with the interpreter).
bool sorted_positions(nb::handle args, Py_ssize_t from, Py_ssize_t to, std::vector<Py_ssize_t> &order);

[[noreturn]] inline void division_by_zero() { kvr::raise(PyExc_ZeroDivisionError, "division by zero"); }

}  // namespace sw2::stats
