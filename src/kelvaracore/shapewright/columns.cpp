// Column steps: delete, rename one, rename many, change type.
#include "common.hpp"

namespace sw {

namespace {

// A key missing from step_params surfaces as the dictionary's KeyError. The steps below read their
// parameters before they change a frame, so such an error leaves the frame untouched.
nb::object param(nb::handle step, const char *key) {
    return kvr::own(step.attr("step_params")[kvr::g("StepParam").attr(key)]);
}

// The frame library of an engine, imported when a step needs it.
nb::object engine_module(nb::handle eng) {
    // Each pair links an engine member name to the module whose to_numeric and to_datetime
    // change_type calls. An engine without a row here falls through to the AttributeError below.
    static const std::pair<const char *, const char *> modules[] = {
        {"PANDAS", "pandas"}, {"DASK", "dask.dataframe"}, {"RAPIDS", "cudf"},
        {"RAPIDS_DASK", "dask_cudf"}, {"SPARK", "pyspark.pandas"}};
    for (auto &p : modules)
        if (is_engine(eng, p.first)) return kvr::import(p.second);
    kvr::raise_obj(PyExc_AttributeError, add(S("Unsupported engine type "), engine_text(eng)));
}

// An object column counts as text whatever it holds, so the conversion that follows must also
// expect numbers, None and other values.
bool texts_dtype(nb::handle col) {
    nb::object dtype = col.attr("dtype");
    if (eq(dtype.attr("kind"), S("O"))) return true;
    static kvr::Lazy StringDtype("pandas", "StringDtype");
    return is_instance(dtype, *StringDtype);
}

// The empty text and texts whose lower-case form is "false" or "0" are
// False, other texts True; other values convert as the frame library converts
// them to bool. A value
// that cannot be converted leaves the column as it was.
nb::object texts_to_bool(nb::handle col) {
    // tolist gives Python objects, so each value can be tested on its own. For example, ["FALSE",
    // "no", 0, 2.5] becomes [False, True, False, True].
    nb::object values = col.attr("tolist")();
    nb::list out;
    nb::object f = S("false"), zero = S("0");
    for (nb::handle v : values) {
        bool b;
        if (PyUnicode_Check(v.ptr())) {
            nb::object low = v.attr("lower")();
            // The length test handles the empty text. Nothing is stripped, so " 0" with a leading
            // blank is True.
            b = PyUnicode_GET_LENGTH(v.ptr()) > 0 && !(eq(low, f) || eq(low, zero));
        } else {
            // Python truth applies to values that are not texts: None gives False, while a float
            // NaN gives True.
            int t = PyObject_IsTrue(v.ptr());
            // A negative result means Python has set an exception, as pandas.NA does. It must be
            // cleared before a normal return, and the values gathered so far are dropped with it.
            if (t < 0) {
                kvr::discard_exception();
                return nb::borrow(col);
            }
            b = t == 1;
        }
        out.append(nb::bool_(b));
    }
    // The original index is passed on because pandas aligns by label when the column is assigned
    // back; with a default index, rows labelled 5 and 6 would find no match. The explicit dtype
    // keeps an empty column bool.
    return kvr::g("pd").attr("Series")(out, nb::arg("index") = col.attr("index"), nb::arg("name") = col.attr("name"),
                                  nb::arg("dtype") = S("bool"));
}

// Text columns need their own rules because a plain cast makes "false" True: it is a non-empty
// text. Columns that match no text branch reach the casts at the end.
nb::object to_bool(nb::handle eng, nb::handle col) {
    if (texts_dtype(col)) {
        if (is_engine(eng, "PANDAS")) return texts_to_bool(col);
        if (is_engine(eng, "DASK")) {
            nb::object convert = kvr::g("ShapewrightC").attr("_TextsToBool")();
            // The meta pair tells Dask the name and dtype of the result, so it need not run the
            // conversion on sample data to infer them.
            return col.attr("map_partitions")(convert, nb::arg("meta") = nb::make_tuple(col.attr("name"), S("bool")));
        }
        if (is_engine(eng, "SPARK")) {
            nb::object lowered = col.attr("str").attr("lower")();
            nb::list off;
            off.append(S("false"));
            off.append(S("0"));
            off.append(S(""));
            nb::object is_off = lowered.attr("isin")(off);
            // The notnull term makes a missing value False whatever the isin test gives for it.
            // "False" is lowered to "false", found in the list and inverted to False; "yes" is not
            // found and becomes True.
            return col.attr("notnull")().attr("__and__")(is_off.attr("__invert__")());
        }
    }
    if (is_engine(eng, "SPARK")) return col.attr("astype")(S("bool"));
    return col.attr("astype")(S("bool"), nb::arg("copy") = true, nb::arg("errors") = S("ignore"));
}

// Parameters, engine and type name are all resolved before the column is read, and the frame is
// written only at the end, so an error on the way leaves it as it was. Unlike the delete and
// rename steps, this one changes the caller's frame.
nb::object change_type(nb::handle df, nb::handle step) {
    nb::object eng = kvr::g("ShapewrightC").attr("get_eng")(df);
    nb::object name = param(step, "COLUMN_NAME");
    nb::object type = param(step, "COLUMN_TYPE");
    nb::object mod = engine_module(eng);
    auto is = [&](const char *t) { return eq(type, S(t)); };
    enum { TEXT, INTEGER, DECIMAL, DATETIME, BOOLEAN } kind;
    // Type names must match exactly, including case: "Integer" is accepted and "integer" raises.
    if (is("Text") || is("String")) kind = TEXT;
    else if (is("Integer")) kind = INTEGER;
    else if (is("Decimal") || is("Double")) kind = DECIMAL;
    else if (is("Date Time") || is("DateTime")) kind = DATETIME;
    else if (is("Boolean")) kind = BOOLEAN;
    else kvr::raise_obj(PyExc_AttributeError, add(add(S("Unknown data type "), to_str(type)), S(" ")));
    nb::object col = kvr::own(df[name]);
    nb::object out;
    switch (kind) {
    case TEXT:
        // The pandas layer of Spark converts or raises; it takes no options.
        if (is_engine(eng, "SPARK")) out = col.attr("astype")(S("str"));
        else out = col.attr("astype")(S("str"), nb::arg("copy") = true, nb::arg("errors") = S("ignore"));
        break;
    case INTEGER:
        // No errors option is given, so in pandas a missing value or an unreadable text raises and
        // the assignment below is not reached.
        out = col.attr("astype")(nb::handle((PyObject *)&PyLong_Type));
        break;
    case DECIMAL:
        // The values decide the number type: in pandas the texts "1" and "2.5" give floats, and a
        // text that is no number raises.
        out = mod.attr("to_numeric")(col);
        break;
    case DATETIME:
        // With coerce, a value that cannot be read as a date becomes a missing value instead of
        // stopping the step.
        out = mod.attr("to_datetime")(col, nb::arg("errors") = S("coerce"));
        break;
    case BOOLEAN:
        out = to_bool(eng, col);
        break;
    }
    df[name] = out;
    return nb::borrow(df);
}

// The instance argument is ignored because the conversion keeps no state.
nb::object texts_to_bool_call(nb::handle, nb::handle col) { return texts_to_bool(col); }

// Pickled by its class alone.
nb::object reduce_by_class(nb::handle self) {
    // Unpickling calls the class with no arguments, so any field added to the class would be lost
    // on the way to a Dask worker.
    return nb::make_tuple(nb::handle((PyObject *)Py_TYPE(self.ptr())), nb::tuple());
}

nb::object delete_columns(nb::handle df, nb::handle step) {
    return df.attr("drop")(nb::arg("columns") = param(step, "COLUMN_LIST"));
}

nb::object rename_column(nb::handle df, nb::handle step) {
    nb::dict mapping;
    mapping[param(step, "FROM_COLUMN_NAME")] = param(step, "TO_COLUMN_NAME");
    return df.attr("rename")(nb::arg("columns") = mapping);
}

nb::object rename_columns(nb::handle df, nb::handle step) {
    // The step's dictionary goes to rename as it is, old names to new ones. In pandas a name that
    // the frame lacks is skipped without an error.
    return df.attr("rename")(nb::arg("columns") = param(step, "COLUMNS_DICT"));
}

}  // namespace

void add_columns(kvr::Module &m, kvr::ClassBuilder &c) {
    // The Boolean conversion of text columns, applied to each partition of a
    // Dask frame; it pickles (and so tokenizes) by its class alone.
    kvr::ClassBuilder t(m, "_TextsToBool", nb::tuple(), nb::object(), "ShapewrightC._TextsToBool");
    t.doc("Converts a pandas column of texts to bool: '', 'false' and '0' (any case) are False.");
    t.def("__call__", "(self, col)", texts_to_bool_call);
    t.def("__reduce__", "(self)", reduce_by_class);
    // Setting the class as an attribute lets to_bool find it through ShapewrightC, and matches the
    // qualified name by which pickle looks it up.
    c.attr("_TextsToBool", t.finish(false));
    c.def_static("_step_delete_columns", "(df: AllEngineTypes, step: Step) -> AllEngineTypes", delete_columns,
                 "A new frame without the step's columns.");
    c.def_static("_step_rename_column", "(df: AllEngineTypes, step: Step) -> AllEngineTypes", rename_column,
                 "A new frame with one column renamed.");
    c.def_static("_step_rename_columns", "(df: AllEngineTypes, step: Step) -> AllEngineTypes", rename_columns,
                 "A new frame with columns renamed by the step's mapping.");
    c.def_static("_step_change_column_type", "(df: AllEngineTypes, step: Step) -> AllEngineTypes", change_type,
                 "Convert one column of the frame to the step's type, in place; returns the frame.");
}

}  // namespace sw
