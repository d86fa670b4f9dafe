// Small interpreter helpers shared by the text formula files.
#pragma once

#include "formulas.hpp"

#include <initializer_list>

namespace sw2::text {
namespace nb = nanobind;

// A method descriptor of the built-in str type (borrowed from the type's own
// dictionary, which lives as long as the interpreter).
inline PyObject *str_descr(const char *name) {
    nb::object dict = kvr::cpython::type_dict(&PyUnicode_Type);
    PyObject *d = PyDict_GetItemString(dict.ptr(), name);
    if (!d) kvr::raise(PyExc_AttributeError, std::string("type object 'str' has no attribute '") + name + "'");
    return d;
}

#define SW2_STR_METHOD(name)                                                                              \
    ([]() -> PyObject * {                                                                                 \
        static ::kvr::Lazy sw2_descr_(+[]() { return ::nanobind::borrow(::sw2::text::str_descr(name)); }); \
        return sw2_descr_.get().ptr();                                                                    \
    }())

// obj.<name>(args...): through the str type's own method when obj is exactly a
// str (it cannot be overridden there), by attribute lookup otherwise, so a
// value without the method raises the interpreter's AttributeError.
inline nb::object call_method(nb::handle obj, nb::handle name, PyObject *descr,
                              std::initializer_list<PyObject *> args) {
    // buf[0] is scratch space the callee may use (PY_VECTORCALL_ARGUMENTS_OFFSET).
    PyObject *buf[8];
    buf[0] = nullptr;
    buf[1] = obj.ptr();
    size_t n = 1;
    for (PyObject *a : args) buf[1 + n++] = a;
    if (PyUnicode_CheckExact(obj.ptr()))
        return kvr::take(PyObject_Vectorcall(descr, buf + 1, n, nullptr));
    return kvr::take(PyObject_VectorcallMethod(name.ptr(), buf + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

#define SW2_CALL(obj, name, ...) \
    ::sw2::text::call_method((obj), KVR_S(name), SW2_STR_METHOD(name), {__VA_ARGS__})

// Attribute-looked-up method call (for values that are not plain texts, such
// as columns and accessors).
inline nb::object call_attr(nb::handle obj, nb::handle name, std::initializer_list<PyObject *> args) {
    PyObject *buf[8];
    buf[0] = obj.ptr();
    size_t n = 1;
    for (PyObject *a : args) buf[n++] = a;
    return kvr::take(PyObject_VectorcallMethod(name.ptr(), buf, n, nullptr));
}

#define SW2_ATTR_CALL(obj, name, ...) ::sw2::text::call_attr((obj), KVR_S(name), {__VA_ARGS__})

inline nb::object str_of(nb::handle h) { return kvr::take(PyObject_Str(h.ptr())); }

inline bool is_exact_float(nb::handle h) { return PyFloat_CheckExact(h.ptr()); }

inline nb::object empty_text() { return nb::borrow(KVR_S("")); }

// obj[start:stop] with two bounds: a value whose type cannot be indexed is
// refused as "unsliceable", naming its type.
inline nb::object slice2(nb::handle obj, nb::handle start, nb::handle stop) {
    PyMappingMethods *mp = Py_TYPE(obj.ptr())->tp_as_mapping;
    if (!mp || !mp->mp_subscript) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(obj.ptr())->tp_name);
        kvr::throw_pending();
    }
    nb::object sl = kvr::take(PySlice_New(start.ptr(), stop.ptr(), nullptr));
    return kvr::take(mp->mp_subscript(obj.ptr(), sl.ptr()));
}

inline nb::object pyint(long v) { return kvr::take(PyLong_FromLong(v)); }

}  // namespace sw2::text
