// Number bases and random numbers.
#include "math_common.hpp"

namespace sw2 {
namespace mth {

using H = nb::handle;
using O = nb::object;

namespace {

// The digits of v in base 2 or 16 (upper case), with a leading "-" for a
// negative number: bin()/hex() without their prefix.
O digits(long long v, int base) {
    // Filled from the end backwards, since remainders come out lowest digit first. The longest
    // result is 64 binary digits and a sign, 65 characters, so it fits.
    char buf[72];
    char *end = buf + sizeof buf, *p = end;
    // Negating in unsigned arithmetic also works for the smallest long long, whose magnitude has
    // no positive long long.
    unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    // The body runs once even for 0, which gives "0". For -10 in base 2 the remainders are 0, 1,
    // 0, 1, and the text ends as "-1010".
    do {
        unsigned d = (unsigned)(u % (unsigned)base);
        *--p = (char)(d < 10 ? '0' + d : 'A' + d - 10);
        u /= (unsigned)base;
    } while (u);
    if (v < 0) *--p = '-';
    return kvr::take(PyUnicode_FromStringAndSize(p, end - p));
}

// int(number) when it is a plain value whose integer fits a long long.
bool int_fast(PyObject *number, long long &v) {
    if (small_int(number, v)) return true;
    if (PyFloat_CheckExact(number)) {
        double x = PyFloat_AS_DOUBLE(number);
        // The bound stays under 2**63, about 9.223e18, so the cast is defined; -3.7 becomes -3.
        // NaN, infinities and larger floats return false, and kvr_base then uses kvr::to_int.
        if (std::isfinite(x) && std::fabs(x) < 9.2e18) {
            v = (long long)std::trunc(x);
            return true;
        }
    }
    return false;
}

// radix == value, with the interpreter's comparison for anything unusual.
bool radix_is(PyObject *radix, long long value, PyObject *as_int) {
    long long r;
    if (PyLong_CheckExact(radix) && small_int(radix, r)) return r == value;
    // Compares by value, so a radix of 2.0 is accepted as 2.
    return kvr::checked(PyObject_RichCompareBool(radix, as_int, Py_EQ)) == 1;
}

O uniform(H a, H b) {
    O fn = kvr::take(PyObject_GetAttr(P.random, P.uniform));
    return call(fn.ptr(), {a.ptr(), b.ptr()});
}

}  // namespace

void add_math_bases(Formulas &f) {

    row(f, "kvr_base", "(number: int, radix: int, min_length=None) -> str", [](H number, H radix, H min_length) -> O {
        if (!min_length.is_none()) kvr::raise(PyExc_NotImplementedError, "min_length is not supported");
        int base = 0;
        if (radix_is(radix.ptr(), 2, P.int2)) base = 2;
        else if (radix_is(radix.ptr(), 16, P.int16)) base = 16;
        else kvr::raise(PyExc_NotImplementedError, "Only binary and hex (2 and 16) radix is supported");
        long long v;
        if (int_fast(number.ptr(), v)) return digits(v, base);
        O i = kvr::to_int(number);
        // A minus sign comes before the prefix, as in -0xff, so the prefix is searched for, not
        // cut off the front. Hex digits hold no x and binary ones no b, so nothing else can match.
        O text = kvr::take(PyNumber_ToBase(i.ptr(), base));
        if (base == 2) return kvr::take(PyUnicode_Replace(text.ptr(), P.bin_prefix, P.empty, -1));
        O bare = kvr::take(PyUnicode_Replace(text.ptr(), P.hex_prefix, P.empty, -1));
        return bare.attr("upper")();
    });

    // int(t, radix)
    row(f, "kvr_decimal", "(t: str, radix: int) -> int", [](H t, H radix) -> O {
        long long r;
        // These are the bases int() accepts; 0 reads the base from the text, so "0x1F" gives 31.
        // Any other radix, such as 1, goes to int() itself, which raises its own ValueError.
        if (PyUnicode_CheckExact(t.ptr()) && PyLong_CheckExact(radix.ptr()) && small_int(radix.ptr(), r) &&
            (r == 0 || (r >= 2 && r <= 36)))
            return kvr::take(PyLong_FromUnicodeObject(t.ptr(), (int)r));
        return kvr::take(PyObject_CallFunctionObjArgs((PyObject *)&PyLong_Type, t.ptr(), radix.ptr(), nullptr));
    });

    row(f, "kvr_rand", "() -> Union[int, float]", []() { return uniform(P.int0, P.int1); });

    // The draw is not rounded: bounds 1 and 10 can give 4.27.
    row(f, "kvr_randbetween", "(bottom: Union[float, int], top: Union[float, int]) -> Union[int, float]",
          [](H bottom, H top) { return uniform(bottom, top); });
}

}  // namespace mth
}  // namespace sw2
