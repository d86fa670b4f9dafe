// Exact variance, standard deviation and harmonic mean of finite floats.
//
// The interpreter's `statistics` module computes these with exact rational
// arithmetic and rounds once at the end (the square root of a standard
// deviation is correctly rounded too). Every finite float is an integer
// times a power of two, so the same exact values come out of integer sums on
// a common power of two; the final rounding is the interpreter's own
// correctly rounded integer division. The results are therefore the very
// floats the module returns, for a fraction of the work. Anything else (NaN,
// infinities, too few values, other interpreter versions, whose module
// computes differently) is left to the module.
#include "statistics_values.hpp"

#include <climits>

namespace sw2::stats {

namespace {

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
constexpr bool kExact = true;
#else
constexpr bool kExact = false;
#endif

nb::object big(long long v) { return kvr::take(PyLong_FromLongLong(v)); }

nb::object shl(nb::handle a, long long bits) {
    if (bits == 0) return nb::borrow(a);
    nb::object b = big(bits);
    return kvr::take(PyNumber_Lshift(a.ptr(), b.ptr()));
}

// v // 2
long long cal_floor_half(long long v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }

// x = m * 2**e with m an odd integer (or x == 0).
void split(double x, long long &m, int &e) {
    int ex;
    double frac = std::frexp(x, &ex);
    m = (long long)std::ldexp(frac, 53);
    e = ex - 53;
    while (m != 0 && (m & 1) == 0) {
        m >>= 1;
        ++e;
    }
}

// Sum of the values as S * 2**emin (S an exact integer).
struct ExactSum {
    nb::object s1, s2;  // sum of N, sum of N*N, where value = N * 2**emin
    int emin = 0;
};

ExactSum exact_sums(const std::vector<double> &v, bool squares) {
    std::vector<long long> m(v.size());
    std::vector<int> e(v.size());
    int emin = INT_MAX;
    for (size_t i = 0; i < v.size(); ++i) {
        split(v[i], m[i], e[i]);
        if (m[i] != 0 && e[i] < emin) emin = e[i];
    }
    if (emin == INT_MAX) emin = 0;
    ExactSum r;
    r.emin = emin;
    r.s1 = big(0);
    r.s2 = big(0);
    for (size_t i = 0; i < v.size(); ++i) {
        if (m[i] == 0) continue;
        nb::object n = shl(big(m[i]), (long long)e[i] - emin);
        r.s1 = r.s1 + n;
        if (squares) r.s2 = r.s2 + n * n;
    }
    return r;
}

// a / b rounded once, as the interpreter divides integers.
nb::object true_divide(nb::handle a, nb::handle b) { return kvr::take(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

// isqrt(n // m) rounded to odd: the low bit records an inexact root.
nb::object sqrt_rto(nb::handle n, nb::handle m) {
    static kvr::Lazy isqrt("math", "isqrt");
    nb::object a = isqrt(n.floor_div(m));
    nb::object back = a * a * m;
    bool ne = kvr::checked(PyObject_RichCompareBool(back.ptr(), n.ptr(), Py_NE));
    return ne ? nb::object(a | nb::int_(1)) : a;
}

// The square root of n / m as a float, correctly rounded (109 bits of root,
// rounded to odd, then one rounding to the float).
nb::object sqrt_of_frac(nb::handle n, nb::handle m) {
    long long q = cal_floor_half(kvr::cpython::bit_length(n) - kvr::cpython::bit_length(m) - 109);
    if (q >= 0) {
        nb::object root = shl(sqrt_rto(n, shl(m, 2 * q)), q);
        return true_divide(root, big(1));
    }
    nb::object root = sqrt_rto(shl(n, -2 * q), m);
    return true_divide(root, shl(big(1), -q));
}

}  // namespace

nb::object exact_spread(const std::vector<double> &v, bool all_int, bool sample, bool root) {
    if (!kExact) return nb::object();
    size_t n = v.size();
    if (n < (sample ? 2u : 1u) || n > (1u << 20)) return nb::object();
    for (double d : v)
        if (!std::isfinite(d)) return nb::object();
    ExactSum s = exact_sums(v, true);
    // sum of squared deviations = (n*S2 - S1**2) / n * 2**(2*emin); divided by
    // n - 1 (sample) or n (population).
    nb::object count = big((long long)n);
    nb::object num = count * s.s2 - s.s1 * s.s1;
    nb::object den = big((long long)n * (long long)(sample ? n - 1 : n));
    long long scale = 2LL * s.emin;
    if (scale >= 0) num = shl(num, scale);
    else den = shl(den, -scale);
    if (root) return sqrt_of_frac(num, den);
    if (all_int) {  // all counts were ints: a whole variance stays an int
        nb::object rem = kvr::take(PyNumber_Remainder(num.ptr(), den.ptr()));
        if (!kvr::truthy(rem)) return num.floor_div(den);
    }
    return true_divide(num, den);
}

nb::object exact_harmonic_mean(nb::handle args) {
    if (!kExact) return nb::object();
    Py_ssize_t n = count(args);
    if (n < 2) return nb::object();
    std::vector<double> recip;
    recip.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *x = arg(args, i).ptr();
        double d;
        if (PyFloat_CheckExact(x)) {
            d = PyFloat_AS_DOUBLE(x);
        } else if (PyLong_CheckExact(x)) {
            int overflow = 0;
            long long l = PyLong_AsLongLongAndOverflow(x, &overflow);
            kvr::throw_if_error(l == -1);
            if (overflow || l > (1LL << 53) || l < -(1LL << 53)) return nb::object();
            d = (double)l;
        } else {
            return nb::object();
        }
        if (!std::isfinite(d)) return nb::object();
        // In order: a negative value is refused, a zero makes the mean 0.
        if (d < 0) {
            static kvr::Lazy error("statistics", "StatisticsError");
            kvr::raise_obj(error.get(), nb::str("harmonic mean does not support negative values"));
        }
        if (d == 0) return big(0);
        double r = 1.0 / d;
        if (!std::isfinite(r)) return nb::object();
        recip.push_back(r);
    }
    ExactSum s = exact_sums(recip, false);
    nb::object num = big((long long)n), den = s.s1;
    if (s.emin <= 0) num = shl(num, -(long long)s.emin);
    else den = shl(den, s.emin);
    return true_divide(num, den);
}

}  // namespace sw2::stats
