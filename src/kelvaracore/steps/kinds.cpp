// The step kinds and the step parameter keys: string enumerations whose
// values equal their names, so a member and its name are one dictionary key.
#include "kinds.hpp"

namespace steps {

namespace {

// The member whose value, upper-cased, equals the upper-cased text of the
// argument (or of its "value" attribute); ValueError otherwise.
nb::object from_value(nb::handle cls, nb::handle value) {
    // Only a missing attribute means "no value": other errors of the lookup pass.
    nb::object taken = kvr::has_attr(value, "value") ? nb::object(value.attr("value")) : nb::borrow(value);
    nb::object wanted = to_str(taken).attr("upper")();
    for (nb::handle m : cls) {
        if (eq(to_str(m.attr("value")).attr("upper")(), wanted)) return cls(m);
    }
    // Built as an interpreter string, so any text the value holds is shown.
    nb::object text = kvr::take(PyObject_Format(value.ptr(), nullptr));
    kvr::raise_obj(PyExc_ValueError, add(add(text, S(" is not a valid ")), to_str(cls)));
}

nb::object upper_text(nb::handle self) {
    // A plain str, whatever the member's own type.
    nb::object value = self.attr("value");
    return to_str(nb::handle((PyObject *)&PyUnicode_Type).attr("__str__")(value).attr("upper")());
}

bool is_load_step(nb::handle step_type) { return eq(to_str(step_type), S("LOAD")); }

}  // namespace

void add_kinds(kvr::Module &m) {
    kvr::EnumBuilder(m, "StepType", kvr::EnumMixin::Str)
        .doc("The kinds of worksheet step. Kinds starting with NODE_ run only on a worker.")
        .members({"LOAD", "SAVE", "JOIN", "DELETE_COLUMNS", "RENAME_COLUMN", "RENAME_COLUMNS",
                  "CHANGE_COLUMN_TYPE", "RUN_FILTER", "RUN_FORMULA", "ONE_HOT", "CATEGORICAL_MAP",
                  "SPLIT_COLUMN", "HANDLE_MISSING", "UPDATE_VALUES", "RUN_CODE", "SORT", "GROUP_BY",
                  "TIME_SAMPLE", "PREDICT_API", "RUN_SQL", "NODE_HANDLE_MISSING_INFER", "NODE_PREDICT",
                  "NODE_MODEL_BUILD", "NODE_RUN_SQL"})
        .def_class("from_value", "(cls, value: Union[str, Enum]) -> Enum", from_value,
                   "The member named by a text of any letter case, or by an object's 'value'.")
        .def("__str__", "(self) -> str", upper_text)
        .def_static("is_load_step", "(step_type: StepType) -> bool", is_load_step,
                    "Whether the kind (a member or its text) is LOAD.")
        .finish();

    kvr::EnumBuilder(m, "StepParam", kvr::EnumMixin::Str)
        .doc("The keys of a step's parameter dictionary.")
        .members({"CONN_CONF", "CONN_CONF_FILE", "NODE_ENG_CONF", "COLUMN_NAME", "NEW_COLUMN_NAME",
                  "COLUMN_LIST", "MODEL_COLUMN_LIST", "FROM_COLUMN_NAME", "TO_COLUMN_NAME", "COLUMNS_DICT",
                  "COLUMN_TYPE", "FILTER_EXPRESSION", "FORMULA_EXPRESSION", "FORMULA_RETURN_TYPE",
                  "COLUMN_PREFIX", "COLUMN_SUFFIX", "SPLIT_USING", "NUMBER_OF_SPLITS",
                  "HANDLE_MISSING_TECHNIQUE", "HANDLE_MISSING_CUSTOM_VALUE", "OLD_VALUE", "NEW_VALUE",
                  "CODE_BLOCK", "TABLE_NAME", "COMPRESSION_ALGO", "DF_DTYPE_DICT", "ASCENDING_LIST",
                  "GROUP_BY_AGG_DICT", "SNIPPET_PATH", "SNIPPET_PARAMS", "TIME_SAMPLE_DATE_COL",
                  "TIME_SAMPLE_SUMMARY_COL", "TIME_SAMPLE_AGG_METHOD", "TIME_SAMPLE_FREQUENCY",
                  "PREDICT_API_URL", "PREDICT_API_TOKEN", "PREDICT_API_BATCH_SIZE", "PREDICT_API_MODEL_ID",
                  "PREDICT_API_GROUND_TRUTH_COL", "LEFT_KEY_COLUMN_NAME", "RIGHT_LEAFBOOK_UUID",
                  "RIGHT_LEAFBOOK_NAME", "RIGHT_KEY_COLUMN_NAME", "JOIN_TECHNIQUE", "JOIN_SUFFIX_FOR_OVERLAP",
                  "JOIN_SUMMARY_COLUMN", "NODE_MODEL_MLFLOW_MODEL_URI", "MODEL_CONF", "MODEL_CONF_FILE",
                  "MODEL_FORECAST_HORIZON", "MODEL_PROBLEM_TYPE"})
        .def_class("from_value", "(cls, value: Union[str, Enum]) -> Enum", from_value,
                   "The member named by a text of any letter case, or by an object's 'value'.")
        .def("__str__", "(self) -> str", upper_text)
        .finish();
}

}  // namespace steps
