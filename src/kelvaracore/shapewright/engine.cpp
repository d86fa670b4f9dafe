// The formula table, the engine test and the step dispatcher.
#include "common.hpp"

namespace sw {

// The member is looked up by its name at each call, so a misspelt name raises an error instead of
// quietly giving false.
bool is_engine(nb::handle engine, const char *member) { return eq(engine, kvr::g("KVREng").attr(member)); }

namespace {

// Both fields are attribute names: kind is looked up on StepType and handler on the object running
// the step. Since the handler is resolved at run time, a subclass can override it without a change
// to the table.
struct Route {
    const char *kind;
    const char *handler;
};

// Step kinds and their handlers, tested in this order. Handlers of kinds
// that other parts of the engine add are looked up the same way.
const Route ROUTES[] = {
    {"SAVE", "_step_save"},
    {"JOIN", "_step_join"},
    {"DELETE_COLUMNS", "_step_delete_columns"},
    {"RENAME_COLUMN", "_step_rename_column"},
    {"RENAME_COLUMNS", "_step_rename_columns"},
    {"CHANGE_COLUMN_TYPE", "_step_change_column_type"},
    {"RUN_FILTER", "_step_run_filter"},
    {"RUN_FORMULA", "_step_run_formula"},
    {"ONE_HOT", "_step_one_hot"},
    {"CATEGORICAL_MAP", "_step_categorical_map"},
    {"SPLIT_COLUMN", "_step_split_column"},
    {"HANDLE_MISSING", "_step_handle_missing"},
    {"UPDATE_VALUES", "_step_update_values"},
    {"RUN_CODE", "_step_run_code"},
    {"RUN_SQL", "_step_run_sql"},
    {"SORT", "_step_sort"},
    {"GROUP_BY", "_step_group_by"},
    {"TIME_SAMPLE", "_step_time_sample"},
    {"PREDICT_API", "_step_predict_with_api"},
};

// The list must exist before the fill, which clears and appends to it. The fill is called through
// self, so a subclass's version is the one that runs.
void engine_init(nb::handle self) {
    self.attr("arr_f") = nb::list();
    self.attr("populate_arr_f")();
}

// The list is emptied and refilled in place, so code that already holds it sees the new contents.
void populate_arr_f(nb::handle self) {
    static kvr::Lazy itemgetter("operator", "itemgetter");
    nb::object arr_f = self.attr("arr_f");
    arr_f.attr("clear")();
    nb::object records = kvr::g("ShapewrightC2").attr("arr_fn");
    // The key is the second field of each record. sorted makes a new list and leaves the catalogue
    // in its own order.
    nb::object sorted_records =
        nb::borrow(PyEval_GetBuiltins()).attr("__getitem__")("sorted")(records, nb::arg("key") = itemgetter(1));
    nb::object KVRFunction = kvr::g("KVRFunction");
    for (nb::handle rec : sorted_records) arr_f.attr("append")(KVRFunction(rec));
}

nb::object get_eng(nb::handle df) { return kvr::g("KVREng").attr("get_eng")(df); }

// Finds the first route whose kind equals the step's and calls its handler on self with the frame
// and the step. Worker steps are refused before the table is searched, with a message of their
// own.
nb::object run_step(nb::handle self, nb::handle df, nb::handle step) {
    nb::object kind = step.attr("step_type");
    kvr::check(!kind.is_none());
    nb::object kind_text = to_str(kind);
    kvr::check(!truthy(kind_text.attr("startswith")(S("NODE_"))),
               "Worker steps need to be run in the child class at the Worker");
    nb::object StepType = kvr::g("StepType");
    for (const Route &r : ROUTES) {
        if (!eq(kind, StepType.attr(r.kind))) continue;
        nb::object handler = self.attr(r.handler);
        // This handler takes its frame under the keyword table__4__sql, so the positional call
        // below would not suit it.
        if (std::string(r.kind) == "RUN_SQL") return handler(nb::arg("table__4__sql") = df, nb::arg("step") = step);
        nb::object result = handler(df, step);
        // Saving leaves the data as it was, so the input frame goes on to the next step and the
        // handler's own result is dropped.
        if (std::string(r.kind) == "SAVE") return nb::borrow(df);
        return result;
    }
    kvr::raise_obj(PyExc_AttributeError, add(S("Unknown step "), to_str(kind)));
}

// A missing or empty method counts as ALL. A size of None returns the whole frame whatever the
// method, and so does a method that is none of the three names tested below.
nb::object sample(nb::handle df, nb::handle method, nb::handle size) {
    nb::object m = nb::borrow(method);
    if (m.is_none() || length(m) == 0) m = S("ALL");
    if (size.is_none()) return nb::borrow(df);
    nb::object up = m.attr("upper")();
    // head and tail accept a size above the row count and then give all rows.
    if (eq(up, S("TOP"))) return df.attr("head")(size);
    if (eq(up, S("RANDOM"))) return df.attr("sample")(nb::arg("n") = size);
    if (eq(up, S("BOTTOM"))) return df.attr("tail")(size);
    return nb::borrow(df);
}

}  // namespace

// get_eng is static and needs no instance; the step functions call it on ShapewrightC to choose
// their branch.
void add_engine(kvr::ClassBuilder &c) {
    c.def("__init__", "(self)", engine_init);
    c.def("populate_arr_f", "(self)", populate_arr_f,
          "Refill the instance's formula table from the catalogue, ordered by formula name.");
    c.def_static("get_eng", "(df)", get_eng, "The engine (a KVREng member) of a dataframe.");
    c.def("run_step", "(self, df: AllEngineTypes, step: Step) -> AllEngineTypes", run_step,
          "Run one step on the frame and return the resulting frame.");
}

void add_sampling(kvr::ClassBuilder &c) {
    c.def_static("sample",
                 "(df: pd.DataFrame, sampling_method: Optional[str] = 'ALL', sample_size: Optional[int] = 50000) "
                 "-> pd.DataFrame",
                 sample, "A sample of the frame's rows: ALL, TOP, BOTTOM or RANDOM (any letter case).");
}

}  // namespace sw
