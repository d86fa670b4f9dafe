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
    return kvr::take<nb::str>(PyObject_Format(v.ptr(), nullptr));
}

// Concatenate texts; every piece is formatted as an f-string field.

// A list of interpreter strings.
inline nb::list strings(std::initializer_list<const char *> items) {
    nb::list l;
    for (const char *s : items) l.append(nb::str(s));
    return l;
}

// `from <module> import <name>`, run at the moment of use: a missing name is
// the ImportError the statement raises (with no AttributeError behind it).
inline nb::object import_from(const char *module, const char *name) {
    nb::object mod = kvr::import(module);
    try {
        return kvr::take(PyObject_GetAttrString(mod.ptr(), name));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    nb::object file = nb::getattr(mod, "__file__", nb::str("unknown location"));
    std::string msg = std::string("cannot import name '") + name + "' from '" + module + "' (" +
                      nb::cast<std::string>(nb::str(file)) + ")";
    nb::object err = nb::borrow(PyExc_ImportError)(nb::str(msg.c_str()), nb::arg("name") = module,
                                                   nb::arg("path") = file);
    kvr::raise_obj(PyExc_ImportError, err);
}

}  // namespace baseglyphs
