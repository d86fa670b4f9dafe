// Helpers shared by the classes of kelvaracore.baseglyphs: text built from
// interpreter values (so any value formats exactly as an f-string field would),
// truth tests and small import helpers.
#pragma once
#include <kvr/kvr.hpp>

namespace baseglyphs {

// f"{v}" as an interpreter string.
inline nb::str ftext(nb::handle v) {
    PyObject *s = PyObject_Format(v.ptr(), nullptr);
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

// str(v) as an interpreter string.
inline nb::str stext(nb::handle v) {
    PyObject *s = PyObject_Str(v.ptr());
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

// a + b with the interpreter's `+` (TypeError for mismatched types, as in Python).
inline nb::object add(nb::handle a, nb::handle b) {
    PyObject *r = PyNumber_Add(a.ptr(), b.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}

// Concatenate texts; every piece is formatted as an f-string field.
inline nb::str cat(std::initializer_list<nb::handle> parts) {
    nb::list l;
    for (nb::handle p : parts) l.append(PyUnicode_Check(p.ptr()) ? nb::borrow(p) : nb::object(ftext(p)));
    PyObject *r = PyUnicode_Join(nb::str("").ptr(), l.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::str>(r);
}

inline bool truthy(nb::handle v) {
    int r = PyObject_IsTrue(v.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// a == b with the interpreter's comparison (reflected operands included).
inline bool eq(nb::handle a, nb::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// hasattr(o, name): only AttributeError means "absent"; other errors propagate.
inline bool has_attr(nb::handle o, nb::handle name) {
    PyObject *r = PyObject_GetAttr(o.ptr(), name.ptr());
    if (r) { Py_DECREF(r); return true; }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) { PyErr_Clear(); return false; }
    throw nb::python_error();
}

// print(*values, file=sys.<stream>) through the interpreter, so a replaced
// stream (capture, redirection) is honoured.
inline void print_to(const char *stream, std::initializer_list<nb::handle> values) {
    static kvr::Lazy print("builtins", "print");
    static kvr::Lazy sys("sys", nullptr);
    nb::tuple args = nb::steal<nb::tuple>(PyTuple_New((Py_ssize_t)values.size()));
    Py_ssize_t i = 0;
    for (nb::handle v : values) PyTuple_SET_ITEM(args.ptr(), i++, Py_NewRef(v.ptr()));
    nb::dict kw;
    kw["file"] = sys.attr(stream);
    PyObject *r = PyObject_Call(print.get().ptr(), args.ptr(), kw.ptr());
    if (!r) throw nb::python_error();
    Py_DECREF(r);
}

// `from <module> import <name>`, run at the moment of use.
inline nb::object import_from(const char *module, const char *name) {
    nb::object mod = nb::module_::import_(module);
    PyObject *r = PyObject_GetAttrString(mod.ptr(), name);
    if (r) return nb::steal(r);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
    PyErr_Clear();
    nb::object file = nb::getattr(mod, "__file__", nb::str("unknown location"));
    std::string msg = std::string("cannot import name '") + name + "' from '" + module + "' (" +
                      nb::cast<std::string>(nb::str(file)) + ")";
    nb::object err = nb::borrow(PyExc_ImportError)(nb::str(msg.c_str()), nb::arg("name") = module,
                                                   nb::arg("path") = file);
    PyErr_SetObject(PyExc_ImportError, err.ptr());
    throw nb::python_error();
}


}  // namespace baseglyphs
