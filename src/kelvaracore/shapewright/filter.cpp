// The filter step: the filter text becomes a query expression of the frame's
// engine and runs as one vectorised query.
#include "common.hpp"

#include <string>

namespace sw {

namespace {

const char *const FILTER_UNCLOSED = "Filter does not have closing ] for col[";
const char *const FILTER_NOT_ALLOWED = "Filter may only use column references, literals, operators and column tests";

nb::object replace_str_index(nb::handle text, nb::handle index, nb::handle replacement) {
    Py_ssize_t i = nb::cast<Py_ssize_t>(index);
    nb::object after = kvr::take(PySequence_GetSlice(text.ptr(), i + 1, PY_SSIZE_T_MAX));
    return add(add(slice(text, 0, i), replacement), after);
}

// Steps shared by the conversion and its check: the BLANK and text tests,
// line breaks, leading blanks.
nb::object prepare(nb::handle filter) {
    nb::object t = nb::borrow(filter);
    auto rep = [&](const char *a, const char *b) { t = t.attr("replace")(S(a), S(b)); };
    rep("==  BLANK", "== BLANK");
    rep("!=  BLANK", "!= BLANK");
    rep("== BLANK", ".isnull()");
    rep("!= BLANK", ".notnull()");
    rep(".startswith(", ".str.startswith(na=False, pat=");
    rep(".endswith(", ".str.endswith(na=False, pat=");
    rep(".contains(", ".str.contains(na=False, pat=");
    rep("\n", "  ");
    return t.attr("lstrip")();
}

nb::object convert_filter(nb::handle filter, nb::handle engine) {
    nb::object t = prepare(filter);
    nb::object quote = S(is_engine(engine, "RAPIDS") || is_engine(engine, "RAPIDS_DASK") ? "" : "`");
    for (;;) {
        Py_ssize_t open = find_text(t, "col[");
        if (open < 0) return t;
        Py_ssize_t close = find_text(t, "]", open);
        if (close < 0) kvr::raise(PyExc_AttributeError, FILTER_UNCLOSED);
        t = replace_str_index(t, nb::int_(close), quote);
        t = t.attr("replace")(S("col["), quote, 1);
    }
}

[[noreturn]] void refuse() { kvr::raise(PyExc_RuntimeError, FILTER_NOT_ALLOWED); }

bool accessor(nb::handle node) {
    if (node_kind(node) != "Attribute") return false;
    nb::object a = node.attr("attr");
    return eq(a, S("str")) || eq(a, S("dt"));
}

bool private_name(nb::handle name) { return truthy(name.attr("startswith")(S("_"))); }

void check_filter_node(nb::handle node);

void check_call(nb::handle node) {
    nb::object func = node.attr("func");
    if (node_kind(func) != "Attribute") refuse();
    nb::object method = func.attr("attr");
    nb::object receiver = func.attr("value");
    if (accessor(receiver)) {
        if (private_name(method)) refuse();
        check_filter_node(receiver.attr("value"));
    } else {
        bool test = false;
        for (const char *m : {"isna", "notna", "isnull", "notnull", "isin", "between"})
            if (eq(method, S(m))) test = true;
        if (!test) refuse();
        check_filter_node(receiver);
    }
    for (nb::handle a : node.attr("args")) check_filter_node(a);
    for (nb::handle k : node.attr("keywords")) {
        if (nb::object(k.attr("arg")).is_none()) refuse();
        check_filter_node(k.attr("value"));
    }
}

void check_filter_node(nb::handle node) {
    std::string k = node_kind(node);
    if (k == "Name") {
        // "@name" reads a variable of the caller.
        if (truthy(node.attr("id").attr("startswith")(S("__pd_eval_local_")))) refuse();
        return;
    }
    if (k == "Constant") {
        PyObject *p = nb::object(node.attr("value")).ptr();
        if (p == Py_None || PyBool_Check(p) || PyLong_Check(p) || PyFloat_Check(p) || PyUnicode_Check(p)) return;
        refuse();
    }
    if (k == "Call") return check_call(node);
    if (k == "Attribute") {
        // A property of the text or date-time accessor (col.dt.year).
        if (!accessor(node.attr("value")) || private_name(node.attr("attr"))) refuse();
        return check_filter_node(nb::object(node.attr("value")).attr("value"));
    }
    static const char *const walk[] = {
        "Expression", "Tuple", "List", "BinOp", "BoolOp", "UnaryOp", "Compare", "Load", "Add", "Sub", "Mult",
        "Div", "FloorDiv", "Mod", "Pow", "BitOr", "BitXor", "BitAnd", "And", "Or", "Not", "Invert", "UAdd",
        "USub", "Eq", "NotEq", "Lt", "LtE", "Gt", "GtE", "In", "NotIn", "Is", "IsNot"};
    for (const char *w : walk) {
        if (k != w) continue;
        static kvr::Lazy children("ast", "iter_child_nodes");
        for (nb::handle child : children(node)) check_filter_node(child);
        return;
    }
    refuse();
}

// The query as the frame library's query language reads it: back-quoted
// names become plain names, "@name" a local variable's name, "=" "==" and
// "&"/"|" "and"/"or"; that text is a Python expression whose tree is checked.
void check_filter(nb::handle query) {
    nb::object source = nb::borrow(query);
    try {
        static kvr::Lazy preparse("pandas.core.computation.expr", "_preparse");
        source = preparse(query);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ImportError) && !e.matches(PyExc_AttributeError)) throw;
    }
    static kvr::Lazy only_ast("ast", "PyCF_ONLY_AST");
    nb::object compile = nb::borrow(PyEval_GetBuiltins()).attr("__getitem__")("compile");
    check_filter_node(compile(source, "<filter>", "eval", *only_ast));
}

nb::object run_filter(nb::handle df, nb::handle step) {
    nb::object filter = kvr::own(step.attr("step_params")[kvr::g("StepParam").attr("FILTER_EXPRESSION")]);
    nb::object eng = kvr::g("ShapewrightC").attr("get_eng")(df);
    nb::object query = convert_filter(filter, eng);
    check_filter(query);
    nb::object result;
    if (!contains(query, S(".str.")))
        result = df.attr("query")(query);
    else if (is_engine(eng, "PANDAS"))
        result = bounded_query(df, query);
    else if (is_engine(eng, "DASK"))
        // Each partition is queried as a pandas frame is, as the frame's own
        // query does.
        result = df.attr("map_partitions")(kvr::g("ShapewrightC").attr("_FilterPartition")(query),
                                           nb::arg("meta") = df.attr("_meta"), nb::arg("enforce_metadata") = false);
    else
        result = df.attr("query")(query, nb::arg("engine") = S("python"));
    // pandas marks the rows it selected as a possible view of the input, so
    // the next step that sets a column on them would be warned about setting
    // values on a copy; a frame of its own (sharing the selected rows' data)
    // carries no such mark.
    if (is_engine(eng, "PANDAS")) result = result.attr("copy")(nb::arg("deep") = false);
    return result;
}

void partition_init(nb::handle self, nb::handle query) { self.attr("query") = query; }

nb::object partition_call(nb::handle self, nb::handle part) { return bounded_query(part, self.attr("query")); }

// Pickled by its query text.
nb::object partition_reduce(nb::handle self) {
    return nb::make_tuple(nb::handle((PyObject *)Py_TYPE(self.ptr())), nb::make_tuple(self.attr("query")));
}

}  // namespace

void add_filter(kvr::Module &m, kvr::ClassBuilder &c) {
    // The filter of one pandas partition of a Dask frame; it pickles by its
    // query text.
    kvr::ClassBuilder p(m, "_FilterPartition", nb::tuple(), nb::object(), "ShapewrightC._FilterPartition");
    p.doc("A filter's query: called with a pandas frame, returns its rows for which the query holds.");
    p.def("__init__", "(self, query: str)", partition_init);
    p.def("__call__", "(self, part)", partition_call);
    p.def("__reduce__", "(self)", partition_reduce);
    c.attr("_FilterPartition", p.finish(false));
    c.def_static("_replace_str_index", "(text: str, index: int = 0, replacement: str = '') -> str",
                 replace_str_index, "The text with its character at position index replaced by replacement.");
    c.def_static("_convert_filter_to_query", "(filter_str: str, engine: KVREng) -> str",
                 convert_filter,
                 "The query expression of a filter text for the engine.");
    c.def_static("_step_run_filter", "(df: AllEngineTypes, step: Step) -> AllEngineTypes",
                 run_filter,
                 "A new frame with the rows for which the step's filter holds.");
}

}  // namespace sw
