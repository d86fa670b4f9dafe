// The version-dependent interpreter calls' out-of-line code (see cpython.hpp).
#include "kvr/cpython.hpp"

#include <cstdint>
#include <vector>

namespace kvr::cpython {

// Hides calls that differ between CPython versions behind one form, chosen at compile time. The
// functions share no state and need no order among themselves. They differ in how they fail:
// tp_call returns null with the Python error set, as a C slot expects, while the others throw
// nb::python_error.
nb::object type_dict(PyTypeObject *tp) {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject *d = PyType_GetDict(tp);
#else
    // Takes a new reference, and accepts null, so both branches leave d owned and ready for
    // nb::steal.
    PyObject *d = Py_XNewRef(tp->tp_dict);
#endif
    if (!d) {
        // python_error needs an error to be set, so a null without one gets a SystemError first.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_SystemError, "type '%.200s' has no namespace", tp->tp_name);
        throw nb::python_error();
    }
    return nb::steal(d);
}

// nargs must be the plain count, without vectorcall flag bits, because it sizes the tuple and
// indexes args.
PyObject *tp_call(PyObject *callable, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    ternaryfunc call = Py_TYPE(callable)->tp_call;
    if (!call) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is not callable", Py_TYPE(callable)->tp_name);
        return nullptr;
    }
    PyObject *tuple = PyTuple_New(nargs);
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple, i, Py_NewRef(args[i]));
    PyObject *kwargs = nullptr;
    Py_ssize_t nk = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nk) {
        kwargs = PyDict_New();
        // Keyword values follow the positional ones: with nargs 2 and kwnames (x, y), they are
        // args[2] and args[3]. A failed insert clears kwargs, which ends the loop.
        for (Py_ssize_t i = 0; kwargs && i < nk; ++i)
            if (PyDict_SetItem(kwargs, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) Py_CLEAR(kwargs);
        if (!kwargs) {
            Py_DECREF(tuple);
            return nullptr;
        }
    }
    PyObject *res = nullptr;
    // When the recursion limit is hit, the call is skipped and res stays null with that error set;
    // the cleanup below still runs.
    if (Py_EnterRecursiveCall(" while calling a Python object") == 0) {
        res = call(callable, tuple, kwargs);
        Py_LeaveRecursiveCall();
        if (!res && !PyErr_Occurred())
            PyErr_Format(PyExc_SystemError, "%R returned NULL without setting an exception", callable);
    }
    Py_DECREF(tuple);
    Py_XDECREF(kwargs);
    return res;
}

int64_t bit_length(nb::handle value) {
    if (!PyLong_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "an integer is required (got type %.200s)", Py_TYPE(value.ptr())->tp_name);
        throw nb::python_error();
    }
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *a = PyNumber_Absolute(value.ptr());
    if (!a) throw nb::python_error();
    nb::object abs_value = nb::steal(a);
    const int flags = Py_ASNATIVEBYTES_BIG_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER;
    // With no buffer, the call only reports how many bytes to provide.
    Py_ssize_t n = PyLong_AsNativeBytes(a, nullptr, 0, flags);
    if (n < 0) throw nb::python_error();
    std::vector<unsigned char> buf((size_t)n);
    if (n && PyLong_AsNativeBytes(a, buf.data(), n, flags) < 0) throw nb::python_error();
    size_t i = 0;
    while (i < buf.size() && buf[i] == 0) ++i;  // the size asked for may be generous
    if (i == buf.size()) return 0;
    // For 300 the bytes are 01 2C after any leading zeros: one whole byte below the first gives 8
    // bits and the value 1 adds 1, so 9.
    return (int64_t)(buf.size() - i - 1) * 8 + (32 - __builtin_clz((unsigned)buf[i]));
#else
    size_t n = _PyLong_NumBits(value.ptr());
    if (n == (size_t)-1 && PyErr_Occurred()) throw nb::python_error();
    return (int64_t)n;
#endif
}

bool weakref_refers_to(nb::handle ref, nb::handle obj) {
#if PY_VERSION_HEX >= 0x030D0000
    PyObject *target = nullptr;
    if (PyWeakref_GetRef(ref.ptr(), &target) < 0) throw nb::python_error();
    // A dead reference leaves target null, which equals no object. A live one is a new reference,
    // released once compared.
    bool same = target == obj.ptr();
    Py_XDECREF(target);
    return same;
#else
    PyObject *target = PyWeakref_GetObject(ref.ptr());  // borrowed; None when dead
    if (!target) throw nb::python_error();
    return target == obj.ptr();
#endif
}

}  // namespace kvr::cpython
