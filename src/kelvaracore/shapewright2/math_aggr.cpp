// Aggregates over a variable number of values.
#include "math_common.hpp"

#include <algorithm>
#include <vector>

namespace sw2 {
namespace mth {

using H = nb::handle;
using O = nb::object;

namespace {

// numpy's float64 scalar type (a float subclass that compares and adds as
// floats do, with a float64 result): the values a frame's rows hand out.
// Found without importing: formulas run with built-ins that may lack the
// import hook, and no value is a float64 before numpy is loaded.
bool is_float64(PyObject *a) {
    if (PyFloat_CheckExact(a) || !PyFloat_Check(a)) return false;
    static kvr::Lazy float64(+[]() -> nb::object {
        PyObject *np = PyImport_GetModule(KVR_S("numpy").ptr());
        if (!np) {
            kvr::throw_if_error();
            return nb::object();  // not loaded: asked again at the next value
        }
        nb::object owned_np = kvr::take(np);
        return kvr::take(PyObject_GetAttrString(np, "float64"));
    });
    nb::handle t = float64.get();
    return t.is_valid() && Py_TYPE(a) == (PyTypeObject *)t.ptr();
}

// The sorted position of the median for values that are floats (plain or
// numpy's float64, no NaN), plain ints and bools: sorted() is stable, so
// among equal values the one given first comes first, as here. Ints are
// ordered exactly; next to a float, ints up to 2**53 in size, whose float
// form is exact, so the float order is the interpreter's order (larger ones
// go to the interpreter). The middle value, or the sum of the two middle
// values over 2, is the interpreter's own arithmetic on the given objects.
O median_fast(PyObject *const *args, Py_ssize_t n) {
    if (n == 0 || n > 4096) return O();
    constexpr long long kExact = 1LL << 53;
    // Few values (the usual case) live on the stack.
    constexpr Py_ssize_t kSmall = 16;
    double d_small[kSmall];
    long long l_small[kSmall];
    Py_ssize_t o_small[kSmall];
    std::vector<double> d_big;
    std::vector<long long> l_big;
    std::vector<Py_ssize_t> o_big;
    if (n > kSmall) {
        d_big.resize((size_t)n);
        l_big.resize((size_t)n);
        o_big.resize((size_t)n);
    }
    double *d = n > kSmall ? d_big.data() : d_small;
    long long *l = n > kSmall ? l_big.data() : l_small;
    Py_ssize_t *order = n > kSmall ? o_big.data() : o_small;
    bool any_float = false, any_big = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *a = args[i];
        if (PyFloat_CheckExact(a) || (PyFloat_Check(a) && is_float64(a))) {
            double x = PyFloat_AS_DOUBLE(a);
            if (std::isnan(x)) return O();
            d[i] = x;
            any_float = true;
        } else {
            long long v;
            if (!small_int(a, v)) return O();
            l[i] = v;
            d[i] = (double)v;
            if (v > kExact || v < -kExact) any_big = true;
        }
    }
    if (any_float && any_big) return O();
    for (Py_ssize_t i = 0; i < n; ++i) order[i] = i;
    if (any_float)
        std::stable_sort(order, order + n, [&](Py_ssize_t a, Py_ssize_t b) { return d[a] < d[b]; });
    else
        std::stable_sort(order, order + n, [&](Py_ssize_t a, Py_ssize_t b) { return l[a] < l[b]; });
    if (n % 2 == 1) return nb::borrow(args[order[n / 2]]);
    PyObject *lo = args[order[n / 2 - 1]];
    PyObject *hi = args[order[n / 2]];
    if (any_float) {
        // Next to a float both values are exact doubles, and the interpreter
        // (numpy, when either is a float64) adds them and halves the sum in
        // doubles, giving a float64 when either is one, else a float. A sum
        // that is not finite is left to them (numpy warns about it).
        double r = (d[order[n / 2 - 1]] + d[order[n / 2]]) / 2.0;
        if (std::isfinite(r)) {
            if (is_float64(lo) || is_float64(hi)) {
                PyTypeObject *t = Py_TYPE(is_float64(lo) ? lo : hi);
                nb::object f = kvr::take(t->tp_alloc(t, 0));  // a float subclass: a float object underneath
                ((PyFloatObject *)f.ptr())->ob_fval = r;
                return f;
            }
            if (PyFloat_CheckExact(lo) || PyFloat_CheckExact(hi)) return kvr::take(PyFloat_FromDouble(r));
        }
    }
    O sum = kvr::take(PyNumber_Add(lo, hi));
    return kvr::take(PyNumber_TrueDivide(sum.ptr(), objs().int2));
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
    return kvr::take(PyNumber_TrueDivide(top.ptr(), bottom.ptr()));
}

O median(PyObject *const *values, Py_ssize_t n) {
    O r = median_fast(values, n);
    if (r.is_valid()) return r;
    O arr = kvr::take(PyList_New(n));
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
