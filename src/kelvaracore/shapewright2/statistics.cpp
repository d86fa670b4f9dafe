// Statistics formulas over the values of one call: extremes, k-th values,
// percentiles and quartiles. (Averages, modes, permutations, rank and the
// spread measures are in statistics_means.cpp.)
#include "statistics_values.hpp"

#include <algorithm>

namespace sw2 {

void add_statistics_means(Formulas &f);

namespace stats {

bool sorted_positions(nb::handle args, Py_ssize_t from, Py_ssize_t to, std::vector<Py_ssize_t> &order) {
    std::vector<double> v;
    v.reserve((size_t)(to - from));
    for (Py_ssize_t i = from; i < to; ++i) {
        double d;
        if (!exact_double(arg(args, i).ptr(), d) || std::isnan(d)) return false;
        v.push_back(d);
    }
    order.resize(v.size());
    for (size_t i = 0; i < v.size(); ++i) order[i] = (Py_ssize_t)i;
    std::stable_sort(order.begin(), order.end(), [&](Py_ssize_t a, Py_ssize_t b) { return v[a] < v[b]; });
    for (auto &o : order) o += from;
    return true;
}

namespace {

// MAX / MIN (and MAXA / MINA on A-variant values): the first value, replaced
// by each later one that is strictly greater (smaller); a leading NaN stays.
template <bool Greater, bool AVariant> nb::object extreme(nb::handle args) {
    Py_ssize_t n = count(args);
    if (n == 0) return nb::none();
    double best = 0.0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        double d;
        if constexpr (AVariant) {
            bool is_int;
            d = a_variant(arg(args, i), is_int);
        } else {
            d = as_double(arg(args, i));
        }
        if (i == 0 || (Greater ? d > best : d < best)) best = d;
    }
    return nb::float_(best);
}

// LARGE / SMALL: the values unconverted, sorted with the interpreter's
// ordering; k (the last argument) counts from the top or the bottom.
nb::object kth(nb::handle args, bool largest) {
    nb::handle k = last_arg(args);
    Py_ssize_t n = count(args) - 1;
    nb::object size = nb::int_(n);
    if (kvr::checked(PyObject_RichCompareBool(k.ptr(), nb::int_(0).ptr(), Py_LE)) ||
        kvr::checked(PyObject_RichCompareBool(k.ptr(), size.ptr(), Py_GT)))
        kvr::raise(PyExc_ValueError,
                   std::string(largest ? "Wrong Kth largest: " : "Wrong Kth smallest: ") + kvr::text(k));
    std::vector<Py_ssize_t> order;
    if (PyLong_CheckExact(k.ptr()) && sorted_positions(args, 0, n, order)) {
        long long kk = PyLong_AsLongLong(k.ptr());  // 1 <= k <= n here
        kvr::throw_if_error(kk == -1);
        return nb::borrow(arg(args, order[(size_t)(largest ? n - kk : kk - 1)]));
    }
    nb::object values = kvr::take(PyTuple_GetSlice(args.ptr(), 0, n));
    nb::object arr = kvr::take(PySequence_List(values.ptr()));
    kvr::checked(PyList_Sort(arr.ptr()));
    nb::object pos = kvr::take(largest ? PyNumber_Subtract(size.ptr(), k.ptr()) : PyNumber_Subtract(k.ptr(), nb::int_(1).ptr()));
    return kvr::take(PyObject_GetItem(arr.ptr(), pos.ptr()));
}

// The values (every argument but the last) as floats.
std::vector<double> values_before_last(nb::handle args) {
    Py_ssize_t n = count(args) - 1;
    std::vector<double> v;
    v.reserve((size_t)n);
    for (Py_ssize_t i = 0; i < n; ++i) v.push_back(as_double(arg(args, i)));
    return v;
}

nb::object np_float64(double d) {
    static kvr::Lazy float64("numpy", "float64");
    return float64(d);
}

// numpy's linear quantile of `v` at fraction `q`, computed here with the very
// operations numpy performs (index (n-1)*q, neighbours, its two-sided lerp),
// so the result is the same double. Returns false where numpy's own handling
// matters (no values, NaN or infinite values or fraction, negative zero,
// an overflowing step): the caller then asks numpy.
bool linear_quantile(std::vector<double> &v, double q, double &out) {
    size_t n = v.size();
    if (n == 0 || !std::isfinite(q)) return false;
    for (double d : v)
        if (!std::isfinite(d) || (d == 0.0 && std::signbit(d))) return false;
    std::sort(v.begin(), v.end());
    double virt = (double)(n - 1) * q;
    double prev;
    size_t lo, hi;
    if (virt >= (double)(n - 1)) {
        prev = -1.0;  // numpy marks "past the end" as index -1, and gamma follows it
        lo = hi = n - 1;
    } else {
        prev = std::floor(virt);
        lo = (size_t)prev;
        hi = lo + 1;
    }
    double gamma = virt - prev;
    double a = v[lo], b = v[hi];
    double diff = b - a;
    double r;
    if (gamma >= 0.5) {
        double step = diff * (1.0 - gamma);
        r = b - step;
        if (!std::isfinite(step)) return false;
    } else {
        double step = diff * gamma;
        r = a + step;
        if (!std::isfinite(step)) return false;
    }
    if (!std::isfinite(diff) || !std::isfinite(r)) return false;
    out = r;
    return true;
}

nb::object values_list(const std::vector<double> &v) {
    nb::list l;
    for (double d : v) l.append(nb::float_(d));
    return l;
}

nb::object percentile(nb::handle args) {
    double k = as_double(last_arg(args));
    if (k < 0 || k > 1) {
        nb::object kf = nb::float_(k);
        kvr::raise(PyExc_ValueError, "Wrong % argument " + kvr::text(kf));
    }
    std::vector<double> v = values_before_last(args);
    double pct = k * 100;
    std::vector<double> work = v;
    double r;
    if (linear_quantile(work, pct / 100, r)) return np_float64(r);
    static kvr::Lazy np_percentile("numpy", "percentile");
    return np_percentile(values_list(v), nb::float_(pct));
}

nb::object quartile(nb::handle args) {
    double quart = as_double(last_arg(args));
    double frac;
    if (quart == 0) frac = 0.0;
    else if (quart == 1) frac = 0.25;
    else if (quart == 2) frac = 0.5;
    else if (quart == 3) frac = 0.75;
    else if (quart == 4) frac = 1.0;
    else {
        nb::object qf = nb::float_(quart);
        kvr::raise(PyExc_ValueError, "Wrong quart argument, requires 0,1,2,3,4. Got " + kvr::text(qf));
    }
    std::vector<double> v = values_before_last(args);
    std::vector<double> work = v;
    double r;
    if (linear_quantile(work, frac, r)) return np_float64(r);
    static kvr::Lazy np_quantile("numpy", "quantile");
    return np_quantile(values_list(v), nb::float_(frac));
}

}  // namespace
}  // namespace stats

void add_statistics(Formulas &f) {
    using namespace stats;
    const char *num = "(*args: Union[int, float]) -> Union[int, float]";
    f.def("kvr_max", num, [](nb::handle a) { return extreme<true, false>(a); });
    f.def("kvr_maxa", "(*args)", [](nb::handle a) { return extreme<true, true>(a); });
    f.def("kvr_min", num, [](nb::handle a) { return extreme<false, false>(a); });
    f.def("kvr_mina", num, [](nb::handle a) { return extreme<false, true>(a); });
    f.def("kvr_large", num, [](nb::handle a) { return kth(a, true); });
    f.def("kvr_small", num, [](nb::handle a) { return kth(a, false); });
    // The _INC and _EXC spellings compute exactly what the plain names do.
    for (const char *name : {"kvr_percentile", "kvr_percentile_inc", "kvr_percentile_exc"})
        f.def(name, "(*args: Union[int, float])", [](nb::handle a) { return percentile(a); });
    for (const char *name : {"kvr_quartile", "kvr_quartile_inc", "kvr_quartile_exc"})
        f.def(name, "(*args: Union[int, float])", [](nb::handle a) { return quartile(a); });
    add_statistics_means(f);
}

}  // namespace sw2
