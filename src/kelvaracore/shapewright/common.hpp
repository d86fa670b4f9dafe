// Shared pieces of the shapewright module: the class members grouped by
// concern (one file each) and the step parameter reads they share.
#pragma once
#include <kvr/kvr.hpp>

#include <string>

namespace sw {

using namespace kvr::py;

// The text form of an engine (its value in upper case, e.g. PANDAS).
inline nb::str engine_text(nb::handle engine) { return to_str(engine); }
// engine == KVREng.<member>
bool is_engine(nb::handle engine, const char *member);

void add_engine(kvr::ClassBuilder &c);       // constructor, formula table, get_eng, run_step
void add_sampling(kvr::ClassBuilder &c);     // sample
void add_compiler(kvr::ClassBuilder &c);     // formula compiler
void add_formula(kvr::Module &m, kvr::ClassBuilder &c);  // formula step, instant evaluation
void add_columns(kvr::Module &m, kvr::ClassBuilder &c);      // delete, rename, change type
void add_spark_texts(kvr::ClassBuilder &c);  // Spark formula texts
void add_filter(kvr::Module &m, kvr::ClassBuilder &c);  // filter step and query conversion
void add_node_only(kvr::ClassBuilder &c);    // which step lists need a worker
void add_save_join(kvr::ClassBuilder &c);    // save and join
void add_encode(kvr::ClassBuilder &c);       // one-hot, categorical map, split column
void add_missing(kvr::ClassBuilder &c);      // missing values, update values
void add_custom_code(kvr::ClassBuilder &c);  // the user's code
void add_sql(kvr::ClassBuilder &c);          // SQL over the frame
void add_reshape(kvr::ClassBuilder &c);      // sort, group by, time sample
void add_predict(kvr::ClassBuilder &c);      // prediction through a model endpoint, compression

// A pandas frame's query with its columns read through the filter's text
// accessor, whose regular expressions run under a time limit.
nb::object bounded_query(nb::handle df, nb::handle query);

// step.step_params[StepParam.<key>] (the dictionary's KeyError when absent)
inline nb::object step_param(nb::handle step, const char *key) {
    return kvr::own(step.attr("step_params")[kvr::g("StepParam").attr(key)]);
}
inline bool has_step_param(nb::handle step, const char *key) {
    return contains(step.attr("step_params"), kvr::g("StepParam").attr(key));
}
// The first index of `what` in the text at or after `from`, or -1.
inline Py_ssize_t find_text(nb::handle text, const char *what, Py_ssize_t from = 0) {
    Py_ssize_t r = PyUnicode_Find(text.ptr(), S(what).ptr(), from, PY_SSIZE_T_MAX, 1);
    if (r == -2) kvr::throw_pending();
    return r;
}
// The class name of a syntax tree node ("Name", "Constant", ...).
inline std::string node_kind(nb::handle node) {
    return kvr::utf8(nb::handle((PyObject *)Py_TYPE(node.ptr())).attr("__name__"));
}
// The builtin function of that name.
inline nb::object builtin(const char *name) {
    return nb::borrow(PyEval_GetBuiltins()).attr("__getitem__")(name);
}

// Compiler pieces the formula step uses directly.
nb::object compile_checked(nb::handle expression);  // _get_lambda_compiled
nb::object convert(nb::handle engine, nb::handle row_count, nb::handle formula, bool use_fast);
bool all_have_fast(nb::handle formula);

}  // namespace sw
