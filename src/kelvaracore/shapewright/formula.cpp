// The formula step and instant evaluation: a compiled formula runs once over
// whole columns, or once per row. Row-wise formulas on pandas frames run in a
// native row loop that hands each row's values exactly as the frame's
// row-wise apply would.
#include "common.hpp"

#include <vector>

namespace sw {

namespace {

const char *const RESULT_COLUMN = "__KVR_FORMULA_RESULT__";

// --- Row values --------------------------------------------------------------
// `_kvr_row[name]` of one row: the value of column `name` in row `row`, read
// from per-column lists of the values the frame's apply would hand out. A
// column's list is made the first time a formula reads the column.

struct RowValues {
    PyObject_HEAD
    PyObject *keys;     // dict: column label -> column position
    PyObject *by_col;   // the frame's values, one row per column (values.T)
    PyObject *columns;  // list: per column, None until read, then its values
    Py_ssize_t row;
};

PyObject *row_values_getitem(PyObject *self, PyObject *key) {
    auto *r = (RowValues *)self;
    PyObject *j = PyDict_GetItemWithError(r->keys, key);
    if (!j) {
        if (!PyErr_Occurred()) {
            PyObject *args = PyTuple_Pack(1, key);
            if (args) {
                PyErr_SetObject(PyExc_KeyError, args);
                Py_DECREF(args);
            }
        }
        return nullptr;
    }
    Py_ssize_t pos = PyLong_AsSsize_t(j);
    PyObject *col = PyList_GET_ITEM(r->columns, pos);
    if (col == Py_None) {
        PyObject *arr = PySequence_GetItem(r->by_col, pos);
        if (!arr) return nullptr;
        col = PySequence_List(arr);
        Py_DECREF(arr);
        if (!col) return nullptr;
        PyList_SetItem(r->columns, pos, col);  // steals; the list keeps it alive
    }
    return Py_NewRef(PyList_GET_ITEM(col, r->row));
}

void row_values_dealloc(PyObject *self) {
    auto *r = (RowValues *)self;
    PyTypeObject *tp = Py_TYPE(self);
    Py_XDECREF(r->keys);
    Py_XDECREF(r->by_col);
    Py_XDECREF(r->columns);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyTypeObject *row_values_type() {
    static kvr::Lazy type(+[]() {
        static PyType_Slot slots[] = {
            {Py_mp_subscript, (void *)row_values_getitem},
            {Py_tp_dealloc, (void *)row_values_dealloc},
            {0, nullptr},
        };
        static PyType_Spec spec = {"kelvaracore.shapewright._RowValues", sizeof(RowValues), 0,
                                   Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
        return kvr::take(PyType_FromSpec(&spec));
    });
    return (PyTypeObject *)type.get().ptr();
}

// The globals of every formula evaluation: no built-in function is reachable.
// The built-ins hold the import hook alone, because native code of the frame
// libraries imports through the calling frame's built-ins (numpy does, when a
// formula's column is built); the formula itself cannot name it (calls other
// than formula functions are refused, and so is any text holding "import").
nb::dict eval_globals() {
    nb::dict builtins;
    builtins["__import__"] = nb::borrow(PyEval_GetBuiltins()).attr("__getitem__")("__import__");
    nb::dict g_;
    g_["__builtins__"] = builtins;
    return g_;
}

nb::object eval_code(nb::handle code, nb::handle globals, nb::handle locals) {
    return kvr::take(PyEval_EvalCode(code.ptr(), globals.ptr(), locals.ptr()));
}

// The checked expression as a function of the row, `lambda _kvr_row: <expr>`,
// built from its syntax tree, so each row costs one call and no evaluation
// set-up. The formula library is found as a global of the function, and so
// is each formula function it calls: `ShapewrightC2.kvr_x(...)` becomes a
// call of the global "__kvr_x", bound to that same function (a formula
// cannot name a global beginning with "__"), which spares a lookup on the
// class per call and row.
nb::object row_lambda(nb::handle expression) {
    static kvr::Lazy ast("ast", nullptr);
    nb::object compile = nb::borrow(PyEval_GetBuiltins()).attr("__getitem__")("compile");
    nb::object tree = compile(expression, "<formula>", "eval", ast.attr("PyCF_ONLY_AST"));
    nb::dict globals = eval_globals();
    nb::object library = kvr::g("ShapewrightC2");
    globals["ShapewrightC2"] = library;
    nb::object Call = ast.attr("Call"), Attribute = ast.attr("Attribute"), Name = ast.attr("Name");
    for (nb::handle node : ast.attr("walk")(tree)) {
        if (!is_instance(node, Call)) continue;
        nb::object func = node.attr("func");
        if (!is_instance(func, Attribute)) continue;
        nb::object owner = func.attr("value");
        if (!is_instance(owner, Name) || !eq(owner.attr("id"), S("ShapewrightC2"))) continue;
        nb::object attr = func.attr("attr");
        nb::object global = add(S("__"), attr);
        if (!contains(globals, global)) globals[global] = library.attr(attr);
        node.attr("func") = Name(nb::arg("id") = global, nb::arg("ctx") = ast.attr("Load")());
    }
    nb::list args;
    args.append(ast.attr("arg")(S("_kvr_row")));
    nb::object arguments = ast.attr("arguments")(nb::arg("posonlyargs") = nb::list(), nb::arg("args") = args,
                                                 nb::arg("kwonlyargs") = nb::list(),
                                                 nb::arg("kw_defaults") = nb::list(), nb::arg("defaults") = nb::list());
    nb::object lam = ast.attr("Lambda")(nb::arg("args") = arguments, nb::arg("body") = tree.attr("body"));
    nb::object wrapped = ast.attr("fix_missing_locations")(ast.attr("Expression")(nb::arg("body") = lam));
    nb::object code = compile(wrapped, "<formula>", "eval");
    return eval_code(code, globals, globals);
}

// pandas' is_sequence: iterable, sized and no str/bytes.
bool is_sequence(nb::handle obj) {
    nb::object absent = nb::make_tuple(nb::handle(PyExc_TypeError), nb::handle(PyExc_AttributeError));
    bool sized = kvr::try_except(
        absent,
        [&] {
            kvr::take(PyObject_GetIter(obj.ptr()));
            kvr::checked(PyObject_Length(obj.ptr()));
            return true;
        },
        [](nb::python_error &) { return false; });
    return sized && !PyUnicode_Check(obj.ptr()) && !PyBytes_Check(obj.ptr());
}

// Results that are all exact ints within int64, all floats (the
// interpreter's or numpy's float64, in any mix) or all exact bools become an
// array of the dtype the frame library infers for them (int64, float64,
// bool), written directly; anything else is left to the library's inference
// (an invalid object).
nb::object typed_results(PyObject *list) {
    Py_ssize_t n = PyList_GET_SIZE(list);
    static kvr::Lazy float64("numpy", "float64");
    PyTypeObject *np_float = (PyTypeObject *)float64.get().ptr();
    PyTypeObject *t = Py_TYPE(PyList_GET_ITEM(list, 0));
    if (t == np_float) t = &PyFloat_Type;
    const char *dtype = t == &PyLong_Type ? "int64" : t == &PyFloat_Type ? "float64" : t == &PyBool_Type ? "bool" : nullptr;
    if (!dtype) return {};
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject *ti = Py_TYPE(PyList_GET_ITEM(list, i));
        if (ti != t && !(t == &PyFloat_Type && ti == np_float)) return {};
    }
    static kvr::Lazy empty("numpy", "empty");
    nb::object arr = empty(n, S(dtype));
    Py_buffer view;
    kvr::checked(PyObject_GetBuffer(arr.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS));
    bool ok = true;
    if (t == &PyLong_Type) {
        auto *out = (int64_t *)view.buf;
        for (Py_ssize_t i = 0; i < n && ok; ++i) {
            int overflow = 0;
            long long v = PyLong_AsLongLongAndOverflow(PyList_GET_ITEM(list, i), &overflow);
            if (overflow) ok = false;
            else out[i] = (int64_t)v;
        }
    } else if (t == &PyFloat_Type) {
        auto *out = (double *)view.buf;
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = PyFloat_AS_DOUBLE(PyList_GET_ITEM(list, i));
    } else {
        auto *out = (unsigned char *)view.buf;
        for (Py_ssize_t i = 0; i < n; ++i) out[i] = PyList_GET_ITEM(list, i) == Py_True;
    }
    PyBuffer_Release(&view);
    if (!ok) return {};
    return arr;
}

// The row loop on a pandas frame; an invalid object where the frame's apply
// takes a road of its own (no rows or columns, extension-typed rows,
// date-time-only values, duplicate or nested column labels, results that are
// sequences), which the caller then runs through apply itself.
nb::object native_rows(nb::handle df, nb::handle expression) {
    nb::object pd = kvr::g("pd");
    nb::object columns = df.attr("columns");
    if (is_instance(columns, pd.attr("MultiIndex")) || !truthy(columns.attr("is_unique"))) return {};
    nb::object shape = df.attr("shape");
    Py_ssize_t n = nb::cast<Py_ssize_t>(kvr::own(shape[0])), m = nb::cast<Py_ssize_t>(kvr::own(shape[1]));
    if (n == 0 || m == 0) return {};
    static kvr::Lazy ExtensionDtype("pandas.api.extensions", "ExtensionDtype");
    static kvr::Lazy ndarray("numpy", "ndarray");
    nb::object first = df.attr("iloc")[0];
    if (is_instance(first.attr("dtype"), *ExtensionDtype)) return {};
    nb::object values = df.attr("values");
    if (Py_TYPE(values.ptr()) != (PyTypeObject *)ndarray.get().ptr()) return {};
    nb::object kind = values.attr("dtype").attr("kind");
    if (eq(kind, S("M")) || eq(kind, S("m"))) return {};

    nb::dict keys;
    Py_ssize_t j = 0;
    for (nb::handle label : columns) keys[label] = nb::int_(j++);
    nb::object slots = kvr::take(PyList_New(m));
    for (j = 0; j < m; ++j) PyList_SET_ITEM(slots.ptr(), j, Py_NewRef(Py_None));
    nb::object by_col = values.attr("T");

    nb::object row = kvr::take(PyType_GenericAlloc(row_values_type(), 0));
    auto *rv = (RowValues *)row.ptr();
    rv->keys = Py_NewRef(keys.ptr());
    rv->by_col = Py_NewRef(by_col.ptr());
    rv->columns = Py_NewRef(slots.ptr());
    rv->row = 0;

    nb::object fn = row_lambda(expression);
    nb::object results = kvr::take(PyList_New(n));
    PyObject *f = fn.ptr();
    PyObject *arg[1] = {row.ptr()};
    for (Py_ssize_t i = 0; i < n; ++i) {
        rv->row = i;
        PyList_SET_ITEM(results.ptr(), i, kvr::take(PyObject_Vectorcall(f, arg, 1, nullptr)).release().ptr());
    }
    if (is_sequence(nb::handle(PyList_GET_ITEM(results.ptr(), 0)))) return {};
    nb::object typed = typed_results(results.ptr());
    return pd.attr("Series")(typed.is_valid() ? typed : results, nb::arg("index") = df.attr("index"));
}

nb::object row_function(nb::handle expression) { return kvr::g("ShapewrightC").attr("_FormulaRow")(expression); }

// Row-wise results of a pandas frame: the native loop, else the frame's apply.
nb::object pandas_rows(nb::handle df, nb::handle code, nb::handle expression) {
    nb::object r = native_rows(df, expression);
    if (r.is_valid()) return r;
    return df.attr("apply")(row_function(expression), nb::arg("axis") = 1);
}

nb::object row_count(nb::handle df) {
    nb::object n = kvr::own(df.attr("shape")[0]);
    // A lazy frame's row count is a lazy scalar; its length is the number.
    if (!PyLong_Check(n.ptr())) n = nb::int_(length(df));
    return n;
}

bool plain_positions(nb::handle index, Py_ssize_t n) {
    static kvr::Lazy RangeIndex("pandas", "RangeIndex");
    if (Py_TYPE(index.ptr()) != (PyTypeObject *)RangeIndex.get().ptr()) return false;
    return nb::cast<Py_ssize_t>(index.attr("start")) == 0 && nb::cast<Py_ssize_t>(index.attr("step")) == 1 &&
           length(index) == n;
}

// Evaluates a vectorised formula over `df`. On a pandas frame the formula
// sees the frame labelled 0 .. n-1 (a view, no data is copied), so columns
// that the library builds from plain values line up with the rows by
// position; a column result gets the frame's own labels back.
nb::object eval_vectorised(nb::handle df, nb::handle code, bool pandas) {
    nb::dict locals;
    locals["ShapewrightC2"] = kvr::g("ShapewrightC2");
    if (!pandas) {
        locals["df"] = df;
        return eval_code(code, eval_globals(), locals);
    }
    nb::object index = df.attr("index");
    Py_ssize_t n = length(index);
    bool relabel = !plain_positions(index, n);
    nb::object view = nb::borrow(df);
    if (relabel)
        view = df.attr("set_axis")(kvr::g("pd").attr("RangeIndex")(n), nb::arg("axis") = 0, nb::arg("copy") = false);
    locals["df"] = view;
    nb::object result = eval_code(code, eval_globals(), locals);
    if (is_instance(result, kvr::g("pd").attr("Series"))) {
        Py_ssize_t len = length(result);
        if (len > n) {
            result = result.attr("iloc")[nb::slice(nb::int_(0), nb::int_(n), nb::none())];
            len = n;
        }
        if (len == n && (relabel || !plain_positions(result.attr("index"), n)))
            result = result.attr("set_axis")(index, nb::arg("copy") = false);
    }
    return result;
}

// The result type a Dask frame's row-wise apply is given. Date-time results
// get nanoseconds, the unit pandas builds date-time columns in (it refuses a
// column of days).
nb::object dask_dtype_text(nb::handle type_text) {
    struct Pair {
        const char *from, *to;
    };
    static const Pair table[] = {{"Text", "object"},   {"String", "object"},  {"Integer", "i8"},
                                 {"Decimal", "f8"},    {"Double", "f8"},      {"Date Time", "datetime64[ns]"},
                                 {"DateTime", "datetime64[ns]"}, {"Boolean", "bool"}, {"", "object"},
                                 {"None", "object"}};
    for (const Pair &p : table)
        if (eq(type_text, S(p.from))) return S(p.to);
    return nb::borrow(type_text);
}

nb::object run_formula(nb::handle df, nb::handle step) {
    nb::object eng = kvr::g("ShapewrightC").attr("get_eng")(df);
    nb::object params = step.attr("step_params");
    nb::object P = kvr::g("StepParam");
    nb::object new_col = kvr::own(params[P.attr("NEW_COLUMN_NAME")]);
    nb::object formula = kvr::own(params[P.attr("FORMULA_EXPRESSION")]);
    nb::object ret = S("");
    nb::object ret_key = P.attr("FORMULA_RETURN_TYPE");
    if (contains(params, ret_key)) ret = kvr::g("Step").attr("get_developer_friendly_type")(kvr::own(params[ret_key]));
    bool dask = is_engine(eng, "DASK") || is_engine(eng, "RAPIDS_DASK");
    if (dask) ret = dask_dtype_text(ret);
    bool fast = all_have_fast(formula);
    nb::object rows = fast ? row_count(df) : nb::int_(-1);
    nb::object expression = convert(eng, rows, formula, fast);
    nb::object code = compile_checked(expression);
    bool pandas = is_engine(eng, "PANDAS");
    nb::object result;
    if (fast) {
        result = eval_vectorised(df, code, pandas);
    } else if (pandas) {
        result = pandas_rows(df, code, expression);
    } else if (eq(ret, S(""))) {
        result = df.attr("apply")(row_function(expression), nb::arg("axis") = 1);
    } else if (is_engine(eng, "DASK")) {
        // Each pandas partition runs the native row loop; the partitions'
        // results are taken as they come, as the frame's own row-wise apply
        // takes them.
        result = df.attr("map_partitions")(kvr::g("ShapewrightC").attr("_FormulaPartition")(expression),
                                           nb::arg("meta") = nb::make_tuple(new_col, ret),
                                           nb::arg("enforce_metadata") = false);
    } else if (dask) {
        result = df.attr("apply")(row_function(expression), nb::arg("axis") = 1,
                                  nb::arg("meta") = nb::make_tuple(new_col, ret));
    } else {
        kvr::raise_obj(PyExc_AttributeError, add(S("Wrong engine "), engine_text(eng)));
    }
    df[new_col] = result;
    return nb::borrow(df);
}

nb::object instant(nb::handle formula, nb::handle df, nb::handle row_no) {
    nb::object eng = kvr::g("ShapewrightC").attr("get_eng")(df);
    bool fast = all_have_fast(formula);
    bool no_row = eq(row_no, nb::int_(-1));
    // The one row is a frame of its own: columns that the library builds
    // from plain values are built at its length, so they meet its row.
    nb::object one;
    if (!no_row) {
        nb::object stop = add(row_no, nb::int_(1));
        one = df.attr("iloc")[nb::slice(nb::borrow(row_no), stop, nb::none())].attr("copy")();
    }
    nb::object rows = fast ? row_count(no_row ? nb::handle(df) : nb::handle(one)) : nb::int_(-1);
    nb::object expression = convert(eng, rows, formula, fast);
    nb::object code = compile_checked(expression);
    if (no_row) {
        nb::dict locals;
        locals["ShapewrightC2"] = kvr::g("ShapewrightC2");
        return eval_code(code, eval_globals(), locals);
    }
    bool pandas = is_engine(eng, "PANDAS");
    nb::object result;
    if (fast)
        result = eval_vectorised(one, code, pandas);
    else if (pandas)
        result = pandas_rows(one, code, expression);
    else
        result = one.attr("apply")(row_function(expression), nb::arg("axis") = 1);
    one[S(RESULT_COLUMN)] = result;
    return kvr::own(one[S(RESULT_COLUMN)].attr("iloc")[0]);
}

// The formula classes handed to frames (a row function, a partition's rows):
// each holds its expression text and the compiled code, and pickles by the
// text (the expression is checked again where it is rebuilt).
void compiled_init(nb::handle self, nb::handle expression) {
    nb::object code = compile_checked(expression);
    self.attr("expression") = expression;
    self.attr("code") = code;
}

nb::object reduce_by_expression(nb::handle self) {
    return nb::make_tuple(nb::handle((PyObject *)Py_TYPE(self.ptr())), nb::make_tuple(self.attr("expression")));
}

nb::object formula_row_call(nb::handle self, nb::handle row) {
    nb::dict locals;
    locals["ShapewrightC2"] = kvr::g("ShapewrightC2");
    locals["_kvr_row"] = row;
    return eval_code(self.attr("code"), eval_globals(), locals);
}

nb::object formula_partition_call(nb::handle self, nb::handle part) {
    return pandas_rows(part, self.attr("code"), self.attr("expression"));
}

}  // namespace

void add_formula(kvr::Module &m, kvr::ClassBuilder &c) {
    // The row function of row-wise formulas handed to a frame's apply. It
    // keeps the expression text, so it pickles for engines that run rows in
    // other processes (the expression is checked again where it is rebuilt).
    kvr::ClassBuilder r(m, "_FormulaRow", nb::tuple(), nb::object(), "ShapewrightC._FormulaRow");
    r.doc("A compiled row-wise formula: called with one row, returns the formula's value for it.");
    r.def("__init__", "(self, expression: str)", compiled_init);
    r.def("__call__", "(self, _kvr_row)", formula_row_call);
    r.def("__reduce__", "(self)", reduce_by_expression);
    c.attr("_FormulaRow", r.finish(false));
    // The row-wise results of one pandas partition of a Dask frame, mapped
    // over the partitions; like the row function it pickles by its
    // expression text.
    kvr::ClassBuilder p(m, "_FormulaPartition", nb::tuple(), nb::object(), "ShapewrightC._FormulaPartition");
    p.doc("A compiled row-wise formula: called with a pandas frame, returns the formula's value for each row.");
    p.def("__init__", "(self, expression: str)", compiled_init);
    p.def("__call__", "(self, part)", formula_partition_call);
    p.def("__reduce__", "(self)", reduce_by_expression);
    c.attr("_FormulaPartition", p.finish(false));
    c.def_static("_step_run_formula", "(df: AllEngineTypes, step: Step) -> AllEngineTypes",
                 run_formula,
                 "Set a column of the frame to the values of a formula and return the frame.");
    c.def_static("instant_eval", "(formula_statement: str, df: AllEngineTypes, row_no: int)",
                 instant,
                 "The value of a formula for the row at position row_no (from 0), or without a row for -1.");
}

}  // namespace sw
