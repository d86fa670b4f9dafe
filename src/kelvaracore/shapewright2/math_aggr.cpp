// Aggregates over a variable number of values.
#include "math_common.hpp"

#include <algorithm>
#include <vector>

namespace sw2 {
namespace mth {

using H = nb::handle;
using O = nb::object;

namespace {

// The sorted position of the median for values that are all plain floats
// (no NaN) or all plain ints: sorted() is stable, so among equal values the
// one given first comes first, as here.
O median_fast(PyObject *const *args, Py_ssize_t n) {
    if (n == 0 || n > 4096) return O();
    std::vector<double> d;
    std::vector<long long> l;
    bool floats = PyFloat_CheckExact(args[0]);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *a = args[i];
        if (floats) {
            if (!PyFloat_CheckExact(a) || std::isnan(PyFloat_AS_DOUBLE(a))) return O();
            d.push_back(PyFloat_AS_DOUBLE(a));
        } else {
            long long v;
            if (!small_int(a, v)) return O();
            l.push_back(v);
        }
    }
    std::vector<Py_ssize_t> order((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) order[(size_t)i] = i;
    if (floats)
        std::stable_sort(order.begin(), order.end(), [&](Py_ssize_t a, Py_ssize_t b) { return d[(size_t)a] < d[(size_t)b]; });
    else
        std::stable_sort(order.begin(), order.end(), [&](Py_ssize_t a, Py_ssize_t b) { return l[(size_t)a] < l[(size_t)b]; });
    if (n % 2 == 1) return nb::borrow(args[order[(size_t)(n / 2)]]);
    PyObject *lo = args[order[(size_t)(n / 2 - 1)]];
    PyObject *hi = args[order[(size_t)(n / 2)]];
    O sum = own(PyNumber_Add(lo, hi));
    return own(PyNumber_TrueDivide(sum.ptr(), objs().int2));
}

// result (+= or *=) each value, a NaN (math.isnan) counting as `neutral`.
O nan_reduce(PyObject *const *values, Py_ssize_t n, bool multiply) {
    long long neutral = multiply ? 1 : 0;
    Accumulator acc(multiply, neutral);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *a = values[i];
        long long v;
        if (PyFloat_CheckExact(a)) {
            double x = PyFloat_AS_DOUBLE(a);
            if (std::isnan(x)) acc.put_int(neutral);
            else acc.put_float(x);
        } else if (small_int(a, v)) {
            acc.put_int(v);
        } else {
            O nan = call(P.isnan, {a});
            if (nan.ptr() == Py_True) acc.put_int(neutral);
            else acc.put(a);
        }
    }
    return acc.value();
}

O nansum(PyObject *const *values, Py_ssize_t n) { return nan_reduce(values, n, false); }
O nanprod(PyObject *const *values, Py_ssize_t n) { return nan_reduce(values, n, true); }

O sum(PyObject *const *values, Py_ssize_t n) {
    Accumulator acc(false, 0);
    for (Py_ssize_t i = 0; i < n; ++i) acc.put(values[i]);
    return acc.value();
}

// factorial(sum of the values) / product of their factorials
O multinomial(PyObject *const *values, Py_ssize_t n) {
    Accumulator sums(false, 0), fact_mult(true, 1);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *a = values[i];
        sums.put(a);
        O fa = call(P.factorial, {a});
        fact_mult.put(fa.ptr());
    }
    O total = sums.value();
    O top = call(P.factorial, {total.ptr()});
    O bottom = fact_mult.value();
    return own(PyNumber_TrueDivide(top.ptr(), bottom.ptr()));
}

O median(PyObject *const *values, Py_ssize_t n) {
    O r = median_fast(values, n);
    if (r.is_valid()) return r;
    O arr = own(PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(arr.ptr(), i, Py_NewRef(values[i]));
    return call(objs().median, {arr.ptr()});
}

}  // namespace

void add_math_aggr(Formulas &f) {

    def_values<multinomial>(f, "kvr_multinomial");
    def_values<median>(f, "kvr_median");
    def_values<sum>(f, "kvr_sum");
    f.def("kvr_sum_fast", "(engine, row_count, *col)",
          [](H engine, H row_count, H col) { return reduce_columns(engine, row_count, col, "sum"); });

    def_values<nansum>(f, "kvr_nansum");
    f.def("kvr_nansum_fast", "(engine, row_count, *col)",
          [](H engine, H row_count, H col) { return reduce_columns(engine, row_count, col, "nansum"); });

    def_values<nanprod>(f, "kvr_nanprod");
    f.def("kvr_nanprod_fast", "(engine, row_count, *col)",
          [](H engine, H row_count, H col) { return reduce_columns(engine, row_count, col, "nanprod"); });
}

}  // namespace mth
}  // namespace sw2
