// Absolute value, trigonometry, integer parts, logarithms, modulo and power.
#include "math_common.hpp"

namespace sw2 {
namespace mth {

using H = nb::handle;
using O = nb::object;

namespace {

// The factor is worked out once, so a conversion is a single multiplication. Multiplying by 180
// and then dividing by pi would round twice and could differ in the last digit.
const double kRadToDeg = 180.0 / M_PI;
const double kDegToRad = M_PI / 180.0;

double to_degrees(double x) { return x * kRadToDeg; }
double to_radians(double x) { return x * kDegToRad; }

// std::log and its relatives are overloaded; these wrappers fix the double version, so that each
// can be passed to log_fast as a plain function.
double c_log(double x) { return std::log(x); }
double c_log2(double x) { return std::log2(x); }
double c_log10(double x) { return std::log10(x); }

// float(math.factorial(n)) for 0 <= n <= 170, made through the interpreter
// once.
PyObject *fact_table[171];

// The caller must keep v within 0 to 170, as the index is not checked here. 170! is about
// 7.26e306, the last factorial a double can hold. The table keeps its own reference and the caller
// gets another; if math.factorial raises, the slot stays null and is tried again next time.
nb::object fact_small(long long v) {
    if (!fact_table[v]) {
        nb::object exact = call(objs().factorial, {nb::int_(v).ptr()});
        fact_table[v] = kvr::take(PyNumber_Float(exact.ptr())).release().ptr();
    }
    return nb::borrow(fact_table[v]);
}

// Subclasses count too, so bools and numpy's float64 are real numbers here, while complex values
// are not.
bool real_number(PyObject *o) { return PyLong_Check(o) || PyFloat_Check(o); }

// The array step of the vectorised INT and INT2: a column becomes an array
// of the module unless it already is one.
nb::object as_array(nb::handle m, nb::handle col) {
    // An array of the module is passed on without a copy; anything else, a single number included,
    // goes through array().
    nb::object nd = m.attr("ndarray");
    if (kvr::is_instance(col, nd)) return nb::borrow(col);
    nb::object arr = m.attr("array");
    return arr(col);
}

// ABS and the trigonometric formulas, degrees included.
void add_trigonometry(Formulas &f) {
    row(f, "kvr_abs", "(n: Union[int, float]) -> Union[int, float]",
          [](H n) { return kvr::take(PyNumber_Absolute(n.ptr())); });
    def_vec1(f, "kvr_abs_fast", "absolute");

    row(f, "kvr_acos", "(n: Union[int, float]) -> Union[float, int]",
          [](H n) { return math1(P.acos, n, [](double x) { return std::acos(x); }); });
    def_vec1(f, "kvr_acos_fast", "arccos");

    row(f, "kvr_asin", "(n: Union[int, float]) -> Union[int, float]",
          [](H n) { return math1(P.asin, n, [](double x) { return std::asin(x); }); });
    def_vec1(f, "kvr_asin_fast", "arcsin");

    row(f, "kvr_atan", "(n: Union[int, float]) -> Union[int, float]",
          [](H n) { return math1(P.atan, n, [](double x) { return std::atan(x); }); });
    def_vec1(f, "kvr_atan_fast", "arctan");

    row(f, "kvr_cos", "(n: Union[int, float]) -> Union[int, float]",
          [](H n) { return math1(P.cos, n, [](double x) { return std::cos(x); }); });
    def_vec1(f, "kvr_cos_fast", "cos");

    // 1 / math.tan(n)
    row(f, "kvr_cot", "(n: Union[int, float]) -> Union[int, float]", [](H n) -> O {
        O t = math1(P.tan, n, [](double x) { return std::tan(x); });
        double d = PyFloat_AS_DOUBLE(t.ptr());
        // A tangent of exactly zero, as for n = 0, is left to the interpreter's division, which
        // raises ZeroDivisionError where C would give an infinity.
        if (d != 0.0) return flt(1.0 / d);
        return kvr::take(PyNumber_TrueDivide(P.int1, t.ptr()));
    });
    f.def("kvr_cot_fast", "(engine, row_count, col)", [](H, H, H col) -> O {
        O m = M(col);
        O t = m.attr("tan")(col);
        return kvr::take(PyNumber_TrueDivide(P.int1, t.ptr()));
    });

    // math.pi / 2 - math.atan(n)
    row(f, "kvr_acot", "(n: Union[int, float]) -> Union[int, float]", [](H n) -> O {
        O a = math1(P.atan, n, [](double x) { return std::atan(x); });
        // Subtracting from pi/2 keeps the result between 0 and pi and continuous through n = 0:
        // for -1 it is pi/2 + pi/4, about 2.356, where atan(1/n) would give -0.785.
        return flt(M_PI / 2.0 - PyFloat_AS_DOUBLE(a.ptr()));
    });
    f.def("kvr_acot_fast", "(engine, row_count, col)", [](H, H, H col) -> O {
        O m = M(col);
        O half = kvr::take(PyNumber_TrueDivide(O(m.attr("pi")).ptr(), P.int2));
        O a = m.attr("arctan")(col);
        return kvr::take(PyNumber_Subtract(half.ptr(), a.ptr()));
    });

    row(f, "kvr_degrees", "(n: Union[int, float]) -> Union[int, float]",
          [](H n) { return math1(P.degrees, n, to_degrees); });
    def_vec1(f, "kvr_degrees_fast", "degrees");

    row(f, "kvr_radians", "(n: Union[int, float]) -> Union[int, float]",
          [](H n) { return math1(P.radians, n, to_radians); });
    def_vec1(f, "kvr_radians_fast", "radians");
}

// Factorials, integer parts, logarithms, remainders and powers.
void add_integers_and_powers(Formulas &f) {
    // float(math.factorial(n))
    row(f, "kvr_fact", "(n: int) -> Union[int, float]", [](H n) -> O {
        long long v;
        // Negative numbers are left to math.factorial, which raises ValueError. From 171 on the
        // exact integer is still computed, but turning it into a float raises OverflowError.
        if (small_int(n.ptr(), v) && v >= 0 && v <= 170) return fact_small(v);
        O exact = call(P.factorial, {n.ptr()});
        return kvr::take(PyNumber_Float(exact.ptr()));
    });

    // int(n), shared by INT and INT2
    row(f, "kvr_int", "(n: Union[int, float]) -> int", [](H n) { return kvr::to_int(n); });
    f.def("kvr_int_fast", "(engine, row_count, col)", [](H, H, H col) -> O {
        O m = M(col);
        O arr = as_array(m, col);
        // For a float column trunc keeps the float type: -2.7 becomes -2.0, and NaN stays NaN.
        // INT2 below casts to integers instead, which is why it has to check for such values.
        return m.attr("trunc")(arr);
    });
    row(f, "kvr_int2", "(n: Union[int, float, str]) -> int", [](H n) { return kvr::to_int(n); });
    f.def("kvr_int2_fast", "(engine, row_count, col)", [](H, H, H col) -> O {
        O m = M(col);
        O arr = as_array(m, col);
        // The cast to float comes first so that a column of numerals held as text can be parsed:
        // "3.7" becomes 3.7, then 3.
        O floats = arr.attr("astype")(nb::handle((PyObject *)&PyFloat_Type));
        // NaN and the infinities have no integer: refuse them as int() does,
        // rather than let the cast invent one.
        O finite = m.attr("isfinite")(floats);
        // An empty column passes, since all() of nothing is true. When a column holds both NaN and
        // an infinity, the NaN error is the one raised.
        if (!kvr::truthy(finite.attr("all")())) {
            O nan = m.attr("isnan")(floats);
            if (kvr::truthy(nan.attr("any")())) kvr::raise(PyExc_ValueError, "cannot convert float NaN to integer");
            kvr::raise(PyExc_ValueError, "cannot convert float infinity to integer");
        }
        O cut = m.attr("trunc")(floats);
        return cut.attr("astype")(nb::handle((PyObject *)&PyLong_Type));
    });

    // math.log(n, b)
    row(f, "kvr_log", "(n: Union[int, float], b: Union[int, float] = 10) -> Union[int, float]", [](H n, H b) -> O {
        double num, den;
        // A quotient of natural logarithms, so it can miss a whole number: 1000 in base 10 is
        // 6.907755.../2.302585... = 2.9999999999999996. Base 1 has logarithm 0 and goes to
        // math.log, which raises ZeroDivisionError.
        if (log_fast(n.ptr(), c_log, num) && log_fast(b.ptr(), c_log, den) && den != 0.0) return flt(num / den);
        return call(P.log, {n.ptr(), b.ptr()});
    });
    f.def("kvr_log_fast", "(engine, row_count, col, b=10)", [](H, H, H col, H b) -> O {
        O m = M(col);
        // Unlike the row-wise form, numpy does not raise outside the domain by default: 0 gives
        // minus infinity and a negative number gives NaN, each with a warning.
        O num = m.attr("log")(col);
        O den = m.attr("log")(b);
        return kvr::take(PyNumber_TrueDivide(num.ptr(), den.ptr()));
    });

    row(f, "kvr_log2", "(n: Union[int, float]) -> Union[int, float]", [](H n) -> O {
        double r;
        if (log_fast(n.ptr(), c_log2, r)) return flt(r);
        return call(P.log2, {n.ptr()});
    });
    def_vec1(f, "kvr_log2_fast", "log2");

    row(f, "kvr_log10", "(n: Union[int, float]) -> Union[int, float]", [](H n) -> O {
        double r;
        if (log_fast(n.ptr(), c_log10, r)) return flt(r);
        return call(P.log10, {n.ptr()});
    });
    def_vec1(f, "kvr_log10_fast", "log10");

    // n % d
    row(f, "kvr_mod", "(n: Union[int, float], d: Union[int, float]) -> Union[int, float]", [](H n, H d) -> O {
        double r;
        long long q, m;
        // Both shortcuts have to agree with Python's remainder, whose sign follows the divisor: -7
        // % 3 is 2, where C's operator gives -1. What they decline goes to the interpreter, which
        // raises ZeroDivisionError for a zero divisor.
        if (float_arith(n.ptr(), d.ptr(), REM, r)) return flt(r);
        if (int_divmod(n.ptr(), d.ptr(), q, m)) return lng(m);
        return kvr::take(PyNumber_Remainder(n.ptr(), d.ptr()));
    });
    f.def("kvr_mod_fast", "(engine, row_count, col, d)",
          [](H, H, H col, H d) -> O { return M(col).attr("mod")(col, d); });

    // n ** p. A real base below zero with a fractional exponent has no real
    // power: that is a domain error, as for math.pow, never a complex value
    // in a column of numbers.
    row(f, "kvr_power", "(n: Union[int, float], p: Union[int, float]) -> Union[int, float]", [](H n, H p) -> O {
        // Only a pair with an exact float tries the double shortcut. Two ints go to the
        // interpreter, so 2 ** 100 stays an exact integer and 2 ** -1 gives 0.5.
        if (PyFloat_CheckExact(n.ptr()) || PyFloat_CheckExact(p.ptr())) {
            double x, y, r;
            if (real(n.ptr(), x) && real(p.ptr(), y) && float_pow(x, y, r)) return flt(r);
        }
        O r = kvr::take(PyNumber_Power(n.ptr(), p.ptr(), Py_None));
        // Python answers -8.0 ** (1/3), with the base negative, by a complex number near 1+1.732j.
        // Complex operands are let through with their complex result; only real ones are refused.
        if (PyComplex_Check(r.ptr()) && real_number(n.ptr()) && real_number(p.ptr())) {
            // Called for the exception it raises, its result being dropped; the raise after it
            // makes sure no complex value is returned if math.pow does succeed.
            call(P.pow, {n.ptr(), p.ptr()});
            kvr::raise(PyExc_ValueError, "math domain error");
        }
        return r;
    });
    // In numpy a negative float base with a fractional exponent gives NaN, not an error, while
    // integer arrays refuse negative integer exponents with a ValueError.
    f.def("kvr_power_fast", "(engine, row_count, col, p)",
          [](H, H, H col, H p) -> O { return M(col).attr("power")(col, p); });
}

}  // namespace

void add_math_basic(Formulas &f) {
    add_trigonometry(f);
    add_integers_and_powers(f);
}

}  // namespace mth
}  // namespace sw2
