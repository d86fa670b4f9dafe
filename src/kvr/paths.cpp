// Paths as the modules read them: the out-of-line code (see paths.hpp).
#include "kvr/paths.hpp"

namespace kvr {

nb::object detail::os_of(ModuleState &s) {
    // The module's own dict answers first, then a lazy name it has not bound yet; the plain os
    // package is the last resort.
    if (s.dict) {
        nb::handle key = KVR_S("os");
        if (PyObject *v = PyDict_GetItemWithError(s.dict, key.ptr())) return nb::borrow(v);
        if (PyErr_Occurred()) throw nb::python_error();
        if (const detail::LazyName *l = detail::lazy_entry(s, key.ptr())) return detail::bind_lazy(s, *l);
    }
    static Lazy os("os", nullptr);
    return nb::borrow(os.get());
}

bool at_separator(nb::handle rest) {
    if (!truthy(rest) || starts_with(rest, "/")) return true;
    static Lazy os("os", nullptr);
    for (const char *name : {"sep", "altsep"}) {
        nb::object sep = os.attr(name);
        // altsep is None where the platform has a single separator, and startswith(None) would
        // raise TypeError.
        if (!sep.is_none() && starts_with(rest, sep)) return true;
    }
    return false;
}

nb::object expand_leading_tilde(nb::handle path, nb::handle home) {
    if (!PyUnicode_Check(path.ptr()) || !starts_with(path, "~")) return nb::borrow(path);
    // "~/d" leaves "/d" and becomes "/home/u/d"; "~x.csv" leaves "x.csv", which starts with no
    // separator, so it is returned unchanged.
    nb::object rest = slice(path, 1, PY_SSIZE_T_MAX);
    if (!at_separator(rest)) return nb::borrow(path);
    return add(home, rest);
}

nb::object shorten_home(nb::handle path, nb::handle home) {
    if (!PyUnicode_Check(path.ptr())) return nb::borrow(path);
    nb::object base = home.attr("rstrip")("/\\");  // without a trailing separator
    // A home of "/" strips to empty text, which every path starts with, hence the first test.
    if (!truthy(base) || !starts_with(path, base)) return nb::borrow(path);
    nb::object rest = slice(path, length(base), PY_SSIZE_T_MAX);
    if (!at_separator(rest)) return nb::borrow(path);
    return add(nb::str("~"), rest);
}

}  // namespace kvr
