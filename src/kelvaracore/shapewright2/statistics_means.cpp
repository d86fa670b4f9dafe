// Statistics formulas over the values of one call: averages, modes,
// permutations, rank, average deviation, standard deviation and variance.
// Standard deviation, variance and the harmonic mean are the interpreter's
// `statistics` functions (exact rational arithmetic); the rest is computed
// here with the same floating-point steps the interpreter takes.
#include "statistics_values.hpp"

namespace sw2 {

void add_statistics_means(Formulas &f);

namespace {

using namespace stats;

enum class Conv { Float, FloatSkipping, AVariant };

// The list a `statistics` function receives: each argument converted (float,
// float leaving out refused values, or the A-variant counts 0 and 1 as ints).
nb::object converted_list(nb::handle args, Conv conv) {
    Py_ssize_t n = count(args);
    nb::object l = nb::steal(PyList_New(0));
    if (!l.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::handle v = arg(args, i);
        nb::object item;
        if (conv == Conv::Float) {
            item = nb::float_(as_double(v));
        } else if (conv == Conv::FloatSkipping) {
            double d;
            if (!try_double(v, d)) continue;
            item = nb::float_(d);
        } else {
            bool is_int;
            double d = a_variant(v, is_int);
            item = is_int ? nb::object(nb::int_((long)d)) : nb::object(nb::float_(d));
        }
        if (PyList_Append(l.ptr(), item.ptr()) < 0) throw nb::python_error();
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
        if (PyErr_Occurred()) throw nb::python_error();
        nb::object pos = nb::int_((Py_ssize_t)keys.size());
        if (PyDict_SetItem(index.ptr(), v, pos.ptr()) < 0) throw nb::python_error();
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
    PyObject *num = PyNumber_Long(arg(args, 0).ptr());
    if (!num) throw nb::python_error();
    nb::object pos = nb::steal(num);
    nb::object arr = nb::steal(PyList_New(0));
    if (!arr.is_valid()) throw nb::python_error();
    for (Py_ssize_t i = 1; i < n; ++i) {
        nb::object item = Floats ? nb::object(nb::float_(as_double(arg(args, i)))) : nb::borrow(arg(args, i));
        if (PyList_Append(arr.ptr(), item.ptr()) < 0) throw nb::python_error();
    }
    if (PyList_Sort(arr.ptr()) < 0) throw nb::python_error();
    static PyObject *minus_one = PyLong_FromLong(-1);
    PyObject *idx = PyNumber_Multiply(minus_one, pos.ptr());
    if (!idx) throw nb::python_error();
    nb::object i = nb::steal(idx);
    PyObject *r = PyObject_GetItem(arr.ptr(), idx);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object to_int(nb::handle v) {
    PyObject *r = PyNumber_Long(v.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

nb::object number_op(PyObject *r) {
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// x! / (x - y)! with true division (the nearest double), truncated to an int.
nb::object permut(nb::handle x, nb::handle y) {
    static kvr::Lazy factorial("math", "factorial");
    nb::object top = factorial(to_int(x));
    nb::object rest = number_op(PyNumber_Subtract(to_int(x).ptr(), to_int(y).ptr()));
    nb::object bottom = factorial(rest);
    nb::object q = number_op(PyNumber_TrueDivide(top.ptr(), bottom.ptr()));
    return to_int(q);
}

nb::object permutationa(nb::handle x, nb::handle y) {
    nb::object b = to_int(x);
    nb::object e = to_int(y);
    return number_op(PyNumber_Power(b.ptr(), e.ptr(), Py_None));
}

struct Spread {
    const char *name;
    const char *function;  // of the statistics module
    Conv conv;
    const char *params;
};

}  // namespace

void add_statistics_means(Formulas &f) {
    const char *num = "(*args: Union[int, float]) -> Union[int, float]";
    f.def("kvr_average", num, [](nb::handle a) { return average<false>(a); });
    f.def("kvr_averagea", "(*args)", [](nb::handle a) { return average<true>(a); });
    f.def("kvr_mode", "(*args: Union[int, float])", [](nb::handle a) { return mode(a); });
    f.def("kvr_mode_sngl", "(*args: Union[int, float])", [](nb::handle a) { return mode(a); });
    f.def("kvr_harmean", "(*args: Union[int, float])", [](nb::handle a) {
        static kvr::Lazy harmonic_mean("statistics", "harmonic_mean");
        nb::object l = nb::steal(PySequence_List(a.ptr()));
        if (!l.is_valid()) throw nb::python_error();
        return harmonic_mean(l);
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
            nb::object l = converted_list(a, sp->conv);
            static kvr::Lazy statistics(+[]() { return kvr::import("statistics"); });
            return statistics.attr(sp->function)(l);
        });
    }
}

}  // namespace sw2
