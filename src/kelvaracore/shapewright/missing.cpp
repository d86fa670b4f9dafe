// Missing values (delete rows, or fill with a custom value, a column's
// minimum, average or maximum, or polynomial interpolation) and the
// replacement of one value of a column by another.
#include "common.hpp"

#include <utility>
#include <vector>

namespace sw {

namespace {

// The custom fill value: a number when the text reads as one (a whole
// number as an integer), otherwise the value exactly as given.
nb::object custom_fill_value(nb::handle value) {
    // The text goes through a float first, so "12" and "12.0" both give the integer 12, while
    // "2.5" stays 2.5 because its integer part differs from it. Text such as "abc" makes the float
    // conversion raise, and the handler then returns the original object.
    return kvr::try_except([&]() -> nb::object {
        nb::object f = kvr::take(PyNumber_Float(value.ptr()));
        nb::object i = kvr::to_int(f);
        return eq(i, f) ? i : f;
    }, [&](nb::python_error &) -> nb::object { return nb::borrow(value); });
}

// Decided by the dtype's name, so "uint8" counts through its "int" part, and "object" or
// "datetime64[ns]" does not count.
bool numeric_column(nb::handle col) {
    nb::object t = to_str(col.attr("dtype"));
    return contains(t, S("int")) || contains(t, S("float"));
}

// Deleting, and custom filling without columns, return a new frame. The other paths assign columns
// into the frame that was passed in and return that same frame, so the caller's data changes.
nb::object handle_missing(nb::handle df, nb::handle step) {
    nb::object technique = step_param(step, "HANDLE_MISSING_TECHNIQUE");
    nb::object columns = has_step_param(step, "COLUMN_LIST") ? step_param(step, "COLUMN_LIST") : nb::object(nb::list());
    // The default is text, which custom_fill_value turns into the integer 0.
    nb::object custom = has_step_param(step, "HANDLE_MISSING_CUSTOM_VALUE") ? step_param(step, "HANDLE_MISSING_CUSTOM_VALUE")
                                                                            : nb::object(S("0"));
    if (eq(technique, S("delete"))) {
        // An empty column list means the whole frame here: a row goes when any of its cells is
        // missing. With a list, only those columns are looked at.
        if (length(columns) == 0) return df.attr("dropna")();
        return df.attr("dropna")(nb::arg("subset") = columns);
    }
    if (eq(technique, S("custom"))) {
        nb::object fill = custom_fill_value(custom);
        if (length(columns) == 0) return df.attr("fillna")(nb::arg("value") = fill);
        df[columns] = kvr::own(df[columns]).attr("fillna")(nb::arg("value") = fill);
        return nb::borrow(df);
    }
    // Every column's new values are worked out before any is assigned, so a
    // technique that fails on a later column leaves the frame as it was.
    std::vector<std::pair<nb::object, nb::object>> filled;
    // With no columns listed this loop does nothing and the frame comes back unchanged, unlike in
    // the delete and custom branches.
    for (nb::handle name : columns) {
        nb::object col = kvr::own(df[name]);
        nb::object fill;
        // The technique is only looked at for numeric columns. For the others a minimum or an
        // average may not exist, so they get empty text whatever technique was asked for.
        if (numeric_column(col)) {
            if (eq(technique, S("minimum"))) fill = col.attr("min")();
            else if (eq(technique, S("average"))) fill = col.attr("mean")();
            else if (eq(technique, S("maximum"))) fill = col.attr("max")();
            else if (eq(technique, S("polynomial")))
                filled.emplace_back(nb::borrow(name), col.attr("interpolate")(nb::arg("method") = S("polynomial"),
                                                                              nb::arg("order") = 3));
            else kvr::raise_obj(PyExc_AttributeError, add(S("Unknown technique "), to_str(technique)));
        } else {
            fill = S("");
        }
        // The polynomial branch has already stored its finished column and left fill without an
        // object, so this test keeps it from being added a second time.
        if (fill.is_valid()) filled.emplace_back(nb::borrow(name), col.attr("fillna")(nb::arg("value") = fill));
    }
    for (auto &p : filled) df[p.first] = p.second;
    return nb::borrow(df);
}

// Brings a step's value to the column's own type so that it can equal the cells: "5" becomes 5 for
// an int64 column. Text that does not parse, such as "x" for that column, raises. Values for
// dtypes not tested here pass through unchanged.
nb::object coerce(nb::handle dtype, nb::handle value) {
    // None marks the missing cells for update_values and must survive, since int(None) would
    // raise.
    if (value.is_none()) return nb::none();
    nb::object np = kvr::import("numpy");
    auto is = [&](nb::handle t) { return eq(dtype, t); };
    auto any_np = [&](std::initializer_list<const char *> names) {
        for (const char *n : names)
            if (is(np.attr(n))) return true;
        return false;
    };
    if (is((PyObject *)&PyFloat_Type) || any_np({"double", "longdouble"}))
        return nb::handle((PyObject *)&PyFloat_Type)(value);
    if (is((PyObject *)&PyLong_Type) ||
        any_np({"int_", "int8", "int16", "int32", "int64", "uint", "uint8", "uint16", "uint32", "uint64"}))
        return nb::handle((PyObject *)&PyLong_Type)(value);
    // Python's bool("False") is True, so the text is compared instead. Only "false", in any letter
    // case, and "0" give False; everything else gives True, even empty text. The value must offer
    // lower(), as a string does.
    if (is((PyObject *)&PyBool_Type)) {
        nb::object low = value.attr("lower")();
        return nb::bool_(!(eq(low, S("false")) || eq(low, S("0"))));
    }
    return nb::borrow(value);
}

nb::object update_values(nb::handle df, nb::handle step) {
    nb::object column = step_param(step, "COLUMN_NAME");
    nb::object old_value = step_param(step, "OLD_VALUE");
    nb::object new_value = step_param(step, "NEW_VALUE");
    nb::object dtype = kvr::own(df.attr("dtypes")[column]);
    // Both values are converted before the column is touched, so a value that cannot be converted
    // raises while the frame is still unchanged.
    old_value = coerce(dtype, old_value);
    new_value = coerce(dtype, new_value);
    nb::object col = kvr::own(df[column]);
    // Tested before the new value, because missing cells are reached by filling them, not by
    // matching a value.
    if (old_value.is_none()) {
        df[column] = col.attr("fillna")(nb::arg("value") = new_value);
    } else if (new_value.is_none()) {
        // The marker written for a missing cell depends on the engine: None for the two RAPIDS
        // engines, NaN for the rest.
        nb::object eng = kvr::g("ShapewrightC").attr("get_eng")(df);
        if (is_engine(eng, "RAPIDS") || is_engine(eng, "RAPIDS_DASK"))
            df[column] = col.attr("replace")(old_value, nb::none());
        else
            df[column] = col.attr("replace")(old_value, kvr::import("numpy").attr("nan"));
    } else {
        df[column] = col.attr("replace")(old_value, new_value);
    }
    return nb::borrow(df);
}

nb::object node_handle_missing_infer(nb::handle, nb::handle) {
    kvr::raise(PyExc_SystemError, "Handling missing values using AI (infer) requires a Worker");
}

}  // namespace

void add_missing(kvr::ClassBuilder &c) {
    c.def_static("_step_handle_missing", "(df: AllEngineTypes, step: Step) -> AllEngineTypes",
                 handle_missing,
                 "Delete or fill the missing cells of the frame by the step's technique.");
    c.def_static("_step_node_handle_missing_infer", "(df: AllEngineTypes, step: Step) -> AllEngineTypes",
                 node_handle_missing_infer, "Inferring missing values with a model runs on a worker only; this always raises.");
    c.def_static("_step_update_values", "(df: AllEngineTypes, step: Step) -> AllEngineTypes",
                 update_values,
                 "Replace one value of a column by another (None stands for the missing cells), in place.");
}

}  // namespace sw
