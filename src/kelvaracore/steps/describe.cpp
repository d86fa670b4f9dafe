// Friendly step descriptions: one line per step for a worksheet's history.
// Any ordinary error while the text is built prints one line and falls back
// to the kind's text, so describing a step never fails and never changes it.
#include "step.hpp"

namespace steps {

namespace {

// Descriptions are joined by kvr::fcat: a braced list evaluates its items
// left to right, so parameters are read (and a missing one reported) in the
// order written, and texts stay interpreter strings throughout (lone
// surrogates included).

struct Describer {
    // Held as the step gave it and only read here. Membership tests and indexing by StepParam
    // members are all the code asks of it, apart from what each value must support.
    nb::object params;

    // The member is looked up on the Python class at each call, so a name StepParam does not
    // define raises here and ends in the fallback of friendly_name.
    nb::object key(const char *name) const { return kvr::g("StepParam").attr(name); }
    // Tests presence only: a key holding None or an empty list still counts, which is why some
    // branches also check the length.
    bool has(const char *name) const { return contains(params, key(name)); }
    // A missing key raises instead of yielding a default, so an optional parameter has to be
    // guarded by has() first.
    nb::object get(const char *name) const { return params[key(name)]; }
    // [X]: the value as an f-string field shows it.
    nb::object f(const char *name) const { return kvr::fcat({get(name)}); }

    // Items joined by ", ", each through str().
    nb::object column_list(nb::handle list) const {
        // Separators go into the list as items of their own and the join uses an empty string: two
        // names a and b become the three items "a", ", ", "b". An empty list gives an empty text.
        nb::list out;
        Py_ssize_t n = length(list);
        for (Py_ssize_t i = 0; i < n; ++i) {
            nb::object item = list[nb::int_(i)];
            out.append(to_str(item));
            if (i + 1 < n) out.append(S(", "));
        }
        return S("").attr("join")(out);
    }
    // Line feeds become blanks, ends trimmed; a carriage return stays (not
    // kvr::one_line, which turns both into blanks: the description keeps it).
    nb::object cleaned(const char *name) const {
        // Each line feed becomes exactly one blank and inner runs are not collapsed: "x >\n 1"
        // turns into "x >  1" with two blanks. Going through to_str first lets a value that is not
        // a string pass too.
        return to_str(get(name)).attr("replace")(S("\n"), S(" ")).attr("strip")();
    }
    nb::object decoded_code() const {
        // CODE_BLOCK holds the source as base64 text; both RUN_CODE and RUN_SQL read it through
        // here.
        return kvr::text_from_b64(get("CODE_BLOCK"));
    }
    nb::object conn_conf() const {
        return kvr::g("ConnConfFactory").attr("create_or_get")(get("CONN_CONF"));
    }

    // Each branch returns by itself, and kind is one of the names in DESCRIBED. A new kind needs
    // both an entry there and a branch here.
    nb::object describe(const std::string &kind) const {
        if (kind == "LOAD") {
            // The configuration wins when both parameters are present. With neither, reading
            // CONN_CONF_FILE raises and the step falls back to its kind's text.
            if (has("CONN_CONF")) return kvr::fcat({S("Loading "), conn_conf().attr("friendly_long_desc")});
            return kvr::fcat({S("Loading using conn file "), f("CONN_CONF_FILE")});
        }
        if (kind == "SAVE") {
            // Through the factory like LOAD, so the dictionary form that
            // worksheet files hold is described too.
            if (has("CONN_CONF")) return kvr::fcat({S("Saving "), conn_conf().attr("friendly_long_desc")});
            return kvr::fcat({S("Saving using conn file "), f("CONN_CONF_FILE")});
        }
        if (kind == "JOIN") {
            // Both key columns are read ahead of the technique, so if all three are missing the
            // printed error is about the left key.
            nb::object left = f("LEFT_KEY_COLUMN_NAME");
            nb::object right = f("RIGHT_KEY_COLUMN_NAME");
            return kvr::fcat({f("JOIN_TECHNIQUE"), S(" join "), left, S(" to "), right});
        }
        if (kind == "DELETE_COLUMNS") {
            nb::object cols = get("COLUMN_LIST");
            // Only a count of exactly one takes the singular; an empty list reads as the plural
            // with nothing after it.
            return kvr::fcat({S(length(cols) == 1 ? "Delete column " : "Delete columns "), column_list(cols)});
        }
        if (kind == "RENAME_COLUMN")
            return kvr::fcat({S("Rename column "), f("FROM_COLUMN_NAME"), S(" to "), f("TO_COLUMN_NAME")});
        if (kind == "RENAME_COLUMNS") {
            nb::object cols = get("COLUMNS_DICT");
            nb::list pairs;
            // Each entry becomes one "old to new" text, and column_list then joins them: {"a":
            // "b", "c": "d"} gives "Rename columns a to b, c to d".
            for (nb::handle k : cols.attr("keys")()) {
                nb::object v = cols[k];
                pairs.append(kvr::fcat({k, S(" to "), v}));
            }
            return kvr::fcat({S("Rename columns "), column_list(pairs)});
        }
        if (kind == "CHANGE_COLUMN_TYPE")
            return kvr::fcat({S("Change column "), f("COLUMN_NAME"), S(" type to "), f("COLUMN_TYPE")});
        if (kind == "RUN_FILTER") return kvr::fcat({S("Filter with: "), cleaned("FILTER_EXPRESSION")});
        if (kind == "RUN_FORMULA") {
            nb::object text = kvr::fcat({S("Formula: "), f("NEW_COLUMN_NAME"), S("="), cleaned("FORMULA_EXPRESSION")});
            if (has("FORMULA_RETURN_TYPE")) {
                nb::object rt = get("FORMULA_RETURN_TYPE");
                // An empty return type is shown as "auto". None is ruled out before the length is
                // taken, since it has none, and is shown as it is.
                if (!rt.is_none() && length(rt) < 1) rt = S("auto");
                text = kvr::fcat({text, S(" Return Type: "), rt});
            }
            return text;
        }
        if (kind == "ONE_HOT")
            return kvr::fcat({S("One Hot Encoding for "), f("COLUMN_NAME"), S(" using prefix "), f("COLUMN_PREFIX")});
        if (kind == "CATEGORICAL_MAP")
            return kvr::fcat({S("Categorical Mapping for "), f("COLUMN_NAME"), S(" using suffix "), f("COLUMN_SUFFIX")});
        if (kind == "SPLIT_COLUMN") {
            nb::object text =
                kvr::fcat({S("Splitting column for "), f("COLUMN_NAME"), S(" using '"), f("SPLIT_USING"), S("'")});
            if (has("NUMBER_OF_SPLITS")) {
                nb::object n = get("NUMBER_OF_SPLITS");
                // Compared by Python's own rules, so the count appears only above -1: 0 is shown,
                // -1 leaves the text without a count.
                if (truthy(kvr::take(PyObject_RichCompare(n.ptr(), nb::int_(-1).ptr(), Py_GT)))) text = kvr::fcat({text, S(" number of splits: "), n});
            }
            return text;
        }
        if (kind == "HANDLE_MISSING") {
            nb::object text = kvr::fcat({S("Handling missing values with technique: "), f("HANDLE_MISSING_TECHNIQUE")});
            // A list that is present but empty is treated like an absent one, so no dangling "for
            // column(s):" appears.
            if (has("COLUMN_LIST") && length(get("COLUMN_LIST")) > 0)
                text = kvr::fcat({text, S(" for column(s): "), column_list(get("COLUMN_LIST"))});
            // The length is that of the value's text, not of the value, so a number such as 0 is
            // shown and only a value with empty text is left out.
            if (has("HANDLE_MISSING_CUSTOM_VALUE") && length(to_str(get("HANDLE_MISSING_CUSTOM_VALUE"))) > 0)
                text = kvr::fcat({text, S(" custom_value: "), f("HANDLE_MISSING_CUSTOM_VALUE")});
            return text;
        }
        if (kind == "NODE_HANDLE_MISSING_INFER") {
            nb::object text = S("Handling missing values using AI (infer)");
            if (has("COLUMN_LIST") && length(get("COLUMN_LIST")) > 0)
                text = kvr::fcat({text, S(" for column(s): "), column_list(get("COLUMN_LIST"))});
            return text;
        }
        if (kind == "PREDICT_API") {
            nb::object text = S("Predicting using API");
            if (has("PREDICT_API_URL")) text = kvr::fcat({text, S(" URL: "), f("PREDICT_API_URL")});
            return text;
        }
        if (kind == "NODE_PREDICT") {
            nb::object text = S("Predicting using AI/ML model ");
            if (has("NODE_MODEL_MLFLOW_MODEL_URI")) text = kvr::fcat({text, to_str(get("NODE_MODEL_MLFLOW_MODEL_URI"))});
            if (has("MODEL_CONF_FILE")) text = kvr::fcat({text, to_str(get("MODEL_CONF_FILE"))});
            return text;
        }
        if (kind == "UPDATE_VALUES") {
            return kvr::fcat({S("Update values "), f("COLUMN_NAME"), S(" from value: "), f("OLD_VALUE"), S(" to value: "),
                      f("NEW_VALUE")});
        }
        if (kind == "RUN_CODE") {
            // A snippet path takes precedence, and CODE_BLOCK is then not read at all.
            if (has("SNIPPET_PATH")) {
                nb::object meta = kvr::import_attr("kelvaracore.clipkit", "SnippetMeta");
                nb::object file_name = meta.attr("get_file_name")(get("SNIPPET_PATH"));
                return kvr::fcat({S("Snippet: "), meta.attr("get_name_for_users")(file_name)});
            }
            nb::object code = decoded_code();
            nb::object util = kvr::import_attr("kelvaracore.util", "CodeMetaUtil");
            return kvr::fcat({S("Run custom code "), util.attr("get_last_function_name")(code), S("()")});
        }
        if (kind == "RUN_SQL") {
            nb::object code = decoded_code();
            Py_ssize_t n = length(code);
            nb::object sample = code;
            // Above 30 characters only the first and last 15 are kept, so the halves never
            // overlap: a text of 40 loses its middle 10. Line feeds are dropped after the cut and
            // therefore count towards the 30.
            if (n > 30) sample = kvr::fcat({slice(code, 0, 15), S(" ... "), slice(code, n - 15, n)});
            return kvr::fcat({S("Run SQL Query ("), sample.attr("replace")(S("\n"), S("")), S(")")});
        }
        if (kind == "SORT") {
            nb::object cols = get("COLUMN_LIST");
            // A missing or empty ASCENDING_LIST means every column ascends. Otherwise it is read
            // by position and needs an entry per column: columns a, b with [True, False] give
            // "Sort a Ascending, b Descending".
            nb::object asc = has("ASCENDING_LIST") ? get("ASCENDING_LIST") : nb::object(nb::list());
            bool all_ascending = length(asc) == 0;
            nb::list items;
            Py_ssize_t n = length(cols);
            for (Py_ssize_t i = 0; i < n; ++i) {
                // The flag is tested first so that an empty list is never indexed.
                bool up = all_ascending || truthy(asc[nb::int_(i)]);
                nb::object col = cols[nb::int_(i)];
                items.append(kvr::fcat({to_str(col), S(up ? " Ascending" : " Descending")}));
            }
            return kvr::fcat({S("Sort "), column_list(items)});
        }
        // The list and the dictionary appear in Python's own notation, brackets and quotes
        // included, not joined as column_list would.
        if (kind == "GROUP_BY")
            return kvr::fcat({S("Group by "), f("COLUMN_LIST"), S(" and summarize using "), f("GROUP_BY_AGG_DICT")});
        if (kind == "TIME_SAMPLE")
            return kvr::fcat({S("Time interval for "), f("TIME_SAMPLE_DATE_COL"), S(" summarizing "),
                      f("TIME_SAMPLE_SUMMARY_COL"), S(" wth "), f("TIME_SAMPLE_AGG_METHOD"), S(" by "),
                      f("TIME_SAMPLE_FREQUENCY"), S(" frequency")});
        // Reached only if a name is added to DESCRIBED without a branch above.
        return S("Unknown step type");
    }
};

// Each name serves twice: as the StepType attribute friendly_name compares with, and as the kind
// describe branches on. The spelling must match both.
const char *const DESCRIBED[] = {
    "LOAD", "SAVE", "JOIN", "DELETE_COLUMNS", "RENAME_COLUMN", "RENAME_COLUMNS", "CHANGE_COLUMN_TYPE",
    "RUN_FILTER", "RUN_FORMULA", "ONE_HOT", "CATEGORICAL_MAP", "SPLIT_COLUMN", "HANDLE_MISSING",
    "NODE_HANDLE_MISSING_INFER", "PREDICT_API", "NODE_PREDICT", "UPDATE_VALUES", "RUN_CODE", "RUN_SQL",
    "SORT", "GROUP_BY", "TIME_SAMPLE"};

}  // namespace

nb::object friendly_name(nb::handle step) {
    return kvr::try_except(
        [&]() -> nb::object {
            // The type is compared with each listed member in turn and the first match decides.
            // step_params is read only after a match, so a step of an unlisted type is answered
            // without it.
            nb::object step_type = step.attr("step_type");
            for (const char *k : DESCRIBED)
                if (eq(step_type, kvr::g("StepType").attr(k))) return Describer{step.attr("step_params")}.describe(k);
            return S("Unknown step type");
        },
        [&](nb::python_error &e) -> nb::object {
            // Goes through Python's print, so it follows a redirected sys.stdout. Nothing of a
            // half-built description is kept; the type's own text is returned instead.
            kvr::ClassBuilder::builtin("print")(kvr::fcat({S("Could not get friendly name: "), e.value()}));
            return to_str(step.attr("step_type"));
        });
}

}  // namespace steps
