// The data preparation calls, custom code, snippet and SQL steps, and the
// join step: each builds one step and runs it with `run_step`.
#include "common.hpp"

namespace taskwarden {

namespace {

// Step of the kind from (key, value) pairs in order, run with run_step.
void run(nb::handle self, const char *kind, std::initializer_list<std::pair<const char *, nb::handle>> params) {
    // The dict keeps insertion order, so the step carries its parameters in the order the caller
    // wrote them. `run_step` gets no `record_step` here, which leaves it true: a step sent this
    // way joins the worksheet's history once it succeeds, and a failed one raises SystemError out
    // of the calling member.
    nb::dict d;
    for (auto &kv : params) d[param(kv.first)] = kv.second;
    self.attr("run_step")(make_step(kind, d));
}

using H = nb::handle;

// A member that records one step of `kind` whose parameters are the
// method's arguments in order, under these keys.
struct PlainStep {
    // `params` is the Python signature text, `self` included. `kind` is the step type and need not
    // resemble `name`: `filter` runs RUN_FILTER.
    const char *name, *params, *kind;
    // Position is the link: the first key belongs to the first argument after `self`, the second
    // to the next. A row with fewer than four keys leaves the other pointers null, and
    // `add_plain_step` skips those.
    const char *keys[4];  // up to four, the rest null
    const char *doc;
};

// A row fits only a member that passes its arguments on untouched. One that omits an optional
// argument or works out a default needs a function of its own, as `handle_missing` and
// `sort_column` have.
const PlainStep STEPS_BEFORE_MISSING[] = {
    {"delete_columns", "(self, column_list: list[str])", "DELETE_COLUMNS", {"COLUMN_LIST"},
     "Deletes column(s) using the provided list"},
    {"rename_column", "(self, from_column_name: str, to_column_name: str)", "RENAME_COLUMN",
     {"FROM_COLUMN_NAME", "TO_COLUMN_NAME"}, "Renames a single column from one name to another."},
    {"rename_columns", "(self, columns_dict: dict)", "RENAME_COLUMNS", {"COLUMNS_DICT"},
     "Renames multiple columns at once using a dictionary mapping old names to new names."},
    {"change_column_type", "(self, column_name: str, column_type: str)", "CHANGE_COLUMN_TYPE",
     {"COLUMN_NAME", "COLUMN_TYPE"}, "Changes the data type of a specified column."},
    {"filter", "(self, filter_expression: str)", "RUN_FILTER", {"FILTER_EXPRESSION"},
     "Filters the DataFrame rows based on a provided conditional expression."},
    {"one_hot", "(self, column_name: str, column_prefix: str)", "ONE_HOT", {"COLUMN_NAME", "COLUMN_PREFIX"},
     "Converts a categorical column into multiple one-hot encoded columns."},
    {"categorical_map", "(self, column_name: str, column_suffix: str)", "CATEGORICAL_MAP",
     {"COLUMN_NAME", "COLUMN_SUFFIX"},
     "Maps categorical values of a specified column into numeric or string representations."},
    {"split_column", "(self, column_name: str, split_using: str)", "SPLIT_COLUMN", {"COLUMN_NAME", "SPLIT_USING"},
     "Splits the values of a column into multiple parts using a specified delimiter."},
};

// Argument names and keys differ in places: `columns` of group_by_column travels as COLUMN_LIST
// and `aggregation` as GROUP_BY_AGG_DICT. Swapping two arguments in a signature without swapping
// their keys would send each value under the other's key.
const PlainStep STEPS_AFTER_SORT[] = {
    {"group_by_column", "(self, columns: list[str], aggregation: dict)", "GROUP_BY",
     {"COLUMN_LIST", "GROUP_BY_AGG_DICT"},
     "Groups the DataFrame by specified columns and applies aggregation functions."},
    {"time_sample", "(self, date_column: str, summary_column: str, summary_method: str, frequency: str)",
     "TIME_SAMPLE",
     {"TIME_SAMPLE_DATE_COL", "TIME_SAMPLE_SUMMARY_COL", "TIME_SAMPLE_AGG_METHOD", "TIME_SAMPLE_FREQUENCY"},
     "Performs time-based sampling or aggregation of the data using a date column and specified frequency."},
    {"update_values", "(self, column_name: str, old_value: str, new_value: str)", "UPDATE_VALUES",
     {"COLUMN_NAME", "OLD_VALUE", "NEW_VALUE"},
     "Replaces occurrences of an old value with a new value in a specified column."},
    {"run_formula", "(self, new_column_name: str, formula_expression: str)", "RUN_FORMULA",
     {"NEW_COLUMN_NAME", "FORMULA_EXPRESSION"},
     "Creates a new column by evaluating a formula expression involving existing columns."},
};

void add_plain_step(kvr::ClassBuilder &c, const PlainStep &row) {
    // The lambda keeps just this pointer and runs long after `add_prep` has returned, so the row
    // must live as long as the module. The tables at namespace level do; a row built on the stack
    // would not.
    const PlainStep *r = &row;
    c.def(row.name, row.params, [r](const kvr::Call &call) {
        nb::dict d;
        // Argument 0 is `self`, so the values start at 1. For `rename_column("a", "b")` the loop
        // stores call[1], "a", under FROM_COLUMN_NAME and call[2], "b", under TO_COLUMN_NAME, then
        // passes the two null keys without moving `i`.
        size_t i = 1;
        for (const char *key : r->keys)
            if (key) d[param(key)] = call[i++];
        call[0].attr("run_step")(make_step(r->kind, d));
    }, row.doc);
}

void handle_missing(H self, H technique, H custom_value, H column_list) {
    nb::dict d;
    d[param("HANDLE_MISSING_TECHNIQUE")] = technique;
    d[param("HANDLE_MISSING_CUSTOM_VALUE")] = custom_value;
    // With None the key is left out altogether instead of being sent with an empty value. An empty
    // list is not None and is sent as it is. The custom value above goes along whatever the
    // technique.
    if (!column_list.is_none()) d[param("COLUMN_LIST")] = column_list;
    self.attr("run_step")(make_step("HANDLE_MISSING", d));
}

// Columns without their own order (or with a list of another length) sort ascending.
void sort_column(H self, H column_list, H ascending) {
    nb::object asc = nb::borrow(ascending);
    // A list of the wrong length is dropped whole, not padded: columns ["a", "b"] with ascending
    // [False] give [True, True], so "a" sorts ascending too. The caller's own list is left
    // unchanged.
    if (asc.is_none() || length(asc) != length(column_list)) {
        nb::list all;
        for (Py_ssize_t i = 0, n = length(column_list); i < n; ++i) all.append(true);
        asc = all;
    }
    run(self, "SORT", {{"COLUMN_LIST", column_list}, {"ASCENDING_LIST", asc}});
}

}  // namespace

// The two members with logic of their own are registered between the tables, which gives the class
// its members in this order.
void add_prep(kvr::ClassBuilder &c) {
    for (const PlainStep &row : STEPS_BEFORE_MISSING) add_plain_step(c, row);
    c.def("handle_missing", "(self, technique: str, custom_value: str, column_list: list[str] | None = None)",
          handle_missing,
          "Handles missing values in the specified columns using a given technique or a custom value.");
    c.def("sort_column", "(self, column_list: list[str], ascending: list[bool] | None = None)", sort_column,
          "Sorts the DataFrame by specified columns in ascending or descending order.");
    for (const PlainStep &row : STEPS_AFTER_SORT) add_plain_step(c, row);
}

namespace {

// What travels is the function's source text alone. Values it closes over and globals of the
// caller's session are not captured with it.
auto run_custom_code(H self, H custom_function) {
    nb::object code = self.attr("_get_custom_function_code")(custom_function);
    // Empty source ends the call quietly: no step is run or recorded, and nothing is raised.
    if (!truthy(code)) return;
    run(self, "RUN_CODE", {{"CODE_BLOCK", kvr::b64_from_text(code)}});

}

auto load_snippet(H self, H snippet_name) {
    nb::object os_path = kvr::os_path();
    // The name comes without its extension: "churn" gives the relative path snippets/churn.py,
    // which is also the path the error message below shows.
    nb::object rel = os_path.attr("join")("snippets", add(snippet_name, nb::str(".py")));
    nb::object found;
    // A lookup that raises and a path that does not exist both end as `located` false, so the
    // caller sees one FileNotFoundError whichever way the search failed.
    bool located = kvr::try_except(
        [&]() {
            found = self.attr("get_file_path_in_caller_stack")(rel);
            kvr::check(truthy(os_path.attr("exists")(found)));
            return true;
        },
        [&](nb::python_error &) { return false; });
    if (!located)
        kvr::raise_obj(PyExc_FileNotFoundError,
                       fcat({nb::str("Could not locate snippet '"), to_str(snippet_name),
                             nb::str("'. Please make sure "), to_str(rel),
                             nb::str(" exists in the same directory as where the snippet is run from.")}));
    // Reading happens outside the guarded block, so a file that exists but cannot be read or
    // decoded raises its own error, not the "could not locate" one.
    nb::object code = kvr::read_text(found);
    nb::object helper = kvr::import_attr("kelvaracore.clipkit", "SnippetHelper");
    nb::object path = helper.attr("get_snippet_sharing_friendly_path")(found);
    // The metadata is built with the converted path, not with `found`, which serves only for
    // reading the file. `run_snippet` later sends the path held by this metadata.
    nb::object meta =
        helper.attr("get_snippet_meta")(nb::arg("snippet_path") = path, nb::arg("code_block") = code);
    return nb::make_tuple(meta, code);

}

auto run_snippet(H self, H snippet_name, nb::dict kwargs) {
    // A missing snippet raises here, before a step is built, so nothing reaches the worker.
    auto parts = kvr::unpack(self.attr("_load_snippet")(snippet_name), 2);
    nb::object meta = parts[0], code = parts[1];
    nb::object encoded = kvr::b64_from_text(code);
    // The parameters are sent even when there are none, as an empty dict. `run_snippet("churn",
    // days=30)` sends {"days": 30}; the values stay Python objects here and are not turned into
    // text.
    nb::dict snippet_params;
    for (auto kv : kwargs) snippet_params[kv.first] = kv.second;
    run(self, "RUN_CODE",
        {{"SNIPPET_PATH", meta.attr("snippet_path")}, {"CODE_BLOCK", encoded}, {"SNIPPET_PARAMS", snippet_params}});

}

// The SQL text shares the CODE_BLOCK key and its base64 form with the code steps; the step kind
// tells them apart. `sql_table_name` has to be the name the query itself uses for the current
// data.
auto run_custom_sql(H self, H custom_sql, H sql_table_name) {
    run(self, "RUN_SQL", {{"CODE_BLOCK", kvr::b64_from_text(custom_sql)}, {"TABLE_NAME", sql_table_name}});

}

nb::object get_custom_function_code(H custom_function) {
    nb::object code;
    kvr::try_except(
        [&]() {
            nb::object inspect = kvr::import("inspect");
            // `inspect.getsource` also accepts modules, which are not callable, so without this
            // test a module would yield its whole source. The error is raised inside the guarded
            // block, so the handler below wraps it too and puts "Could not capture custom code."
            // before its text.
            if (!PyCallable_Check(custom_function.ptr()))
                kvr::raise(PyExc_AttributeError, "Parameter passed as custom code is not a function (not callable)");
            // Being callable is not enough: a built-in such as `len` has no Python source and
            // makes this raise TypeError, which the handler turns into AttributeError with the
            // original as its cause.
            code = inspect.attr("getsource")(custom_function);
        },
        [&](nb::python_error &e) {
            kvr::raise_from(e, PyExc_AttributeError, "Could not capture custom code. " + kvr::text(e.value()));
        });
    return code;

}

}  // namespace

void add_code(kvr::ClassBuilder &c) {
    c.def("run_custom_code", "(self, custom_function)", run_custom_code,
          "Runs a custom Python function's code on the worker.\n\n"
          "Args:\n"
          "    custom_function: A Python function object whose source code is executed remotely.");
    c.def("_load_snippet", "(self, snippet_name: str) -> tuple[SnippetMeta, str]", load_snippet);
    c.def("run_snippet", "(self, snippet_name: str, **kwargs)", run_snippet,
          "Runs a predefined snippet (a .py file) from the caller's directory stack.\n\n"
          "Args:\n"
          "    snippet_name (str): The snippet's name (without `.py` extension).\n"
          "    **kwargs: Parameters passed to the snippet's code.");
    c.def("run_custom_sql", "(self, custom_sql: str, sql_table_name: str)", run_custom_sql,
          "Executes a custom SQL query against the current data, treating it as a table with a given name.");
    // Static because `run_custom_code` looks it up on the instance and passes the function alone;
    // as an ordinary method it would receive `self` as an extra argument.
    c.def_static("_get_custom_function_code", "(custom_function) -> str", get_custom_function_code);
}

namespace {

auto join_member(H self, H conn_conf_in, H left_key, H right_key, H right_name, H technique, H suffix, H summary) {
    // None, an empty text and an empty dict all stop here, before an attempt to parse them.
    if (!truthy(conn_conf_in)) kvr::raise(PyExc_ValueError, "Right conn_conf to join must be provided");
    nb::object conf = load_json_if_text(conn_conf_in);
    // The check comes after the text is loaded, so it covers both forms of input: JSON text that
    // holds a list is refused just as a list passed directly is.
    if (!PyDict_Check(conf.ptr()))
        kvr::raise(PyExc_ValueError, "Wrong conn_conf. Please provide a dict, json string or path to a json file");
    conf = kvr::g("ConnConfFactory").attr("create_or_get")(conf);
    // The step carries the object made by the factory, not the caller's dict. An unset right name
    // is sent as None: `join(conf, "id", "cust_id")` sends left key "id", right key "cust_id",
    // name None, technique "Left", suffix "_right" and summary False.
    run(self, "JOIN",
        {{"CONN_CONF", conf}, {"RIGHT_LEAFBOOK_NAME", right_name}, {"LEFT_KEY_COLUMN_NAME", left_key},
         {"RIGHT_KEY_COLUMN_NAME", right_key}, {"JOIN_TECHNIQUE", technique},
         {"JOIN_SUFFIX_FOR_OVERLAP", suffix}, {"JOIN_SUMMARY_COLUMN", summary}});

}

}  // namespace

// The defaults exist only in this signature text; `join_member` has none and takes its arguments
// by position, so both orders must change together.
void add_join(kvr::ClassBuilder &c) {
    c.def("join",
          "(self, conn_conf: str | dict, left_key_col_name: str, right_key_col_name: str, right_leafbook_name=None, "
          "join_technique='Left', suffix_for_overlap='_right', summary_column=False)",
          join_member,
          "Joins the current DataFrame with another dataset from a specified connection.\n\n"
          "Args:\n"
          "    conn_conf (str | dict): The connection configuration of the data source to join.\n"
          "    left_key_col_name (str): The key column in the current DataFrame.\n"
          "    right_key_col_name (str): The key column in the target dataset.\n"
          "    right_leafbook_name (str, optional): Optional name for the right worksheet.\n"
          "    join_technique (str): The join type: \"Left\", \"Right\", \"Inner\" or \"Outer\".\n"
          "    suffix_for_overlap (str): Suffix added to overlapping columns.\n"
          "    summary_column (bool): If True, adds a summary column of join results.");
}

}  // namespace taskwarden
