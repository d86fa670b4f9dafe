// What the module's classes share: the module's namespace (read at each call,
// so a name rebound after load takes effect) and a few small helpers.
#pragma once
#include <kvr/kvr.hpp>

namespace skyframe {

using namespace kvr::py;

// No docstring (a property without one).
inline constexpr const char *NO_DOC = nullptr;

// Set once while the module loads.
void set_namespace(nb::handle module_dict);

// A name bound in the module's namespace (NameError when unbound).
nb::object g(const char *name);

// obj[key], raising as the interpreter does.
nb::object item(nb::handle obj, nb::handle key);
inline nb::object item(nb::handle obj, const char *key) { return item(obj, nb::str(key)); }

// key in obj
bool has_key(nb::handle obj, const char *key);

// MD5 of the UTF-8 bytes of a text, as 32 lower-case hexadecimal digits.
nb::object md5_hex(nb::handle text);

// 32 hexadecimal digits written as a UUID text (8-4-4-4-12, lower case),
// bits unchanged.
nb::object uuid_text(nb::handle hex_digits);

// The interpreter's builtins: int(x), float(x), round(x, n).
nb::object to_int(nb::handle x);
nb::object to_float(nb::handle x);
nb::object round_to(nb::handle x, int digits);
nb::object round_whole(nb::handle x);

// a / b and a * b with the interpreter's arithmetic.
nb::object div(nb::handle a, nb::handle b);
nb::object mul(nb::handle a, nb::handle b);
nb::object sub(nb::handle a, nb::handle b);

// x is None
inline bool none(nb::handle x) { return x.is_none(); }

// obj.<method>(...) helpers for text.
inline nb::object upper(nb::handle s) { return s.attr(KVR_S("upper"))(); }
inline nb::object lower_of(nb::handle s) { return s.attr(KVR_S("lower"))(); }

// Positional arguments and keywords for calling an interpreter callable.
nb::object call_kw(nb::handle fn, nb::handle args, nb::handle kwargs);

}  // namespace skyframe

namespace skyframe {
// getattr(o, name) as an owned object. Use it for every attribute read that
// is handed on (assigned, appended, passed): nanobind resolves accessors
// inside noexcept conversions, where a failed lookup would end the process.
inline nb::object A(nb::handle o, nb::handle name) {
    PyObject *r = PyObject_GetAttr(o.ptr(), name.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
}
inline nb::object A(nb::handle o, const char *name) {
    PyObject *r = PyObject_GetAttrString(o.ptr(), name);
    if (!r) throw nb::python_error();
    return nb::steal(r);
}
}  // namespace skyframe
