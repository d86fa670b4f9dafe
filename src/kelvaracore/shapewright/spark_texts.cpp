// Texts for evaluating a formula as a function over a Spark frame's columns:
// the function's name, the expression over `args[i]` and the column list.
#include "common.hpp"

namespace sw {

namespace {

// Rewrites col[...] references as positional arguments and separately lists the columns to pass
// for them. The two scans share no state, so args[i] meets its column only while both number
// distinct names by first appearance. The function's name is built apart from these, from the new
// column's name.
const char *const FORMULA_UNCLOSED = "Formula does not have closing ] for column statement col[";

nb::object spark_eval(nb::handle formula) {
    nb::object text = nb::borrow(formula);
    Py_ssize_t i = 0;
    for (;;) {
        Py_ssize_t open = nb::cast<Py_ssize_t>(text.attr("find")(S("col[")));
        if (open < 0) return text;
        Py_ssize_t close = find_text(text, "]", open);
        if (close < 0) kvr::raise(PyExc_AttributeError, FORMULA_UNCLOSED);
        nb::object name = slice(text, open + 4, close);
        nb::object ref = add(add(S("col["), name), S("]"));
        nb::object arg = S("args[" + std::to_string(i++) + "]");
        // Every occurrence is replaced at once, so a repeated column keeps one index and each pass
        // removes at least one reference, which ends the loop. "col[a] + col[b] * col[a]" becomes
        // "args[0] + args[1] * args[0]".
        text = text.attr("replace")(ref, arg);
    }
}

nb::object col_args(nb::handle formula) {
    nb::list names;
    Py_ssize_t pos = 0;
    for (;;) {
        Py_ssize_t open = nb::cast<Py_ssize_t>(formula.attr("find")(S("col["), pos));
        if (open < 0) break;
        Py_ssize_t close = find_text(formula, "]", open);
        if (close < 0) kvr::raise(PyExc_AttributeError, FORMULA_UNCLOSED);
        nb::object name = slice(formula, open + 4, close);
        // Skipping repeats keeps a name's position equal to its args index: the example above
        // gives "a, b".
        if (!contains(names, name)) names.append(name);
        pos = open + 1;
    }
    // A formula without column references gives an empty text.
    return S(", ").attr("join")(names);
}

nb::object safe_name(nb::handle statement) {
    static kvr::Lazy sub("re", "sub");
    return sub(S("[^0-9a-zA-Z]+"), S("_"), statement);
}

nb::object spark_final_formula_name(nb::handle name) {
    nb::object safe = kvr::g("ShapewrightC").attr("_get_python_safe_name")(name);
    // The prefix keeps the name from starting with a digit: "2024 Sales" gives
    // "_kvr_formula_2024_sales".
    return add(S("_kvr_formula_"), safe.attr("lower")());
}

}  // namespace

void add_spark_texts(kvr::ClassBuilder &c) {
    c.def_static("_get_python_safe_name", "(statement: str) -> str",
                 safe_name,
                 "The text with every run of characters other than ASCII letters and digits replaced by '_'.");
    c.def_static("_get_spark_final_formula_name", "(new_column_name: str) -> str",
                 spark_final_formula_name, "The name of the formula function for a new column.");
    c.def_static("_get_spark_eval", "(formula_str: str) -> str", spark_eval,
                 "The formula with each column reference replaced by args[i], numbered by first appearance.");
    c.def_static("_get_formula_col_args", "(formula_str: str) -> str", col_args,
                 "The formula's distinct column names in order of first appearance, joined by ', '.");
}

}  // namespace sw
