// Helpers shared by the classes of kelvaracore.baseglyphs: text built from
// interpreter values (so any value formats exactly as an f-string field would)
// and small import helpers.
#pragma once
#include <kvr/kvr.hpp>

namespace baseglyphs {

using namespace kvr::py;
using kvr::print_to;

// f"{v}" as an interpreter string.
inline nb::str ftext(nb::handle v) {
    PyObject *s = PyObject_Format(v.ptr(), nullptr);
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

// Concatenate texts; every piece is formatted as an f-string field.
inline nb::str cat(std::initializer_list<nb::handle> parts) { return kvr::fcat(parts); }

// A list of interpreter strings.
inline nb::list strings(std::initializer_list<const char *> items) {
    nb::list l;
    for (const char *s : items) l.append(nb::str(s));
    return l;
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
