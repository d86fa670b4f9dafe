// Rounding to a significance, exponentials, logarithm and powers.
#include "math_common.hpp"

#include <string>

namespace sw2 {
namespace mth {

using H = nb::handle;
using O = nb::object;

namespace {

// Decimal(str(n)).quantize(Decimal(str(significance))) rounded toward one
// side, as a float. The work happens in a copy of the thread's decimal
// context (its precision and traps apply) with that rounding, so the
// thread's own context keeps its rounding mode and flags.
O round_to_significance_fast(H n, H significance, bool up);

O round_to_significance(H n, H significance, PyObject *rounding) {
    // Both refusals come before the fast path, which does not test the range itself. 0 and 1 are
    // accepted, and a NaN significance fails both comparisons and goes on to the decimal module.
    if (kvr::checked(PyObject_RichCompareBool(significance.ptr(), P.int1, Py_GT))) kvr::raise(PyExc_NotImplementedError, "significance > 1 not supported");
    if (kvr::checked(PyObject_RichCompareBool(significance.ptr(), P.int0, Py_LT))) kvr::raise(PyExc_NotImplementedError, "significance < 0 not supported");
    O fast = round_to_significance_fast(n, significance, rounding == P.ROUND_CEILING);
    if (fast.is_valid()) return fast;
    O current = call(P.getcontext, {});
    O ctx = current.attr("copy")();
    kvr::checked(PyObject_SetAttr(ctx.ptr(), P.rounding, rounding));
    // Going through the text makes 0.1 exactly one tenth, not the long binary expansion a direct
    // conversion from float would give.
    O ns = kvr::take(PyObject_Str(n.ptr()));
    O value = call(P.Decimal, {ns.ptr(), ctx.ptr()});
    O ss = kvr::take(PyObject_Str(significance.ptr()));
    O exp = call(P.Decimal, {ss.ptr(), ctx.ptr()});
    O quantize = value.attr("quantize");
    O q = quantize(exp, nb::arg("context") = ctx);
    return kvr::take(PyNumber_Float(q.ptr()));
}

// math.log(n, math.e) divides two natural logarithms; this is the second, so kvr_ln repeats that
// division.
const double kLogE = std::log(M_E);

// The decimal form of a plain finite number as Decimal(str(x)) holds it:
// sign, coefficient digits (no leading zeros) and exponent.
struct DecimalText {
    bool neg = false;
    std::string digits;
    // The value is digits times ten to this power: 2.5 is "25" with -1, 1.5e+16 is "15" with 15.
    long exp = 0;
};

// Splits the printed form at the point and the 'e'. Bools are refused because their text is a
// word, and NaN, infinities, subclasses and ints beyond a long long are refused too.
bool decimal_text(PyObject *o, DecimalText &d) {
    std::string text;
    if (PyFloat_CheckExact(o)) {
        double x = PyFloat_AS_DOUBLE(o);
        if (!std::isfinite(x)) return false;
        text = kvr::float_repr(x);
    } else if (PyLong_CheckExact(o)) {
        long long v;
        if (!small_int(o, v)) return false;
        text = std::to_string(v);
    } else {
        return false;
    }
    size_t i = 0;
    if (text[i] == '-') {
        d.neg = true;
        ++i;
    }
    long after_point = 0;
    bool point = false;
    for (; i < text.size() && text[i] != 'e'; ++i) {
        if (text[i] == '.') {
            point = true;
            continue;
        }
        d.digits += text[i];
        if (point) ++after_point;
    }
    long e = i < text.size() ? std::stol(text.substr(i + 1)) : 0;
    d.exp = e - after_point;
    // 0.05 arrives here as "005" with exponent -2 and leaves as "5". A zero keeps one digit, and
    // its sign stays in neg, so -0.0 is not lost.
    size_t first = d.digits.find_first_not_of('0');
    d.digits = first == std::string::npos ? "0" : d.digits.substr(first);
    return true;
}

long context_long(nb::handle ctx, nb::handle name) {
    O v = ctx.attr(name);
    // -1 is both a possible value and the error mark, so a pending error is looked for only then.
    long r = PyLong_AsLong(v.ptr());
    kvr::throw_if_error(r == -1);
    return r;
}

bool trapped(nb::handle traps, nb::handle signal) {
    O on = kvr::take(PyObject_GetItem(traps.ptr(), signal.ptr()));
    return kvr::truthy(on);
}

// CEILING/FLOOR for plain numbers with a plain significance, worked on the
// decimal digits as quantize does. Invalid whenever the decimal module could
// signal anything (precision, exponent limits, traps on rounding) or the
// operands are not plain: the decimal module decides then.
O round_to_significance_fast(H n, H significance, bool up) {
    DecimalText v, s;
    if (!decimal_text(n.ptr(), v) || !decimal_text(significance.ptr(), s)) return O();
    O ctx = call(objs().getcontext, {});
    long prec = context_long(ctx, KVR_S("prec")), emin = context_long(ctx, KVR_S("Emin")),
         emax = context_long(ctx, KVR_S("Emax"));
    // Only the exponent of the significance counts, as in quantize: 0.5 and 0.1 both mean one
    // decimal, so 2.34 rounds up to 2.4 with either. With the exponent above Emin no result can be
    // subnormal.
    long e = s.exp;
    if (e <= emin || e > emax) return O();
    std::string kept;
    // Nothing is cut off here: quantize would only append zeros, so the value stays and is
    // returned as a float. 7 at 0.01 becomes 7.00, three digits, which must still fit the
    // precision.
    if (v.exp >= e) {
        size_t len = v.digits == "0" ? 1 : v.digits.size() + (size_t)(v.exp - e);
        if ((long)len > prec || (long)len - 1 + e > emax) return O();
        return flt(PyFloat_CheckExact(n.ptr()) ? PyFloat_AS_DOUBLE(n.ptr()) : (double)PyLong_AsLongLong(n.ptr()));
    }
    // Rounded is signalled even when the digits cut off are all zeros, so both traps are tested
    // before looking at them.
    O traps = ctx.attr(KVR_S("traps"));
    if (trapped(traps, objs().Rounded) || trapped(traps, objs().Inexact)) return O();
    size_t drop = (size_t)(e - v.exp);
    std::string rest;
    // All digits fall below the last kept place: 0.004 at 0.01 keeps "0" with rest "4", giving
    // 0.01 upward and 0.0 downward.
    if (drop >= v.digits.size()) {
        kept = "0";
        rest = v.digits;
    } else {
        kept = v.digits.substr(0, v.digits.size() - drop);
        rest = v.digits.substr(v.digits.size() - drop);
    }
    bool inexact = rest.find_first_not_of('0') != std::string::npos;
    // The digits hold the magnitude, so cutting them rounds toward zero. One unit is added only
    // when the wanted side lies away from zero: at 0.1, -2.34 becomes -2.4 by floor but -2.3 by
    // ceiling.
    if (inexact && (up ? !v.neg : v.neg)) {
        // Carries through trailing nines: 9.99 at 0.1 keeps "99", which turns to "00" and then
        // "100", that is 10.0.
        int i = (int)kept.size() - 1;
        while (i >= 0 && kept[(size_t)i] == '9') kept[(size_t)i--] = '0';
        if (i >= 0) kept[(size_t)i]++;
        else kept.insert(kept.begin(), '1');
    }
    size_t first = kept.find_first_not_of('0');
    kept = first == std::string::npos ? "0" : kept.substr(first);
    // Tested after the carry, which can add a digit: "99" fits a precision of 2, "100" does not.
    if ((long)kept.size() > prec || (long)kept.size() - 1 + e > emax) return O();
    // The sign is written even before a zero, so -0.004 rounded up at 0.01 gives -0.0, as the
    // decimal module does.
    std::string text = (v.neg ? "-" : "") + kept + "e" + std::to_string(e);
    double r = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
    kvr::throw_if_error(r == -1.0);
    return flt(r);
}

}  // namespace

void add_math_exp(Formulas &f) {

    row(f, "kvr_ceiling", "(n: Union[int, float], significance: Union[float, int]) -> Union[int, float]",
          [](H n, H significance) { return round_to_significance(n, significance, P.ROUND_CEILING); });
    row(f, "kvr_floor", "(n: Union[int, float], significance: Union[float, int]) -> Union[int, float]",
          [](H n, H significance) { return round_to_significance(n, significance, P.ROUND_FLOOR); });

    // Gives an int, unlike kvr_ceiling, which gives a float. Infinities and NaN reach math.ceil,
    // which raises.
    row(f, "kvr_ceiling2", "(n: Union[int, float]) -> int", [](H n) -> O {
        O r = ceil_floor_fast(n.ptr(), true);
        return r.is_valid() ? r : call(P.ceil, {n.ptr()});
    });
    def_vec1(f, "kvr_ceiling2_fast", "ceil");

    row(f, "kvr_floor2", "(n: Union[int, float]) -> Union[int, float]", [](H n) -> O {
        O r = ceil_floor_fast(n.ptr(), false);
        return r.is_valid() ? r : call(P.floor, {n.ptr()});
    });
    def_vec1(f, "kvr_floor2_fast", "floor");

    row(f, "kvr_exp", "(n: Union[int, float]) -> Union[int, float]",
          [](H n) { return math1(P.exp, n, [](double x) { return std::exp(x); }); });
    def_vec1(f, "kvr_exp_fast", "exp");

    // math.log(n, math.e)
    row(f, "kvr_ln", "(n: Union[int, float]) -> Union[int, float]", [](H n) -> O {
        double num;
        // Zero and negatives go to math.log for its error; ints beyond a long long go there
        // because it can take their logarithm without a double.
        if (log_fast(n.ptr(), [](double x) { return std::log(x); }, num)) return flt(num / kLogE);
        return call(P.log, {n.ptr(), P.math_e});
    });
    def_vec1(f, "kvr_ln_fast", "log");

    // n < 0: abs(n) ** cube_root * -1; else n ** cube_root
    row(f, "kvr_cbrt", "(n: Union[int, float]) -> Union[int, float]", [](H n) -> O {
        const double cube_root = 1.0 / 3.0;
        double x, r;
        if (real(n.ptr(), x)) {
            // The root is taken of the magnitude, since a negative base with a fractional exponent
            // gives a complex number: -8 becomes 8, then 2.0, then -2.0. As a power with a rounded
            // exponent, it gives 3.9999999999999996 for 64, not 4.
            if (x < 0) {
                if (float_pow(std::fabs(x), cube_root, r)) return flt(-r);
            } else if (float_pow(x, cube_root, r)) {
                return flt(r);
            }
        }
        // Infinities, big ints and other types repeat the same split by sign with the
        // interpreter's operators.
        if (kvr::checked(PyObject_RichCompareBool(n.ptr(), P.int0, Py_LT))) {
            O a = kvr::take(PyNumber_Absolute(n.ptr()));
            O p = kvr::take(PyNumber_Power(a.ptr(), P.cube_root, Py_None));
            return kvr::take(PyNumber_Multiply(p.ptr(), P.intm1));
        }
        return kvr::take(PyNumber_Power(n.ptr(), P.cube_root, Py_None));
    });
    def_vec1(f, "kvr_cbrt_fast", "cbrt");

    row(f, "kvr_square", "(n: Union[int, float]) -> Union[int, float]", [](H n) { return square(n); });
    def_vec1(f, "kvr_square_fast", "square");

    // n * -1
    row(f, "kvr_negative", "(n: Union[int, float]) -> Union[int, float]", [](H n) -> O {
        // Volatile so that the product is computed at run time and not replaced by a sign flip;
        // the two can differ in the sign bit of a NaN.
        static volatile double minus_one = -1.0;
        if (PyFloat_CheckExact(n.ptr())) return flt(PyFloat_AS_DOUBLE(n.ptr()) * minus_one);
        long long v;
        // LLONG_MIN has no positive counterpart in a long long, so the interpreter multiplies it
        // as a big int.
        if (small_int(n.ptr(), v) && v != LLONG_MIN) return lng(-v);
        return kvr::take(PyNumber_Multiply(n.ptr(), P.intm1));
    });
    def_vec1(f, "kvr_negative_fast", "negative");
}

}  // namespace mth
}  // namespace sw2
