// Module imports, the formula table, the engine test and the step dispatcher.
#include "common.hpp"

namespace sw {

static kvr::Globals module_globals;
static PyObject *module_namespace = nullptr;

void set_globals(nb::handle d) {
    module_globals.set(d);
    Py_XINCREF(d.ptr());
    Py_XSETREF(module_namespace, d.ptr());
}

nb::handle module_dict() { return module_namespace; }

nb::object g(const char *name) { return module_globals(name); }

bool is_engine(nb::handle engine, const char *member) { return eq(engine, g("KVREng").attr(member)); }

void add_imports(kvr::Module &m) {
    m.add("base64", kvr::import("base64"));
    m.add("os", kvr::import("os"));
    m.add("sys", kvr::import("sys"));
    m.add("datetime", kvr::import_attr("datetime", "datetime"));
    m.add("BytesIO", kvr::import_attr("io", "BytesIO"));
    nb::object typing = kvr::import("typing");
    for (const char *n : {"Optional", "cast", "Any"}) m.add(n, typing.attr(n));
    m.add("ast", kvr::import("ast"));
    m.add("pd", kvr::import("pandas"));
    nb::object api_base = kvr::import("kelvaracore.api_base");
    for (const char *n : {"ConnConfFactory", "InMemoryConnConf", "HomeshelfConnConf"}) m.add(n, api_base.attr(n));
    m.add("basetuning_glbl", kvr::import_attr("kelvaracore.basetuning", "basetuning_glbl"));
    nb::object chronwarden = kvr::import("kelvaracore.chronwarden");
    m.add("get_logger", chronwarden.attr("get_logger"));
    m.add("Log", chronwarden.attr("Log"));
    nb::object baseglyphs = kvr::import("kelvaracore.baseglyphs");
    for (const char *n : {"KVRFunction", "KVREng", "Baseglyphs"}) m.add(n, baseglyphs.attr(n));
    m.add("ShapewrightC2", kvr::import_attr("kelvaracore.shapewright2", "ShapewrightC2"));
    m.add("AllEngineTypes", kvr::import_attr("kelvaracore.motorkit", "AllEngineTypes"));
    nb::object steps = kvr::import("kelvaracore.steps");
    for (const char *n : {"Step", "StepType", "StepParam"}) m.add(n, steps.attr(n));
    m.add("SQLHelper", kvr::import_attr("kelvaracore.uncompiled", "SQLHelper"));
    nb::object util = kvr::import("kelvaracore.util");
    for (const char *n : {"SQLUtil", "CodeMetaUtil"}) m.add(n, util.attr(n));
}

namespace {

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

}  // namespace

void add_engine(kvr::ClassBuilder &c) {
    c.def("__init__", "(self)", [](nb::handle self) {
        self.attr("arr_f") = nb::list();
        self.attr("populate_arr_f")();
    });
    c.def("populate_arr_f", "(self)", [](nb::handle self) {
        static kvr::Lazy itemgetter("operator", "itemgetter");
        nb::object arr_f = self.attr("arr_f");
        arr_f.attr("clear")();
        nb::object records = g("ShapewrightC2").attr("arr_fn");
        nb::object sorted_records =
            nb::borrow(PyEval_GetBuiltins()).attr("__getitem__")("sorted")(records, nb::arg("key") = itemgetter(1));
        nb::object KVRFunction = g("KVRFunction");
        for (nb::handle rec : sorted_records) arr_f.attr("append")(KVRFunction(rec));
    }, "Refill the instance's formula table from the catalogue, ordered by formula name.");
    c.def_static("get_eng", "(df)", [](nb::handle df) { return g("KVREng").attr("get_eng")(df); },
                 "The engine (a KVREng member) of a dataframe.");
    c.def("run_step", "(self, df: AllEngineTypes, step: Step) -> AllEngineTypes",
          [](nb::handle self, nb::handle df, nb::handle step) -> nb::object {
        nb::object kind = step.attr("step_type");
        kvr::check(!kind.is_none());
        nb::object kind_text = to_str(kind);
        kvr::check(!truthy(kind_text.attr("startswith")(S("NODE_"))),
                   "Worker steps need to be run in the child class at the Worker");
        nb::object StepType = g("StepType");
        for (const Route &r : ROUTES) {
            if (!eq(kind, StepType.attr(r.kind))) continue;
            nb::object handler = self.attr(r.handler);
            if (std::string(r.kind) == "RUN_SQL")
                return handler(nb::arg("table__4__sql") = df, nb::arg("step") = step);
            nb::object result = handler(df, step);
            if (std::string(r.kind) == "SAVE") return nb::borrow(df);
            return result;
        }
        kvr::raise_obj(PyExc_AttributeError, add(S("Unknown step "), to_str(kind)));
    }, "Run one step on the frame and return the resulting frame.");
}

void add_sampling(kvr::ClassBuilder &c) {
    c.def_static("sample", "(df: pd.DataFrame, sampling_method: Optional[str] = 'ALL', sample_size: Optional[int] = 50000) -> pd.DataFrame",
                 [](nb::handle df, nb::handle method, nb::handle size) -> nb::object {
        nb::object m = nb::borrow(method);
        if (m.is_none() || length(m) == 0) m = S("ALL");
        if (size.is_none()) return nb::borrow(df);
        nb::object up = m.attr("upper")();
        if (eq(up, S("TOP"))) return df.attr("head")(size);
        if (eq(up, S("RANDOM"))) return df.attr("sample")(nb::arg("n") = size);
        if (eq(up, S("BOTTOM"))) return df.attr("tail")(size);
        return nb::borrow(df);
    }, "A sample of the frame's rows: ALL, TOP, BOTTOM or RANDOM (any letter case).");
}

}  // namespace sw
