// Logic formulas: IF and the connectives, the IS tests, NA and IFNA, and the
// six comparisons, row-wise (one row's values) and vectorised (whole columns).
#include "formulas.hpp"

namespace sw2 {

namespace {

using kvr::Call;

// args[0], or the interpreter's "tuple index out of range".
nb::handle first_arg(nb::handle args) {
    if (PyTuple_GET_SIZE(args.ptr()) == 0) kvr::raise(PyExc_IndexError, "tuple index out of range");
    return PyTuple_GET_ITEM(args.ptr(), 0);
}

[[noreturn]] void xor_needs_two() {
    kvr::raise(PyExc_NotImplementedError, "XOR needs at least 2 arguments");
}

// a <op> b with the interpreter's rich comparison, the result unconverted
// (a bool for plain values, a bool Series when a Series takes part).
nb::object compare(nb::handle a, nb::handle b, int op) {
    return kvr::take(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}

// col % nth == 0
nb::object is_nth(nb::handle col, nb::handle nth) {
    nb::object r = kvr::take(PyNumber_Remainder(col.ptr(), nth.ptr()));
    return compare(r, nb::int_(0), Py_EQ);
}

// getattr(v, name), or an invalid object when the lookup fails with an error
// of the Exception family (anything else propagates).
// Text branch of a numpy choice: a str/bytes value or an array or column of
// a text dtype.
bool is_text(nb::handle v) {
    if (PyUnicode_Check(v.ptr()) || PyBytes_Check(v.ptr())) return true;
    nb::object dt = kvr::attr_or_nothing(v, "dtype");
    if (!dt.is_valid()) return false;
    nb::object kind = kvr::attr_or_nothing(dt, "kind");
    if (!kind.is_valid() || !PyUnicode_Check(kind.ptr())) return false;
    std::string s = kvr::utf8(kind);
    return s == "U" || s == "S";
}

// The value as an object array: arrays and columns element by element, any
// other value as a zero-dimensional array holding that very object.
nb::object as_objects(nb::handle np, nb::handle v) {
    if (kvr::has_attr(v, "dtype") && !PyUnicode_Check(v.ptr()) && !PyBytes_Check(v.ptr()))
        return np.attr("asarray")(v, nb::arg("dtype") = nb::handle((PyObject *)&PyBaseObject_Type));
    nb::object a = np.attr("empty")(nb::tuple(), nb::arg("dtype") = nb::handle((PyObject *)&PyBaseObject_Type));
    kvr::checked(PyObject_SetItem(a.ptr(), nb::tuple().ptr(), v.ptr()));
    return a;
}

// numpy.where over the two branches. numpy 2 refuses a number next to a text
// and turns numbers into text beside a text branch; then the branches are
// taken as objects, so that each row keeps the value it chose.
nb::object if_fast(nb::handle logic, nb::handle if_true, nb::handle if_false) {
    nb::object np = numpy();
    static kvr::Lazy promotion("numpy.exceptions", "DTypePromotionError");
    nb::handle where = np.attr("where");
    nb::object r = kvr::try_except(
        promotion.get(), [&]() -> nb::object { return where(logic, if_true, if_false); },
        [](nb::python_error &) -> nb::object { return nb::object(); });
    if (r.is_valid()) {
        bool mixed = is_text(r) && !(is_text(if_true) && is_text(if_false));
        if (!mixed) return r;
    }
    nb::object t = as_objects(np, if_true), f = as_objects(np, if_false);
    return where(logic, t, f);
}

// The fold of a numpy connective over the values, left to right.
nb::object fold(nb::handle args, const char *fn, nb::object result, Py_ssize_t from) {
    nb::object mod = array_module(first_arg(args));
    nb::object op = mod.attr(fn);
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    for (Py_ssize_t i = from; i < n; ++i) result = op(result, nb::handle(PyTuple_GET_ITEM(args.ptr(), i)));
    return result;
}

}  // namespace

void add_logic(Formulas &f) {
    // --- IF and the connectives -------------------------------------------
    f.def("kvr_if", "(logic: bool, if_true: Any, if_false: Any) -> Any",
          [](nb::handle logic, nb::handle t, nb::handle e) -> nb::handle {
              return kvr::truthy(logic) ? t : e;
          });
    f.def("kvr_if_fast", "(engine, row_count, logic, if_true, if_false)",
          [](nb::handle, nb::handle, nb::handle logic, nb::handle t, nb::handle e) {
              return if_fast(logic, t, e);
          });

    f.def("kvr_and", "(*args: bool) -> bool", [](nb::handle args) {
        Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            if (!kvr::truthy(PyTuple_GET_ITEM(args.ptr(), i))) return false;
        return true;
    });
    f.def("kvr_and_fast", "(engine, row_count, *args)", [](nb::handle, nb::handle, nb::handle args) {
        return fold(args, "logical_and", nb::borrow(first_arg(args)), 1);
    });

    f.def("kvr_or", "(*args: bool) -> bool", [](nb::handle args) {
        Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
        for (Py_ssize_t i = 0; i < n; ++i)
            if (kvr::truthy(PyTuple_GET_ITEM(args.ptr(), i))) return true;
        return false;
    });
    f.def("kvr_or_fast", "(engine, row_count, *args)", [](nb::handle, nb::handle, nb::handle args) {
        return fold(args, "logical_or", nb::borrow(first_arg(args)), 1);
    });

    // Row-wise XOR is true when exactly one value is true; the vectorised
    // one folds numpy's logical_xor (true for an odd number of true values).
    f.def("kvr_xor", "(*args: bool) -> bool", [](nb::handle args) {
        Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
        if (n < 2) xor_needs_two();
        bool only_one_true = false;
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (!kvr::truthy(PyTuple_GET_ITEM(args.ptr(), i))) continue;
            if (only_one_true) return false;
            only_one_true = true;
        }
        return only_one_true;
    });
    f.def("kvr_xor_fast", "(engine, row_count, *args)", [](nb::handle, nb::handle, nb::handle args) {
        if (PyTuple_GET_SIZE(args.ptr()) < 2) xor_needs_two();
        nb::object mod = array_module(PyTuple_GET_ITEM(args.ptr(), 0));
        nb::object first = mod.attr("logical_xor")(nb::handle(PyTuple_GET_ITEM(args.ptr(), 0)),
                                                    nb::handle(PyTuple_GET_ITEM(args.ptr(), 1)));
        return fold(args, "logical_xor", first, 2);
    });

    f.def("kvr_not", "(v: bool) -> bool", [](nb::handle v) { return !kvr::truthy(v); });
    f.def("kvr_not_fast", "(engine, row_count, col)", [](nb::handle, nb::handle, nb::handle col) {
        return array_module(col).attr("logical_not")(col);
    });

    f.def("kvr_true", "() -> bool", []() { return true; });
    f.def("kvr_true_fast", "(engine, row_count)", [](nb::handle, nb::handle) { return true; });
    f.def("kvr_false", "() -> bool", []() { return false; });
    f.def("kvr_false_fast", "(engine, row_count)", [](nb::handle, nb::handle) { return false; });

    // --- tests ------------------------------------------------------------
    // Kept for formulas written for spreadsheets: no value is an error here.
    f.def("kvr_iserr", "(*args) -> bool", [](nb::handle) { return false; });
    f.def("kvr_iserror", "(*args) -> bool", [](nb::handle) { return false; });

    f.def("kvr_islogical", "(x) -> bool", [](nb::handle x) { return (bool)PyBool_Check(x.ptr()); });
    // One answer for the whole column: is its dtype (a literal's type) bool?
    f.def("kvr_islogical_fast", "(engine, row_count, x)", [](nb::handle, nb::handle, nb::handle x) {
        nb::object what = kvr::try_except(
            [&]() -> nb::object { return x.attr("dtype"); },
            [&](nb::python_error &) -> nb::object { return nb::borrow((PyObject *)Py_TYPE(x.ptr())); });
        return compare(what, (PyObject *)&PyBool_Type, Py_EQ);
    });

    f.def("kvr_is_nth_element", "(col, nth)", [](nb::handle col, nb::handle nth) { return is_nth(col, nth); });
    f.def("kvr_is_nth_element_fast", "(engine, row_count, col, nth)",
          [](nb::handle, nb::handle, nb::handle col, nb::handle nth) { return is_nth(col, nth); });

    // --- missing values ---------------------------------------------------
    f.def("kvr_na", "()", []() { return nb::none(); });
    f.def("kvr_na_fast", "(engine, row_count)", [](nb::handle, nb::handle) { return numpy().attr("nan"); });

    // None and the empty text are missing; NaN is a value like any other.
    f.def("kvr_ifna", "(value, value_if_none)", [](nb::handle value, nb::handle dflt) -> nb::handle {
        if (value.is_none()) return dflt;
        if (PyUnicode_Check(value.ptr()) && PyUnicode_GET_LENGTH(value.ptr()) == 0) return dflt;
        return value;
    });
    f.def("kvr_ifna_fast", "(engine, row_count, df: AllEngineTypes, value_if_none)",
          [](nb::handle engine, nb::handle row_count, nb::handle df, nb::handle dflt) {
              nb::object pdx = get_pdx(engine);
              nb::object col = get_column(pdx, row_count, "", df);
              nb::object fill = get_column(pdx, row_count, "", dflt);
              return col.attr("fillna")(fill);
          });

    // --- comparisons ------------------------------------------------------
    struct Cmp {
        const char *name;
        int op;
    };
    static const Cmp cmps[] = {{"is_equal", Py_EQ},      {"is_unequal", Py_NE},
                               {"is_lt_or_eq", Py_LE},   {"is_gt_or_eq", Py_GE},
                               {"is_greater_than", Py_GT}, {"is_less_than", Py_LT}};
    for (const Cmp &c : cmps) {
        int op = c.op;
        f.def(std::string("kvr_") + c.name, "(col1, col2) -> bool",
              [op](nb::handle a, nb::handle b) { return compare(a, b, op); });
        f.def(std::string("kvr_") + c.name + "_fast", "(engine, row_count, col1, col2)",
              [op](nb::handle, nb::handle, nb::handle a, nb::handle b) { return compare(a, b, op); });
    }
}

}  // namespace sw2
