// Friendly step descriptions: one line per step for a worksheet's history.
// Any ordinary error while the text is built prints one line and falls back
// to the kind's text, so describing a step never fails and never changes it.
#include "step.hpp"

namespace steps {

namespace {

// Pieces joined in order; a braced list evaluates its items left to right,
// so parameters are read (and a missing one reported) in the order written.
std::string J(std::initializer_list<std::string> pieces) {
    std::string out;
    for (const auto &p : pieces) out += p;
    return out;
}

struct Describer {
    nb::handle module;
    nb::object params;

    nb::object key(const char *name) const { return member(module, "StepParam", name); }
    bool has(const char *name) const { return contains(params, key(name)); }
    nb::object get(const char *name) const { return params[key(name)]; }
    // [X]: the value as an f-string field shows it.
    std::string f(const char *name) const { return kvr::fstr(get(name)); }
    std::string str(nb::handle v) const { return nb::cast<std::string>(to_str(v)); }

    // Items joined by ", ", each through str().
    std::string column_list(nb::handle list) const {
        std::string out;
        Py_ssize_t n = length(list);
        for (Py_ssize_t i = 0; i < n; ++i) {
            out += str(list[nb::int_(i)]);
            if (i + 1 < n) out += ", ";
        }
        return out;
    }
    // Line feeds become blanks, ends trimmed.
    std::string cleaned(const char *name) const {
        return str(to_str(get(name)).attr("replace")(S("\n"), S(" ")).attr("strip")());
    }
    nb::object decoded_code() const {
        static kvr::Lazy b64decode("base64", "b64decode");
        return b64decode(get("CODE_BLOCK")).attr("decode")(S("utf-8"));
    }
    nb::object conn_conf() const {
        return module.attr("ConnConfFactory").attr("create_or_get")(get("CONN_CONF"));
    }

    std::string describe(const std::string &kind) const {
        if (kind == "LOAD") {
            if (has("CONN_CONF")) return "Loading " + kvr::fstr(conn_conf().attr("friendly_long_desc"));
            return "Loading using conn file " + f("CONN_CONF_FILE");
        }
        if (kind == "SAVE") {
            // Through the factory like LOAD, so the dictionary form that
            // worksheet files hold is described too.
            if (has("CONN_CONF")) return "Saving " + kvr::fstr(conn_conf().attr("friendly_long_desc"));
            return "Saving using conn file " + f("CONN_CONF_FILE");
        }
        if (kind == "JOIN") {
            std::string left = f("LEFT_KEY_COLUMN_NAME");
            std::string right = f("RIGHT_KEY_COLUMN_NAME");
            return J({f("JOIN_TECHNIQUE"), " join ", left, " to ", right});
        }
        if (kind == "DELETE_COLUMNS") {
            nb::object cols = get("COLUMN_LIST");
            return (length(cols) == 1 ? "Delete column " : "Delete columns ") + column_list(cols);
        }
        if (kind == "RENAME_COLUMN")
            return J({"Rename column ", f("FROM_COLUMN_NAME"), " to ", f("TO_COLUMN_NAME")});
        if (kind == "RENAME_COLUMNS") {
            nb::object cols = get("COLUMNS_DICT");
            nb::list pairs;
            for (nb::handle k : cols.attr("keys")()) {
                nb::object v = cols[k];
                pairs.append(S(J({kvr::fstr(k), " to ", kvr::fstr(v)})));
            }
            return "Rename columns " + column_list(pairs);
        }
        if (kind == "CHANGE_COLUMN_TYPE")
            return J({"Change column ", f("COLUMN_NAME"), " type to ", f("COLUMN_TYPE")});
        if (kind == "RUN_FILTER") return "Filter with: " + cleaned("FILTER_EXPRESSION");
        if (kind == "RUN_FORMULA") {
            std::string text = J({"Formula: ", f("NEW_COLUMN_NAME"), "=", cleaned("FORMULA_EXPRESSION")});
            if (has("FORMULA_RETURN_TYPE")) {
                nb::object rt = get("FORMULA_RETURN_TYPE");
                if (!rt.is_none() && length(rt) < 1) rt = S("auto");
                text += " Return Type: " + kvr::fstr(rt);
            }
            return text;
        }
        if (kind == "ONE_HOT")
            return J({"One Hot Encoding for ", f("COLUMN_NAME"), " using prefix ", f("COLUMN_PREFIX")});
        if (kind == "CATEGORICAL_MAP")
            return J({"Categorical Mapping for ", f("COLUMN_NAME"), " using suffix ", f("COLUMN_SUFFIX")});
        if (kind == "SPLIT_COLUMN") {
            std::string text = J({"Splitting column for ", f("COLUMN_NAME"), " using '", f("SPLIT_USING"), "'"});
            if (has("NUMBER_OF_SPLITS")) {
                nb::object n = get("NUMBER_OF_SPLITS");
                nb::object gt = nb::steal(PyObject_RichCompare(n.ptr(), nb::int_(-1).ptr(), Py_GT));
                if (!gt.is_valid()) throw nb::python_error();
                if (truthy(gt)) text += " number of splits: " + kvr::fstr(n);
            }
            return text;
        }
        if (kind == "HANDLE_MISSING") {
            std::string text = "Handling missing values with technique: " + f("HANDLE_MISSING_TECHNIQUE");
            if (has("COLUMN_LIST") && length(get("COLUMN_LIST")) > 0)
                text += " for column(s): " + column_list(get("COLUMN_LIST"));
            if (has("HANDLE_MISSING_CUSTOM_VALUE") && length(to_str(get("HANDLE_MISSING_CUSTOM_VALUE"))) > 0)
                text += " custom_value: " + f("HANDLE_MISSING_CUSTOM_VALUE");
            return text;
        }
        if (kind == "NODE_HANDLE_MISSING_INFER") {
            std::string text = "Handling missing values using AI (infer)";
            if (has("COLUMN_LIST") && length(get("COLUMN_LIST")) > 0)
                text += " for column(s): " + column_list(get("COLUMN_LIST"));
            return text;
        }
        if (kind == "PREDICT_API") {
            std::string text = "Predicting using API";
            if (has("PREDICT_API_URL")) text += " URL: " + f("PREDICT_API_URL");
            return text;
        }
        if (kind == "NODE_PREDICT") {
            std::string text = "Predicting using AI/ML model ";
            if (has("NODE_MODEL_MLFLOW_MODEL_URI")) text += str(get("NODE_MODEL_MLFLOW_MODEL_URI"));
            if (has("MODEL_CONF_FILE")) text += str(get("MODEL_CONF_FILE"));
            return text;
        }
        if (kind == "UPDATE_VALUES") {
            return J({"Update values ", f("COLUMN_NAME"), " from value: ", f("OLD_VALUE"), " to value: ",
                      f("NEW_VALUE")});
        }
        if (kind == "RUN_CODE") {
            if (has("SNIPPET_PATH")) {
                nb::object meta = kvr::import_attr("kelvaracore.clipkit", "SnippetMeta");
                nb::object file_name = meta.attr("get_file_name")(get("SNIPPET_PATH"));
                return "Snippet: " + kvr::fstr(meta.attr("get_name_for_users")(file_name));
            }
            nb::object code = decoded_code();
            nb::object util = kvr::import_attr("kelvaracore.util", "CodeMetaUtil");
            return "Run custom code " + kvr::fstr(util.attr("get_last_function_name")(code)) + "()";
        }
        if (kind == "RUN_SQL") {
            nb::object code = decoded_code();
            Py_ssize_t n = length(code);
            nb::object sample = code;
            if (n > 30) sample = add(add(slice(code, 0, 15), S(" ... ")), slice(code, n - 15, n));
            return "Run SQL Query (" + str(sample.attr("replace")(S("\n"), S(""))) + ")";
        }
        if (kind == "SORT") {
            nb::object cols = get("COLUMN_LIST");
            nb::object asc = has("ASCENDING_LIST") ? get("ASCENDING_LIST") : nb::object(nb::list());
            bool all_ascending = length(asc) == 0;
            nb::list items;
            Py_ssize_t n = length(cols);
            for (Py_ssize_t i = 0; i < n; ++i) {
                bool up = all_ascending || truthy(asc[nb::int_(i)]);
                items.append(S(str(cols[nb::int_(i)]) + (up ? " Ascending" : " Descending")));
            }
            return "Sort " + column_list(items);
        }
        if (kind == "GROUP_BY")
            return J({"Group by ", f("COLUMN_LIST"), " and summarize using ", f("GROUP_BY_AGG_DICT")});
        if (kind == "TIME_SAMPLE")
            return J({"Time interval for ", f("TIME_SAMPLE_DATE_COL"), " summarizing ", f("TIME_SAMPLE_SUMMARY_COL"),
                      " wth ", f("TIME_SAMPLE_AGG_METHOD"), " by ", f("TIME_SAMPLE_FREQUENCY"), " frequency"});
        return "Unknown step type";
    }
};

const char *const DESCRIBED[] = {
    "LOAD", "SAVE", "JOIN", "DELETE_COLUMNS", "RENAME_COLUMN", "RENAME_COLUMNS", "CHANGE_COLUMN_TYPE",
    "RUN_FILTER", "RUN_FORMULA", "ONE_HOT", "CATEGORICAL_MAP", "SPLIT_COLUMN", "HANDLE_MISSING",
    "NODE_HANDLE_MISSING_INFER", "PREDICT_API", "NODE_PREDICT", "UPDATE_VALUES", "RUN_CODE", "RUN_SQL",
    "SORT", "GROUP_BY", "TIME_SAMPLE"};

}  // namespace

nb::object friendly_name(nb::handle module, nb::handle step) {
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object step_type = step.attr("step_type");
            for (const char *k : DESCRIBED)
                if (eq(step_type, member(module, "StepType", k)))
                    return S(Describer{module, step.attr("step_params")}.describe(k));
            return S("Unknown step type");
        },
        [&](nb::python_error &e) -> nb::object {
            kvr::ClassBuilder::builtin("print")(S("Could not get friendly name: " + kvr::fstr(e.value())));
            return to_str(step.attr("step_type"));
        });
}

}  // namespace steps
