// The interpreter calls whose form depends on the CPython version: private
// functions, struct fields whose meaning changed, and calls replaced by newer
// public ones. Modules and the rest of the toolkit call these wrappers only;
// each picks the public call where the running version has one, and keeps a
// private one only where no public equivalent exists (checked on 3.10-3.13,
// and still exported by the interpreter's development branch).
//
//   type_lookup(tp, name)     name along the type's MRO, descriptors not run
//   type_dict(tp)             the type's own namespace (built-in types too)
//   tp_call(c, args, n, kw)   a vectorcall made through the type's tp_call
//   resize_bytes(b, n)        shrink a bytes object only this code holds
//   bit_length(i)             int.bit_length() of an int
//   weakref_refers_to(r, o)   a weak reference still refers to o
#pragma once

#include "owned.hpp"  // before any conversion of a lookup is instantiated

#include <cstdint>
#include <vector>

namespace kvr::cpython {

namespace nb = nanobind;

// `name` looked up along the MRO of `tp` the way attribute access finds it,
// without running descriptors: a borrowed reference, or NULL (no error set)
// when no class in the MRO defines it. The interpreter has no public
// equivalent (walking `__mro__` and each `__dict__` costs a lookup per class).
inline PyObject *type_lookup(PyTypeObject *tp, PyObject *name) {
    return _PyType_Lookup(tp, name);
}

// The namespace dictionary of `tp` (new reference). From 3.12 on, built-in
// types keep it per interpreter and their `tp_dict` field is NULL.
nb::object type_dict(PyTypeObject *tp);

// A vectorcall (`nargs` positional arguments, then the values of `kwnames`)
// made through the type's `tp_call` with the arguments packed into a tuple and
// a dict, as the interpreter calls an object that has no vectorcall. For a
// vectorcall slot that hands some calls back to the ordinary path (calling
// through PyObject_Call would come back to the slot). New reference, or NULL
// with the error set.
PyObject *tp_call(PyObject *callable, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames);

// Shrink (or grow) the bytes object `b` to `n` bytes, keeping its first bytes.
// `b` must be a bytes object that nothing else references yet (one just made
// and filled here); it may be replaced by a new object. On failure `b` is
// released and the error thrown. No public call resizes in place.
inline void resize_bytes(nb::object &b, Py_ssize_t n) {
    PyObject *p = b.release().ptr();
    if (_PyBytes_Resize(&p, n) < 0) throw nb::python_error();
    b = nb::steal(p);
}

// int.bit_length() of `value`: the number of bits of its absolute value
// (0 for 0). TypeError when `value` is no int.
int64_t bit_length(nb::handle value);

// The weak reference `ref` still refers to `obj` (false once its referent is
// gone or is another object).
bool weakref_refers_to(nb::handle ref, nb::handle obj);

}  // namespace kvr::cpython
