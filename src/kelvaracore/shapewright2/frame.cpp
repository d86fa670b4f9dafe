// The class body of ShapewrightC2 (catalogue records, each followed by its
// functions, then the column helpers) and the shared call-time helpers of the
// vectorised forms.
#include "catalogue.hpp"
#include "formulas.hpp"

#include <cctype>
#include <set>

namespace sw2 {

namespace {

PyObject *g_class = nullptr;
// pandas.Series and the `dtype` property it defines, taken at load so that a
// plain Series can skip the attribute read in get_column (see there).
PyObject *g_series = nullptr;
PyObject *g_series_dtype = nullptr;

// `import <name>`: the module from sys.modules when a module is there, else a
// real import (which also reports a None entry in sys.modules as ImportError).
nb::object import_module(nb::handle name) {
    PyObject *m = PyDict_GetItemWithError(PyImport_GetModuleDict(), name.ptr());
    if (m && PyModule_CheckExact(m)) return nb::borrow(m);
    kvr::throw_if_error();
    kvr::FirstImport importing;  // a fork waits for it (lifecycle.hpp)
    return kvr::take(PyImport_Import(name.ptr()));
}

// Does `text` (an exact str) begin with "datetime"?
bool begins_datetime(nb::handle text) {
    return kvr::checked(PyUnicode_Tailmatch(text.ptr(), KVR_S("datetime").ptr(), 0, PY_SSIZE_T_MAX, -1)) == 1;
}

std::string function_name(const Record &r) {
    std::string n = "kvr_";
    for (const char *p = r.name; *p; ++p) n += *p == '.' ? '_' : (char)std::tolower((unsigned char)*p);
    return n;
}

nb::object py_text(const char *s) { return kvr::from_utf8(s); }

// One record as the eight-item list the catalogue readers take by position:
// category, name, description, example, help link, keywords, parameter
// triples, result type.
nb::object make_record(const Record &r) {
    nb::list params;
    for (const Param &p : r.params) {
        nb::list triple;
        triple.append(py_text(p.label));
        triple.append(py_text(p.type));
        triple.append(py_text(p.description));
        params.append(triple);
    }
    nb::list rec;
    rec.append(py_text(r.category));
    rec.append(py_text(r.name));
    rec.append(py_text(r.description));
    rec.append(py_text(r.example));
    rec.append(py_text(r.help_url));
    rec.append(py_text(""));
    rec.append(params);
    rec.append(py_text(r.return_type));
    return rec;
}

void add_static(kvr::ClassBuilder &c, const std::string &name, nb::handle fn) {
    c.attr(name, kvr::take(PyStaticMethod_New(fn.ptr())));
}

// Steps 1 to 3 of get_column with the interpreter's error protocol: a new
// reference, or nullptr with the error set (no C++ exception on the common
// literal path, where the missing `dtype` is the rule).
PyObject *column_as_is(nb::handle pdx, nb::handle dtype, nb::handle value) {
    // Only whether the value has a dtype matters (a column, an array or a
    // numpy scalar has one; a literal has not).
    PyObject *has = PyObject_GetAttr(value.ptr(), KVR_S("dtype").ptr());
    if (!has) return nullptr;
    Py_DECREF(has);
    int datetime;
    if (PyUnicode_CheckExact(dtype.ptr())) {
        datetime = PyUnicode_GET_LENGTH(dtype.ptr()) == 0
                       ? 0
                       : (int)PyUnicode_Tailmatch(dtype.ptr(), KVR_S("datetime").ptr(), 0, PY_SSIZE_T_MAX, -1);
        if (datetime < 0) return nullptr;
    } else {
        datetime = PyObject_IsTrue(dtype.ptr());
        if (datetime < 0) return nullptr;
        if (datetime) {
            PyObject *r = PyObject_CallMethodOneArg(dtype.ptr(), KVR_S("startswith").ptr(),
                                                    KVR_S("datetime").ptr());
            if (!r) return nullptr;
            datetime = PyObject_IsTrue(r);
            Py_DECREF(r);
            if (datetime < 0) return nullptr;
        }
    }
    if (datetime) return PyObject_CallMethodOneArg(pdx.ptr(), KVR_S("to_datetime").ptr(), value.ptr());
    return Py_NewRef(value.ptr());
}

void add_helpers(kvr::ClassBuilder &c) {
    c.def_static("get_column", "(pdx: pd, length, dtype, value)",
                 [](nb::handle pdx, nb::handle length, nb::handle dtype, nb::handle value) -> nb::object {
        remember_series_type();
        // A plain Series is column-like; skip reading its `dtype` (a Python
        // property, the bulk of the cost of a pass-through) as long as the
        // property is pandas' own and the requested dtype is no datetime.
        if (Py_TYPE(value.ptr()) == (PyTypeObject *)g_series && PyUnicode_CheckExact(dtype.ptr()) &&
            kvr::cpython::type_lookup((PyTypeObject *)g_series, KVR_S("dtype").ptr()) == g_series_dtype &&
            (PyUnicode_GET_LENGTH(dtype.ptr()) == 0 || !begins_datetime(dtype)))
            return nb::borrow(value);
        if (PyObject *r = column_as_is(pdx, dtype, value)) return kvr::take(r);
        // Errors of the Exception family mean "not a column as it is";
        // anything else (KeyboardInterrupt, SystemExit) goes on up.
        nb::python_error caught;
        if (!caught.matches(PyExc_Exception)) throw caught;
        nb::python_error error = kvr::normalized(caught);
        // Handled while the Series is built, so an error there carries the
        // first one as its context, as in an except block.
        kvr::Handling handling(error);
        // A literal (or a failed conversion): a new Series of `length`
        // copies labelled 0 .. length - 1.
        nb::object dt = kvr::truthy(dtype) ? nb::borrow(dtype) : nb::borrow((PyObject *)&PyUnicode_Type);
        nb::object index = kvr::take(PyObject_CallFunction((PyObject *)&PyRange_Type, "iO", 0, length.ptr()));
        return pdx.attr(KVR_S("Series"))(value, nb::arg("dtype") = dt, nb::arg("index") = index);
    });
    c.def_static("get_column_n", "(pdx: pd, length, value)",
                 [](nb::handle, nb::handle, nb::handle value) { return nb::borrow(value); });
    c.def_static("get_pdx", "(engine: KVREng)", [](nb::handle) {
        // The dataframe module is pandas whatever the engine.
        return import_module(KVR_S("pandas"));
    });
}

}  // namespace

void remember_series_type() {
    if (g_series) return;
    nb::object series = kvr::g("pd").attr("Series");
    PyObject *prop = kvr::cpython::type_lookup((PyTypeObject *)series.ptr(), KVR_S("dtype").ptr());
    Py_XINCREF(prop);
    g_series_dtype = prop;
    g_series = series.release().ptr();
}

// Formulas without parameters refuse arguments in the wording of the
// interpreter's own argument-less callables ("takes no arguments (2 given)",
// "takes no keyword arguments") rather than the general arity wording.
static void refuse_arguments_of_parameterless(Formulas &f) {
    for (auto &kv : f.all())
        if (kvr::is_function(kv.second)) kvr::no_arguments_wording(kv.second);
}

void build_class(kvr::Module &mod, Formulas &f) {
    refuse_arguments_of_parameterless(f);
    const std::vector<Record> &records = catalogue();
    // Every registered function must belong to a record.
    std::set<std::string> known;
    for (const Record &r : records) {
        std::string n = function_name(r);
        known.insert(n);
        known.insert(n + "_fast");
    }
    for (auto &kv : f.all())
        if (!known.count(kv.first))
            kvr::raise(PyExc_RuntimeError,
                       "formula function " + kv.first + " matches no catalogue record");

    kvr::ClassBuilder c(mod, "ShapewrightC2");
    nb::list arr_fn;
    c.attr("arr_fn", arr_fn);
    for (const Record &r : records) {
        arr_fn.append(make_record(r));
        std::string n = function_name(r);
        if (f.has(n)) add_static(c, n, f.get(n));
        if (f.has(n + "_fast")) add_static(c, n + "_fast", f.get(n + "_fast"));
    }
    add_helpers(c);
    nb::object cls = c.finish();
    // The newest class serves the call-time lookups; a class made by an
    // earlier load of the module stays alive for whoever still holds it.
    g_class = cls.release().ptr();
}

nb::handle shapewright_class() { return g_class; }

nb::object array_module(nb::handle value) {
    // The module that defines the value's type decides: cudf and cupy values
    // are computed with cupy when it can be imported at all.
    nb::object modname = nb::handle((PyObject *)Py_TYPE(value.ptr())).attr(KVR_S("__module__"));
    if (PyUnicode_Check(modname.ptr())) {
        if (PyUnicode_Tailmatch(modname.ptr(), KVR_S("cudf").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1 ||
            PyUnicode_Tailmatch(modname.ptr(), KVR_S("cupy").ptr(), 0, PY_SSIZE_T_MAX, -1) == 1) {
            nb::object m = kvr::try_except([&]() { return import_module(KVR_S("cupy")); },
                                           [](nb::python_error &) { return nb::object(); });
            if (m.is_valid()) return m;
        }
    }
    return import_module(KVR_S("numpy"));
}

nb::object get_pdx(nb::handle engine) {
    return nb::handle(g_class).attr(KVR_S("get_pdx"))(engine);
}

nb::object get_column(nb::handle pdx, nb::handle row_count, nb::handle dtype, nb::handle value) {
    return nb::handle(g_class).attr(KVR_S("get_column"))(pdx, row_count, dtype, value);
}

nb::object get_column(nb::handle pdx, nb::handle row_count, const char *dtype, nb::handle value) {
    return get_column(pdx, row_count, kvr::from_utf8(dtype), value);
}

}  // namespace sw2
