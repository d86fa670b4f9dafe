// Statistics formulas over the values of one call: averages, modes,
// permutations, rank, average deviation, standard deviation and variance.
// Standard deviation, variance and the harmonic mean are the interpreter's
// `statistics` functions (exact rational arithmetic); the rest is computed
// here with the same floating-point steps the interpreter takes.
#include "statistics_values.hpp"

#include <algorithm>
#include <climits>

namespace sw2 {

void add_statistics_means(Formulas &f);

// The formulas' own pieces sit beside the shared statistics helpers.
namespace stats {
namespace {

enum class Conv { Float, FloatSkipping, AVariant };

// The values a `statistics` function receives: each argument converted
// (float, float leaving out refused values, or the A-variant counts 0 and 1
// as ints, flagged in `ints`).
std::vector<double> converted(nb::handle args, Conv conv, std::vector<char> &ints) {
    Py_ssize_t n = count(args);
    std::vector<double> v;
    v.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle a = arg(args, i);
        bool is_int = false;
        double d;
        if (conv == Conv::Float) {
            d = as_double(a);
        } else if (conv == Conv::FloatSkipping) {
            if (!try_double(a, d)) continue;
        } else {
            d = a_variant(a, is_int);
        }
        v.push_back(d);
        ints.push_back(is_int);
    }
    return v;
}

nb::object as_list(const std::vector<double> &v, const std::vector<char> &ints) {
    nb::object l = kvr::take(PyList_New(0));
    for (size_t i = 0; i < v.size(); ++i) {
        nb::object item = ints[i] ? nb::object(nb::int_((long)v[i])) : nb::object(nb::float_(v[i]));
        kvr::checked(PyList_Append(l.ptr(), item.ptr()));
    }
    return l;
}

// sum(values) / len(values), true division.
template <bool AVariant> nb::object average(nb::handle args) {
    Py_ssize_t n = count(args);
    std::vector<double> v;
    v.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        if constexpr (AVariant) {
            bool is_int;
            v.push_back(a_variant(arg(args, i), is_int));
        } else {
            v.push_back(as_double(arg(args, i)));
        }
    }
    if (n == 0) division_by_zero();
    return nb::float_(builtin_sum(v) / (double)n);
}

// Mean absolute deviation from the mean.
nb::object avedev(nb::handle args) {
    Py_ssize_t n = count(args);
    std::vector<double> v;
    v.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) v.push_back(as_double(arg(args, i)));
    if (n == 0) division_by_zero();
    double avg = builtin_sum(v) / (double)n;
    double num = 0.0;
    for (double x : v) num += std::fabs(x - avg);
    return nb::float_(num / (double)n);
}

// The most frequent value; among equally frequent ones the first met. Values
// are told apart by hashing and equality, so 1, 1.0 and True are one value.
nb::object mode(nb::handle args) {
    Py_ssize_t n = count(args);
    if (n == 0) {
        static kvr::Lazy error("statistics", "StatisticsError");
        kvr::raise_obj(error.get(), nb::str("no mode for empty data"));
    }
    nb::dict index;
    std::vector<PyObject *> keys;  // borrowed from `args`, alive for the call
    std::vector<Py_ssize_t> counts;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *v = arg(args, i).ptr();
        PyObject *at = PyDict_GetItemWithError(index.ptr(), v);
        if (at) {
            ++counts[(size_t)PyLong_AsSsize_t(at)];
            continue;
        }
        kvr::throw_if_error();
        nb::object pos = nb::int_((Py_ssize_t)keys.size());
        kvr::checked(PyDict_SetItem(index.ptr(), v, pos.ptr()));
        keys.push_back(v);
        counts.push_back(1);
    }
    size_t best = 0;
    for (size_t i = 1; i < keys.size(); ++i)
        if (counts[i] > counts[best]) best = i;
    return nb::borrow(keys[best]);
}

// The value at position `num` from the top: arr[-1 * num] of the sorted values.
template <bool Floats> nb::object rank(nb::handle args) {
    Py_ssize_t n = count(args);
    if (n == 0) kvr::raise(PyExc_IndexError, "tuple index out of range");
    nb::object pos = kvr::to_int(arg(args, 0));
    Py_ssize_t m = n - 1;
    int overflow = 0;
    long long p = PyLong_AsLongLongAndOverflow(pos.ptr(), &overflow);
    kvr::throw_if_error(p == -1);
    bool in_range = false;
    long long idx = 0;
    if (!overflow && p > -(1LL << 62) && p < (1LL << 62)) {
        idx = -p;
        if (idx < 0) idx += m;
        in_range = idx >= 0 && idx < m;
    }
    std::vector<double> values;
    if (Floats) {
        values.reserve((size_t)m);
        for (Py_ssize_t i = 1; i < n; ++i) values.push_back(as_double(arg(args, i)));
        bool nan = false;
        for (double d : values) nan = nan || std::isnan(d);
        if (in_range && !nan) {
            std::vector<double> sorted = values;
            std::stable_sort(sorted.begin(), sorted.end());
            return nb::float_(sorted[(size_t)idx]);
        }
    } else {
        std::vector<Py_ssize_t> order;
        if (in_range && sorted_positions(args, 1, n, order)) return nb::borrow(arg(args, order[(size_t)idx]));
    }
    nb::object arr = kvr::take(PyList_New(0));
    for (Py_ssize_t i = 1; i < n; ++i) {
        nb::object item = Floats ? nb::object(nb::float_(values[(size_t)(i - 1)])) : nb::borrow(arg(args, i));
        kvr::checked(PyList_Append(arr.ptr(), item.ptr()));
    }
    kvr::checked(PyList_Sort(arr.ptr()));
    nb::object ix = kvr::take(PyNumber_Multiply(nb::int_(-1).ptr(), pos.ptr()));
    return kvr::take(PyObject_GetItem(arr.ptr(), ix.ptr()));
}

// x! / (x - y)! with true division (the nearest double), truncated to an int.
nb::object permut(nb::handle x, nb::handle y) {
    long long xs = -1, ys = -1;
    if (PyLong_CheckExact(x.ptr()) && PyLong_CheckExact(y.ptr())) {
        int ox = 0, oy = 0;
        xs = PyLong_AsLongLongAndOverflow(x.ptr(), &ox);
        ys = PyLong_AsLongLongAndOverflow(y.ptr(), &oy);
        kvr::throw_if_error();
        if (ox || oy) xs = ys = -1;
    }
    if (xs >= 0 && xs <= 20 && ys >= 0 && ys <= xs) {
        // The quotient is a whole number below 2**64: rounding it to the
        // nearest double is what the division of the exact factorials gives.
        unsigned long long q = 1;
        for (long long i = xs - ys + 1; i <= xs; ++i) q *= (unsigned long long)i;
        return kvr::take(PyLong_FromDouble((double)q));
    }
    static kvr::Lazy factorial("math", "factorial");
    nb::object top = factorial(kvr::to_int(x));
    nb::object rest = kvr::take(PyNumber_Subtract(kvr::to_int(x).ptr(), kvr::to_int(y).ptr()));
    nb::object bottom = factorial(rest);
    nb::object q = kvr::take(PyNumber_TrueDivide(top.ptr(), bottom.ptr()));
    return kvr::to_int(q);
}

nb::object permutationa(nb::handle x, nb::handle y) {
    if (PyLong_CheckExact(x.ptr()) && PyLong_CheckExact(y.ptr())) {
        int ox = 0, oy = 0;
        long long b = PyLong_AsLongLongAndOverflow(x.ptr(), &ox), e = PyLong_AsLongLongAndOverflow(y.ptr(), &oy);
        kvr::throw_if_error();
        if (!ox && !oy && e >= 0 && e < 64) {
            long long r = 1;
            bool fits = true;
            for (long long i = 0; i < e && fits; ++i) fits = !__builtin_mul_overflow(r, b, &r);
            if (fits) return kvr::take(PyLong_FromLongLong(r));
        }
    }
    nb::object b = kvr::to_int(x);
    nb::object e = kvr::to_int(y);
    return kvr::take(PyNumber_Power(b.ptr(), e.ptr(), Py_None));
}

struct Spread {
    const char *name;
    const char *function;  // of the statistics module
    Conv conv;
    const char *params;
};

}  // namespace
}  // namespace stats

void add_statistics_means(Formulas &f) {
    using namespace stats;
    const char *num = "(*args: Union[int, float]) -> Union[int, float]";
    f.def("kvr_average", num, [](nb::handle a) { return average<false>(a); });
    f.def("kvr_averagea", "(*args)", [](nb::handle a) { return average<true>(a); });
    f.def("kvr_mode", "(*args: Union[int, float])", [](nb::handle a) { return mode(a); });
    f.def("kvr_mode_sngl", "(*args: Union[int, float])", [](nb::handle a) { return mode(a); });
    f.def("kvr_harmean", "(*args: Union[int, float])", [](nb::handle a) {
        nb::object r = exact_harmonic_mean(a);
        if (r.is_valid()) return r;
        static kvr::Lazy harmonic_mean("statistics", "harmonic_mean");
        return harmonic_mean(kvr::take(PySequence_List(a.ptr())));
    });
    f.def("kvr_permut", "(x: int, y: int) -> int", [](nb::handle x, nb::handle y) { return permut(x, y); });
    f.def("kvr_permutationa", "(x: int, y: int) -> int",
          [](nb::handle x, nb::handle y) { return permutationa(x, y); });

    // The first argument is a position (1 the largest), not a value to look up.
    f.def("kvr_rank", num, [](nb::handle a) { return rank<false>(a); });
    f.def("kvr_rank_eq", num, [](nb::handle a) { return rank<true>(a); });
    f.def("kvr_avedev", num, [](nb::handle a) { return avedev(a); });

    const char *num_bool = "(*args: Union[int, float, bool]) -> Union[int, float]";
    static const Spread spreads[] = {
        {"kvr_stdev", "stdev", Conv::Float, num},
        {"kvr_stdev_s", "stdev", Conv::FloatSkipping, num},
        {"kvr_stdeva", "stdev", Conv::AVariant, num_bool},
        {"kvr_stdevp", "pstdev", Conv::Float, num},
        {"kvr_stdev_p", "pstdev", Conv::AVariant, num_bool},
        {"kvr_stdevpa", "pstdev", Conv::AVariant, num_bool},
        {"kvr_var", "variance", Conv::Float, num},
        {"kvr_var_s", "variance", Conv::Float, num},
        {"kvr_vara", "variance", Conv::AVariant, num_bool},
        {"kvr_varp", "pvariance", Conv::Float, num},
        {"kvr_var_p", "pvariance", Conv::Float, num},
        {"kvr_varpa", "pvariance", Conv::AVariant, num_bool},
    };
    for (const Spread &s : spreads) {
        const Spread *sp = &s;
        f.def(s.name, s.params, [sp](nb::handle a) {
            std::vector<char> ints;
            std::vector<double> v = converted(a, sp->conv, ints);
            bool all_int = !v.empty();
            for (char i : ints) all_int = all_int && i;
            std::string fn = sp->function;
            bool sample = fn == "stdev" || fn == "variance", root = fn == "stdev" || fn == "pstdev";
            nb::object r = exact_spread(v, all_int, sample, root);
            if (r.is_valid()) return r;
            static kvr::Lazy statistics("statistics", nullptr);
            return statistics.attr(sp->function)(as_list(v, ints));
        });
    }
}

}  // namespace sw2
