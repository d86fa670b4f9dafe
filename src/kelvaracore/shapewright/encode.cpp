// Encodings of one column: one-hot indicator columns, whole-number codes of
// the distinct values, and the split of a text column into numbered pieces.
#include "common.hpp"

namespace sw {

namespace {

// The original column stays and the indicators are joined to it. With prefix "p", a pandas column
// holding "a" and "b" gains p_a and p_b. An engine that none of the branches knows ends in an
// AttributeError.
nb::object one_hot(nb::handle df, nb::handle step) {
    nb::object column = step_param(step, "COLUMN_NAME");
    nb::object prefix = step_param(step, "COLUMN_PREFIX");
    nb::object eng = kvr::g("ShapewrightC").attr("get_eng")(df);
    if (is_engine(eng, "PANDAS")) {
        nb::object hot = kvr::g("pd").attr("get_dummies")(kvr::own(df[column]), nb::arg("prefix") = prefix);
        // The join matches on the index, which get_dummies takes over from the column, so the row
        // count holds as long as index labels are unique.
        return df.attr("join")(hot, nb::arg("how") = S("left"));
    }
    if (is_engine(eng, "RAPIDS") || is_engine(eng, "RAPIDS_DASK")) {
        nb::object codes = kvr::own(df[column]).attr("unique")();
        return df.attr("one_hot_encoding")(column, prefix, codes);
    }
    if (is_engine(eng, "DASK")) {
        nb::object dd = kvr::import("dask.dataframe");
        // Dask can only make indicator columns when the categories are known ahead of the
        // computation. The cast is written into the given frame, and categorize then reads the
        // data to find the categories.
        df[column] = kvr::own(df[column]).attr("astype")(S("category"));
        nb::object frame = df.attr("categorize")();
        nb::object hot = dd.attr("get_dummies")(kvr::own(frame[column]), nb::arg("prefix") = prefix);
        return frame.attr("join")(hot, nb::arg("how") = S("left"));
    }
    if (is_engine(eng, "SPARK")) {
        nb::object ps = kvr::import("pyspark.pandas");
        // The encoded frame is made from local data and so has another origin than df;
        // pandas-on-Spark refuses to combine such frames unless this option is on.
        ps.attr("set_option")(S("compute.ops_on_diff_frames"), true);
        // The whole column is brought to the driver and encoded there by pandas, so it has to fit
        // in local memory.
        nb::object category_pd = kvr::own(df[column]).attr("to_pandas")();
        nb::object encoded = kvr::g("pd").attr("get_dummies")(category_pd, nb::arg("prefix") = prefix);
        nb::object encoded_kdf = ps.attr("from_pandas")(encoded);
        return df.attr("join")(encoded_kdf);
    }
    kvr::raise_obj(PyExc_AttributeError, add(S("Unknown engine "), engine_text(eng)));
}

// Codes follow sort order and not order of appearance: values met as "c", "a", "b" give a=1, b=2,
// c=3. The codes depend on the data at hand, so another frame with other values can number the
// same value differently.
nb::object categorical_map(nb::handle df, nb::handle step) {
    nb::object column = step_param(step, "COLUMN_NAME");
    nb::object suffix = step_param(step, "COLUMN_SUFFIX");
    nb::object eng = kvr::g("ShapewrightC").attr("get_eng")(df);
    nb::object col = kvr::own(df[column]);
    nb::object keys;
    if (is_engine(eng, "RAPIDS") || is_engine(eng, "RAPIDS_DASK"))
        keys = col.attr("unique")().attr("to_pandas")().attr("to_list")();
    else {
        // pandas gives an array, Dask a lazy series, Spark a series.
        keys = col.attr("unique")();
        // Only a lazy result has compute; the others are already in memory.
        if (has_attr(keys, "compute")) keys = keys.attr("compute")();
        keys = keys.attr("tolist")();
    }
    // The distinct values must be comparable with one another, so text mixed with None raises a
    // TypeError here.
    keys.attr("sort")();
    nb::dict keys_dict;
    Py_ssize_t i = 0;
    for (nb::handle k : keys) keys_dict[k] = nb::int_(++i);
    kvr::print_to("stdout", add(S("Categorical mapping used: \n"), to_str(keys_dict)));
    df[fcat({to_str(column), S("_"), to_str(suffix)})] = col.attr("map")(keys_dict);
    return nb::borrow(df);
}

// With "-" as separator, "x-y-z" in column "code" fills code_1, code_2 and code_3. The step's
// number counts splits and not pieces, so 2 gives up to three columns.
nb::object split_column(nb::handle df, nb::handle step) {
    nb::object eng = kvr::g("ShapewrightC").attr("get_eng")(df);
    nb::object column = step_param(step, "COLUMN_NAME");
    nb::object split_using = step_param(step, "SPLIT_USING");
    nb::object number = has_step_param(step, "NUMBER_OF_SPLITS") ? step_param(step, "NUMBER_OF_SPLITS")
                                                                  : nb::object(nb::int_(-1));
    // Dask must know the number of columns before it computes and rejects an unlimited split with
    // expand. Ten splits give eleven columns.
    if (eq(number, nb::int_(-1)) && (is_engine(eng, "DASK") || is_engine(eng, "RAPIDS_DASK"))) number = nb::int_(10);
    nb::object pieces = kvr::own(df[column]).attr("str").attr("split")(
        nb::arg("pat") = split_using, nb::arg("n") = number, nb::arg("expand") = true);
    nb::dict rename;
    nb::object prefix = add(to_str(column), S("_"));
    // The pieces come labelled from 0, and adding one makes the names start at 1.
    for (nb::handle k : pieces.attr("columns")) rename[k] = add(prefix, to_str(add(k, nb::int_(1))));
    pieces = pieces.attr("rename")(nb::arg("columns") = rename);
    return df.attr("join")(pieces, nb::arg("how") = S("left"));
}

}  // namespace

// run_step reaches these steps through the handler names in its table, so a name here and its
// entry there must change together.
void add_encode(kvr::ClassBuilder &c) {
    c.def_static("_step_one_hot", "(df: AllEngineTypes, step: Step) -> AllEngineTypes",
                 one_hot,
                 "The frame with one indicator column for each distinct value of the step's column.");
    c.def_static("_step_categorical_map", "(df: AllEngineTypes, step: Step) -> AllEngineTypes",
                 categorical_map,
                 "Add a column of whole-number codes (1 for the smallest distinct value) in place; returns the frame.");
    c.def_static("_step_split_column", "(df: AllEngineTypes, step: Step) -> AllEngineTypes",
                 split_column,
                 "The frame with the pieces of the step's column, split at its separator, as numbered columns.");
}

}  // namespace sw
