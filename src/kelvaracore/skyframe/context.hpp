// What the module's classes share: the toolkit, the interpreter operations
// and a few small helpers. Module globals (the import table in module.cpp)
// are read with kvr::g at each call, so a name rebound after load takes
// effect.
#pragma once
#include <kvr/kvr.hpp>

namespace skyframe {

using namespace kvr::py;

// No docstring (a property without one).
inline constexpr const char *NO_DOC = nullptr;

// key in obj
inline bool has_key(nb::handle obj, const char *key) { return contains(obj, nb::str(key)); }

// MD5 of the UTF-8 bytes of a text, as 32 lower-case hexadecimal digits.
nb::object md5_hex(nb::handle text);

// 32 hexadecimal digits written as a UUID text (8-4-4-4-12, lower case),
// bits unchanged.
nb::object uuid_text(nb::handle hex_digits);

// The interpreter's builtins: int(x), float(x), round(x, n), round(x).
inline nb::object to_float(nb::handle x) { return kvr::take(PyNumber_Float(x.ptr())); }
nb::object round_to(nb::handle x, int digits);
nb::object round_whole(nb::handle x);

// a / b, a * b and a - b with the interpreter's arithmetic.
inline nb::object div(nb::handle a, nb::handle b) { return kvr::take(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
inline nb::object mul(nb::handle a, nb::handle b) { return kvr::take(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline nb::object sub(nb::handle a, nb::handle b) { return kvr::take(PyNumber_Subtract(a.ptr(), b.ptr())); }

// obj.<method>() for text.
inline nb::object upper(nb::handle s) { return s.attr(KVR_S("upper"))(); }
inline nb::object lower_of(nb::handle s) { return s.attr(KVR_S("lower"))(); }

// fn(*args, **kwargs)
inline nb::object call_kw(nb::handle fn, nb::handle args, nb::handle kwargs) {
    return kvr::take(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

// The text, or None for a null pointer.
inline nb::object opt_text(const char *text) { return text ? nb::object(nb::str(text)) : nb::none(); }

// Bodies of constant properties.
inline bool yes(nb::handle) { return true; }
inline bool no(nb::handle) { return false; }

}  // namespace skyframe
