// Sort, group by and time sample steps. None of them changes the frame or
// the step it is given.
#include "common.hpp"

namespace sw {

namespace {

nb::object sort(nb::handle df, nb::handle step) {
    nb::object eng = kvr::g("ShapewrightC").attr("get_eng")(df);
    nb::object columns = step_param(step, "COLUMN_LIST");
    nb::object ascending = has_step_param(step, "ASCENDING_LIST") ? step_param(step, "ASCENDING_LIST")
                                                                  : nb::object(nb::list());
    if (is_engine(eng, "PANDAS") || is_engine(eng, "RAPIDS") || is_engine(eng, "SPARK")) {
        if (length(ascending) > 0)
            return df.attr("sort_values")(nb::arg("by") = columns, nb::arg("ascending") = ascending);
        return df.attr("sort_values")(nb::arg("by") = columns);
    }
    // Dask frames are not sorted by value; the step leaves the rows as they are.
    kvr::print_to("stdout", S("DASK engine does not support sorting"));
    return nb::borrow(df);
}

nb::object group_by(nb::handle df, nb::handle step) {
    nb::object keys = step_param(step, "COLUMN_LIST");
    nb::object aggs = step_param(step, "GROUP_BY_AGG_DICT");
    nb::list names;
    for (nb::handle column : aggs) {
        nb::object text = add(to_str(column), S("_"));
        for (nb::handle how : kvr::own(aggs[column])) names.append(add(text, to_str(how)));
    }
    nb::object result = df.attr("groupby")(keys).attr("agg")(aggs);
    result.attr("columns") = names;
    return result.attr("reset_index")();
}

nb::object time_sample(nb::handle df, nb::handle step) {
    nb::object date = step_param(step, "TIME_SAMPLE_DATE_COL");
    nb::object summary = step_param(step, "TIME_SAMPLE_SUMMARY_COL");
    nb::object method = step_param(step, "TIME_SAMPLE_AGG_METHOD");
    nb::object rule = step_param(step, "TIME_SAMPLE_FREQUENCY");
    nb::list pair;
    pair.append(date);
    pair.append(summary);
    nb::object both = kvr::own(df.attr("loc")[nb::make_tuple(nb::slice(nb::none(), nb::none(), nb::none()), pair)]);
    nb::object eng = kvr::g("ShapewrightC").attr("get_eng")(df);
    // Dask and the pandas layer of Spark resample by the frame's date-time
    // index (neither takes a date column), and Spark's resampler offers its
    // aggregations as members only; pandas and RAPIDS take the column's name.
    if (is_engine(eng, "DASK") || is_engine(eng, "RAPIDS_DASK"))
        return both.attr("set_index")(date).attr("resample")(rule).attr("agg")(method).attr("reset_index")();
    if (is_engine(eng, "SPARK")) {
        nb::object sampler = both.attr("set_index")(date).attr("resample")(rule);
        // Its result's index has lost the column's name.
        return builtin("getattr")(sampler, to_str(method))().attr("rename_axis")(date).attr("reset_index")();
    }
    return both.attr("resample")(rule, nb::arg("on") = date).attr("agg")(method).attr("reset_index")();
}

}  // namespace

void add_reshape(kvr::ClassBuilder &c) {
    c.def_static("_step_sort", "(df: AllEngineTypes, step: Step) -> AllEngineTypes",
                 sort,
                 "The frame sorted by the step's columns and directions.");
    c.def_static("_step_group_by", "(df: AllEngineTypes, step: Step) -> AllEngineTypes",
                 group_by,
                 "The frame grouped by the step's columns, one named column per column and aggregation.");
    c.def_static("_step_time_sample", "(df: AllEngineTypes, step: Step) -> AllEngineTypes",
                 time_sample,
                 "The step's summary column aggregated per time bucket of its date column.");
}

}  // namespace sw
