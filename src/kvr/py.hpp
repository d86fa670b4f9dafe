// Interpreter operations as Python source spells them: bool(x), a == b,
// x in c, len(x), s[i:j], isinstance, hasattr, str(x), a + b. Each one
// reports an interpreter error by throwing nb::python_error; none of them
// turns an error into a default answer.
//
// They live in the inline namespace kvr::py: call them as kvr::truthy(x), or
// put `using namespace kvr::py;` in a module's namespace to call them bare.
#pragma once

#include "function.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace kvr {

namespace detail {
bool attr_found(PyObject *r);
}  // namespace detail

inline namespace py {

// bool(h), as `if h:` sees it.
inline bool truthy(nb::handle h) {
    return checked(PyObject_IsTrue(h.ptr())) == 1;
}

// a == b with the interpreter's comparison (reflected operands included).
inline bool eq(nb::handle a, nb::handle b) {
    return checked(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ)) == 1;
}

// item in container
inline bool contains(nb::handle container, nb::handle item) {
    return checked(PySequence_Contains(container.ptr(), item.ptr())) == 1;
}
inline bool contains(nb::handle container, const char *item) { return contains(container, nb::str(item)); }

// len(h)
inline Py_ssize_t length(nb::handle h) {
    return checked(PyObject_Length(h.ptr()));
}

// seq[start:stop]; PY_SSIZE_T_MAX as `stop` reads to the end.
inline nb::object slice(nb::handle seq, Py_ssize_t start, Py_ssize_t stop) {
    return take(PySequence_GetSlice(seq.ptr(), start, stop));
}

// isinstance(obj, cls); `cls` may be a tuple of classes.
inline bool is_instance(nb::handle obj, nb::handle cls) {
    return checked(PyObject_IsInstance(obj.ptr(), cls.ptr())) == 1;
}

// hasattr(o, name): only AttributeError means "absent"; any other error
// (a failing property, say) propagates. nb::hasattr swallows every error.
inline bool has_attr(nb::handle o, nb::handle name) {
    return detail::attr_found(PyObject_GetAttr(o.ptr(), name.ptr()));
}
inline bool has_attr(nb::handle o, const char *name) {
    return detail::attr_found(PyObject_GetAttrString(o.ptr(), name));
}

// str(h)
inline nb::str to_str(nb::handle h) {
    PyObject *s = PyObject_Str(h.ptr());
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

// int(h)
inline nb::object to_int(nb::handle h) { return take(PyNumber_Long(h.ptr())); }

// obj[key], raising as the interpreter does (KeyError naming the key).
inline nb::object item(nb::handle obj, nb::handle key) { return take(PyObject_GetItem(obj.ptr(), key.ptr())); }
inline nb::object item(nb::handle obj, const char *key) { return item(obj, nb::str(key)); }

// o.name, or an invalid object when the lookup fails with an error of the
// Exception family (any other propagates).
inline nb::object attr_or_nothing(nb::handle o, const char *name) {
    if (PyObject *r = PyObject_GetAttrString(o.ptr(), name)) return take(r);
    discard_exception();
    return nb::object();
}

// a <op> b (Py_EQ, Py_LT, ...) as the interpreter compares them, as a bool.
inline bool rich_compare(nb::handle a, nb::handle b, int op) {
    return checked(PyObject_RichCompareBool(a.ptr(), b.ptr(), op)) == 1;
}

// text.startswith(prefix), prefix a C++ text or an interpreter object.
template <typename P> inline bool starts_with(nb::handle text, const P &prefix) {
    return truthy(nb::borrow(text).attr("startswith")(prefix));
}

// h.logger: the logger a class or an object of the package carries.
inline nb::object logger_of(nb::handle h) { return take(PyObject_GetAttrString(h.ptr(), "logger")); }

// str(h) as UTF-8 text.
inline std::string text(nb::handle h) { return utf8(to_str(h)); }

// repr(x) of a float as C++ text ("0.1", "1e+22", "inf", "nan"): the
// shortest text that reads back as the same float.
std::string float_repr(double x);

// A new interpreter str from C++ text (KVR_S makes interned constants for
// attribute names on hot paths). C++ text made from interpreter text
// (kvr::utf8, kvr::text) keeps its lone surrogates, and so does the str.
inline nb::str S(const std::string &s) { return from_utf8(s); }
inline nb::str S(const char *s) { return from_utf8(s, std::strlen(s)); }

// f"{a}{b}..." as interpreter text: each piece formatted as an f-string
// field formats it, joined without passing through a C++ string, so every
// text goes through unchanged (NULs and lone surrogates included).
nb::str fcat(std::initializer_list<nb::handle> parts);

// a + b with the interpreter's `+` (TypeError for mismatched types, as in Python).
inline nb::object add(nb::handle a, nb::handle b) {
    return take(PyNumber_Add(a.ptr(), b.ptr()));
}

// list(items) / dict(items): always a new list or dict holding these items,
// never the argument itself. `nb::list(x)` and `nb::dict(x)` only convert:
// given a list (dict) they hand back that same object, so appending to the
// "copy" changes the original. Use these wherever a copy is meant.
inline nb::list new_list(nb::handle items) {
    PyObject *r = PySequence_List(items.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::list>(r);
}
inline nb::dict new_dict(nb::handle items) {
    PyObject *r = PyObject_CallOneArg((PyObject *)&PyDict_Type, items.ptr());
    if (!r) throw nb::python_error();
    return nb::steal<nb::dict>(r);
}

// `a, b, ... = value`: the n items of an iterable, with the interpreter's
// errors: "cannot unpack non-iterable X object" (TypeError) for a value that
// is not iterable, the error of an `__iter__` or `__next__` that raises, and
// "not enough values to unpack (expected n, got i)" / "too many values to
// unpack (expected n)" (ValueError).
std::vector<nb::object> unpack(nb::handle value, size_t n);
// The same with the count fixed, for structured bindings:
//   auto [images, result] = kvr::unpack<2>(reply);
template <size_t N> inline std::array<nb::object, N> unpack(nb::handle value) {
    std::vector<nb::object> items = unpack(value, N);
    std::array<nb::object, N> out;
    for (size_t i = 0; i < N; ++i) out[i] = std::move(items[i]);
    return out;
}

}  // namespace py

// ASCII lower case of C++ text (other bytes as the C library's tolower leaves them).
inline std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return (char)std::tolower(c); });
    return s;
}

}  // namespace kvr
