// Lookups that always end as an owned object or as the interpreter's error.
//
// `obj.attr("x")`, `d["k"]` and `seq[i]` are nanobind accessors: the lookup
// runs only when the value is used. Used as an object (returned from a
// body, passed as a call argument, put in a tuple, appended to a list,
// assigned somewhere) nanobind converts it in a `noexcept` function, so a
// failed lookup there (an AttributeError, a KeyError, an attribute whose
// property raises) would end the process. The casters below turn such a
// failure into the error it is: the conversion yields nothing with the error
// set, which every nanobind caller raises as a Python error. They are
// declared before any conversion is instantiated (function.hpp includes this
// first), so they hold for every module built on the toolkit.
//
// `kvr::own(x)` does the same explicitly: an accessor (or handle) becomes an
// owned nb::object, or the lookup's error is thrown as nb::python_error.
// `kvr::take(r)` / `kvr::checked(r)` do it for the raw results of C-API calls.
#pragma once

#include <nanobind/nanobind.h>

#include <type_traits>

namespace nanobind::detail {

template <typename Impl> struct kvr_accessor_caster {
    static constexpr auto Name = const_name("object");
    template <typename T_> using Cast = object;
    template <typename T_> static constexpr bool can_cast() { return true; }

    // Nothing is ever converted *to* an accessor.
    bool from_python(handle, uint8_t, cleanup_list *) noexcept { return false; }

    static handle from_cpp(const accessor<Impl> &src, rv_policy, cleanup_list *) noexcept {
        // An error already set comes from an earlier argument of the same
        // call or tuple: stop there, as Python stops at the first error,
        // rather than run a lookup with that error pending.
        if (PyErr_Occurred()) return handle();
        try {
            return handle(src.ptr()).inc_ref();
        } catch (python_error &e) {
            e.restore();
        } catch (...) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "failed lookup");
        }
        return handle();
    }
};

// The accessors whose lookup can fail (the unchecked list and tuple item
// accessors cannot).
template <> struct type_caster<accessor<str_attr>> : kvr_accessor_caster<str_attr> {};
template <> struct type_caster<accessor<obj_attr>> : kvr_accessor_caster<obj_attr> {};
template <> struct type_caster<accessor<str_item>> : kvr_accessor_caster<str_item> {};
template <> struct type_caster<accessor<obj_item>> : kvr_accessor_caster<obj_item> {};
template <> struct type_caster<accessor<num_item>> : kvr_accessor_caster<num_item> {};

}  // namespace nanobind::detail

namespace kvr {

// An owned reference to what `v` names; a failed lookup throws the
// interpreter's error (nb::python_error). Use it to keep a looked-up value
// beyond the expression that looks it up: `nb::object v = kvr::own(d["k"]);`.
template <typename T> inline nanobind::object own(const T &v) {
    return nanobind::borrow(nanobind::handle(v));
}

// ---------------------------------------------------------------------------
// The C-API edge. A C-API call reports failure by its result: NULL for a new
// reference, a negative number for a status or a size. Hand every such
// result through one of these, never on as it is: a NULL object passed to
// the next call (a truth test, an attribute read) ends the process.
//
//   nb::object s = kvr::take(PyObject_Format(v, nullptr));    // new reference or throw
//   nb::str t = kvr::take<nb::str>(PyObject_Str(v));
//   kvr::checked(PyDict_SetItem(d.ptr(), k.ptr(), v.ptr()));  // status or throw
//   bool yes = kvr::checked(PyObject_IsTrue(x.ptr())) == 1;

namespace detail {
// A failed call normally leaves its error set; one that did not (a misused
// API) still must not reach nb::python_error without one.
[[noreturn]] inline void throw_pending() {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a C-API call failed without setting an error");
    throw nanobind::python_error();
}
}  // namespace detail

// The new reference `r` as an owned object; NULL throws the pending error.
inline nanobind::object take(PyObject *r) {
    if (!r) detail::throw_pending();
    return nanobind::steal(r);
}
template <typename T> inline T take(PyObject *r) {
    if (!r) detail::throw_pending();
    return nanobind::steal<T>(r);
}

// The borrowed result of a lookup that may find nothing (PyDict_GetItemWithError,
// PyDict_SetDefault) as an owned object; NULL without an error means "not
// found" and gives an invalid object (`!r.is_valid()`), NULL with an error
// set (an unhashable key, a key whose == raised) throws it.
//   nb::object hit = kvr::found(PyDict_GetItemWithError(d.ptr(), key.ptr()));
inline nanobind::object found(PyObject *borrowed) {
    if (!borrowed && PyErr_Occurred()) throw nanobind::python_error();
    return nanobind::borrow(borrowed);
}

// The error a failed C-API call left pending, thrown: for a call whose
// failure value is also a valid result (PyLong_AsLong's -1, PyFloat_AsDouble's
// -1.0), throw_if_error(v == -1) throws only when an error is set; with no
// argument it throws whatever error is pending. throw_pending() is for a call
// known to have failed (PyUnicode_Find's -2, a PyErr_Format just made).
//   long v = PyLong_AsLong(x.ptr()); kvr::throw_if_error(v == -1);
inline void throw_if_error(bool maybe_failed = true) {
    if (maybe_failed && PyErr_Occurred()) throw nanobind::python_error();
}
[[noreturn]] inline void throw_pending() { detail::throw_pending(); }

// A pointer result of a C-API call that is not a new reference (a buffer the
// caller frees, a C interface from a capsule); NULL throws the pending error.
// Returns `r`. A new reference is taken with kvr::take instead.
//   wchar_t *w = kvr::checked(PyUnicode_AsWideCharString(s.ptr(), nullptr));
//   PyDateTimeAPI = (PyDateTime_CAPI *)kvr::checked(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
template <typename T> inline T *checked(T *r) {
    static_assert(!std::is_same_v<std::remove_cv_t<T>, PyObject>, "a new reference is taken with kvr::take()");
    if (!r) detail::throw_pending();
    return r;
}

// Lookups in a dict keyed by values that may not be hashable (column labels
// read from a document can be lists): a key that cannot be hashed (TypeError)
// is reported through `hashable` instead of raising, so the caller can fall
// back to comparing one by one; any other error throws.
//   d.get(key): the value, or an invalid object when absent or unhashable.
nanobind::object find_hashable(nanobind::handle d, nanobind::handle key, bool &hashable);
//   d.setdefault(key, value); false when the key cannot be hashed.
bool setdefault_hashable(nanobind::handle d, nanobind::handle key, nanobind::handle value);

// The status or size `r` of a C-API call; a negative one throws the pending
// error. Returns `r`, so a result that carries a value (PyObject_IsTrue,
// PyObject_Length) is read through it.
template <typename I> inline I checked(I r) {
    static_assert(std::is_integral_v<I> && std::is_signed_v<I>, "checked() takes an int or Py_ssize_t result");
    if (r < 0) detail::throw_pending();
    return r;
}

// After a call whose failure only means "not this way" (a value that does
// not convert, a method it lacks): the pending error is cleared when it is of
// the Exception family (or of `type`); any other (KeyboardInterrupt,
// SystemExit) is thrown.
//
//   if (PyObject *r = PyNumber_Float(x)) return kvr::take(r);
//   kvr::discard_exception();   // then the fallback
inline void discard_exception(PyObject *type = PyExc_Exception) {
    if (PyErr_ExceptionMatches(type)) return PyErr_Clear();
    detail::throw_pending();
}

}  // namespace kvr
