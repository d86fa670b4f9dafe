// Rounding, truncation, integer quotient, sum of squares and product.
#include "math_common.hpp"

namespace sw2 {
namespace mth {

using H = nb::handle;
using O = nb::object;

nb::object reduce_columns(nb::handle engine, nb::handle row_count, nb::handle values, const char *op) {
    O pdx = get_pdx(engine);
    O m = M(values);
    nb::list new_col;
    Py_ssize_t n = PyTuple_GET_SIZE(values.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        O c = get_column(pdx, row_count, "float", PyTuple_GET_ITEM(values.ptr(), i));
        new_col.append(c);
    }
    O fn = m.attr(op);
    return fn(new_col, nb::arg("axis") = 0, nb::arg("dtype") = "float");
}

namespace {

// round(n / 2.0) * 2 for plain values; invalid where the interpreter decides.
O around_fast(PyObject *n) {
    double x;
    if (!real(n, x)) return O();
    double q = x / 2.0;
    if (!std::isfinite(q)) return O();
    double r = std::round(q);
    if (std::fabs(q - r) == 0.5) r = 2.0 * std::round(q / 2.0);
    if (std::fabs(r) >= 4e18) return O();
    return lng((long long)r * 2);
}

// int(math.trunc(stepper * n) / stepper) with stepper = 10.0 ** int(digits),
// for plain values; invalid where the interpreter decides.
O trunc_fast(PyObject *n, PyObject *digits) {
    long long dg;
    double x, stepper;
    if (!small_int(digits, dg) || !real(n, x)) return O();
    if (!float_pow(10.0, (double)dg, stepper) || stepper == 0.0) return O();
    double p = stepper * x;
    if (!std::isfinite(p)) return O();
    double q = std::trunc(p) / stepper;
    if (!std::isfinite(q)) return O();
    return kvr::take(PyLong_FromDouble(q));
}

// result = 0; result += a ** 2 for each value
O sumsq(PyObject *const *values, Py_ssize_t n) {
    Accumulator acc(false, 0);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *a = values[i];
        long long v;
        double r;
        if (small_int(a, v) && v <= 3037000499LL && v >= -3037000499LL) acc.put_int(v * v);
        else if (PyFloat_CheckExact(a) && float_pow(PyFloat_AS_DOUBLE(a), 2.0, r)) acc.put_float(r);
        else {
            O sq = square(a);
            acc.put_object(sq.ptr());
        }
    }
    return acc.value();
}

// result = 1; result *= a for each value
O product(PyObject *const *values, Py_ssize_t n) {
    Accumulator acc(true, 1);
    for (Py_ssize_t i = 0; i < n; ++i) acc.put(values[i]);
    return acc.value();
}

// round(x, digits) for 0 <= digits <= 22: x times 10 ** digits worked out
// exactly in 128-bit integers, rounded half to even, and divided back in one
// correctly rounded step, which is the value the interpreter's decimal
// rounding gives. False where the scaled value is too long for that.
bool round_digits(double x, long long digits, double &out) {
    static const double pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    if (!std::isfinite(x) || digits < 0 || digits > 22) return false;
    double ax = std::fabs(x);
    if (ax == 0.0) {
        out = x;
        return true;
    }
    int e;
    double fr = std::frexp(ax, &e);
    unsigned long long m = (unsigned long long)std::ldexp(fr, 53);
    e -= 53;  // ax == m * 2**e exactly
    unsigned __int128 p = m;
    for (long long i = 0; i < digits; ++i) p *= 5;
    int s = e + (int)digits;  // ax * 10**digits == p * 2**s
    if (s >= 0) {
        out = x;  // already a whole number at that scale
        return true;
    }
    int sh = -s;
    unsigned __int128 r;
    if (sh > 120) {
        r = 0;  // p < 2**105: below half of one unit
    } else {
        r = p >> sh;
        unsigned __int128 rest = p & ((((unsigned __int128)1) << sh) - 1);
        unsigned __int128 half = ((unsigned __int128)1) << (sh - 1);
        if (rest > half || (rest == half && (r & 1))) ++r;
    }
    if (r >= ((unsigned __int128)1 << 53)) return false;
    out = std::copysign((double)(unsigned long long)r / pow10[digits], x);
    return true;
}

// n // d with a float among plain operands, as the interpreter's float
// floor division computes it; false for a zero divisor.
bool float_floor_div(PyObject *a, PyObject *b, double &out) {
    if (!PyFloat_CheckExact(a) && !PyFloat_CheckExact(b)) return false;
    double vx, wx;
    if (!real(a, vx) || !real(b, wx) || wx == 0.0) return false;
    double mod = std::fmod(vx, wx);
    double div = (vx - mod) / wx;
    if (mod) {
        if ((wx < 0) != (mod < 0)) div -= 1.0;
    }
    if (div) {
        out = std::floor(div);
        if (div - out > 0.5) out += 1.0;
    } else {
        out = std::copysign(0.0, vx / wx);
    }
    return true;
}

}  // namespace

void add_math_round(Formulas &f) {

    row(f, "kvr_around", "(n: Union[int, float]) -> Union[int, float]", [](H n) -> O {
        O r = around_fast(n.ptr());
        if (r.is_valid()) return r;
        O q = kvr::take(PyNumber_TrueDivide(n.ptr(), P.float2));
        O rounded = call(P.round, {q.ptr()});
        return kvr::take(PyNumber_Multiply(rounded.ptr(), P.int2));
    });
    def_vec1(f, "kvr_around_fast", "around");

    row(f, "kvr_round", "(n: Union[int, float], d: int) -> Union[int, float]", [](H n, H d) -> O {
        long long dg;
        // An int rounded to zero or more digits is itself.
        if (PyLong_CheckExact(n.ptr()) && small_int(d.ptr(), dg) && dg >= 0) return nb::borrow(n);
        double r;
        if (PyFloat_CheckExact(n.ptr()) && small_int(d.ptr(), dg) && round_digits(PyFloat_AS_DOUBLE(n.ptr()), dg, r))
            return flt(r);
        return call(P.round, {n.ptr(), d.ptr()});
    });
    f.def("kvr_round_fast", "(engine, row_count, col, d)",
          [](H, H, H col, H d) -> O { return M(col).attr("round")(col, d); });

    row(f, "kvr_trunc", "(n: Union[int, float], digits: int = 0) -> int", [](H n, H digits) -> O {
        O r = trunc_fast(n.ptr(), digits.ptr());
        if (r.is_valid()) return r;
        O dg = kvr::to_int(digits);
        O stepper = kvr::take(PyNumber_Power(P.float10, dg.ptr(), Py_None));
        O p = kvr::take(PyNumber_Multiply(stepper.ptr(), n.ptr()));
        O t = call(P.trunc, {p.ptr()});
        O q = kvr::take(PyNumber_TrueDivide(t.ptr(), stepper.ptr()));
        return kvr::to_int(q);
    });
    f.def("kvr_trunc_fast", "(engine, row_count, col, digits: int = 0)", [](H, H, H col, H digits) -> O {
        O m = M(col);
        O dg = kvr::to_int(digits);
        O stepper = kvr::take(PyNumber_Power(P.float10, dg.ptr(), Py_None));
        O p = kvr::take(PyNumber_Multiply(stepper.ptr(), col.ptr()));
        O t = m.attr("trunc")(p);
        return kvr::take(PyNumber_TrueDivide(t.ptr(), stepper.ptr()));
    });

    row(f, "kvr_quotient", "(n: Union[int, float], d: Union[int, float]) -> Union[int, float]", [](H n, H d) -> O {
        long long q, m;
        if (int_divmod(n.ptr(), d.ptr(), q, m)) return lng(q);
        double r;
        if (float_floor_div(n.ptr(), d.ptr(), r)) return flt(r);
        return kvr::take(PyNumber_FloorDivide(n.ptr(), d.ptr()));
    });
    f.def("kvr_quotient_fast", "(engine, row_count, col, d)", [](H, H, H col, H d) -> O {
        O pair = M(col).attr("divmod")(col, d);
        return kvr::take(PySequence_GetItem(pair.ptr(), 0));
    });

    def_values<sumsq>(f, "kvr_sumsq");
    def_values<product>(f, "kvr_product");
    f.def("kvr_product_fast", "(engine, row_count, *col)",
          [](H engine, H row_count, H col) { return reduce_columns(engine, row_count, col, "prod"); });
}

}  // namespace mth
}  // namespace sw2
