// Native kernels for the vectorised text forms over plain object columns.
//
// pandas maps a Python function over the entries of an object column and then
// infers the result's dtype. These kernels walk the entries of the column's
// numpy buffer in C++ instead, call the str type's own methods (or an exact
// native equivalent) on each text, keep missing entries as they are, and
// settle the dtype the way pandas' inference does: texts stay object; whole
// numbers give int64, or float64 with NaN when an entry is missing; truth
// values give bool, or object when an entry is missing.
#include "text_kernels.hpp"
#include "text_ascii.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace sw2::text {
namespace {

using nb::handle;
using nb::object;

// A readable view of a one-dimensional numpy array's buffer.
struct Buffer {
    object array;  // keeps the buffer alive
    char *data = nullptr;
    Py_ssize_t size = 0, stride = 0;
    PyObject *item(Py_ssize_t i) const { return *(PyObject **)(data + i * stride); }
};

// The data pointer, length and stride of a 1-d numpy array of the given
// type code ("|O", "<i8", "<f8", "|b1"); false when it is something else.
bool view(handle array, const char *typestr, Buffer &b) {
    object ai = kvr::take(PyObject_GetAttr(array.ptr(), KVR_S("__array_interface__").ptr()));
    PyObject *ts = PyDict_GetItemString(ai.ptr(), "typestr");
    PyObject *shape = PyDict_GetItemString(ai.ptr(), "shape");
    PyObject *data = PyDict_GetItemString(ai.ptr(), "data");
    PyObject *strides = PyDict_GetItemString(ai.ptr(), "strides");
    if (!ts || !shape || !data || !PyUnicode_Check(ts) || PyUnicode_CompareWithASCIIString(ts, typestr) != 0)
        return false;
    if (!PyTuple_Check(shape) || PyTuple_GET_SIZE(shape) != 1 || !PyTuple_Check(data)) return false;
    b.size = PyLong_AsSsize_t(PyTuple_GET_ITEM(shape, 0));
    void *p = PyLong_AsVoidPtr(PyTuple_GET_ITEM(data, 0));
    kvr::throw_if_error();
    b.data = (char *)p;
    size_t itemsize = typestr[1] == 'O' ? sizeof(PyObject *) : (size_t)atoi(typestr + 2);
    if (!strides || strides == Py_None) b.stride = (Py_ssize_t)itemsize;
    else {
        if (!PyTuple_Check(strides) || PyTuple_GET_SIZE(strides) != 1) return false;
        b.stride = PyLong_AsSsize_t(PyTuple_GET_ITEM(strides, 0));
        kvr::throw_if_error();
    }
    b.array = nb::borrow(array);
    return true;
}

object new_array(Py_ssize_t n, const char *dtype) {
    static kvr::Lazy empty("numpy", "empty");
    return empty(n, nb::arg("dtype") = dtype);
}

bool is_missing(PyObject *o) {
    return o == Py_None || (PyFloat_CheckExact(o) && std::isnan(PyFloat_AS_DOUBLE(o)));
}

// The column when a kernel may take it: exactly a pandas Series of object
// dtype whose entries are all exact texts, None or the float NaN, with at
// least one text. `missing` tells whether any entry is missing.
struct Column {
    object series;
    Buffer values;
    bool missing = false;
};

bool take_column(handle col, Column &c) {
    static kvr::Lazy series_type("pandas", "Series");
    if ((PyObject *)Py_TYPE(col.ptr()) != series_type.get().ptr()) return false;
    object values = kvr::take(PyObject_GetAttr(col.ptr(), KVR_S("_values").ptr()));
    static kvr::Lazy ndarray("numpy", "ndarray");
    if ((PyObject *)Py_TYPE(values.ptr()) != ndarray.get().ptr()) return false;
    if (!view(values, "|O", c.values)) return false;
    bool any_text = false;
    for (Py_ssize_t i = 0; i < c.values.size; ++i) {
        PyObject *o = c.values.item(i);
        if (PyUnicode_CheckExact(o)) any_text = true;
        else if (is_missing(o)) c.missing = true;
        else return false;
    }
    if (!any_text) return false;
    c.series = nb::borrow(col);
    return true;
}

// The finished column: the result values under the column's index and name,
// with the column's metadata carried over as the text accessor does.
object finish(const Column &c, handle values) {
    static kvr::Lazy series_type("pandas", "Series");
    object index = kvr::take(PyObject_GetAttr(c.series.ptr(), KVR_S("index").ptr()));
    object name = kvr::take(PyObject_GetAttr(c.series.ptr(), KVR_S("name").ptr()));
    object dtype = kvr::take(PyObject_GetAttr(values.ptr(), KVR_S("dtype").ptr()));
    object s = series_type(values, nb::arg("index") = index, nb::arg("dtype") = dtype, nb::arg("name") = name);
    return s.attr("__finalize__")(c.series, nb::arg("method") = "str");
}

// Fills an object array entry by entry: a text goes through `fn`, a missing
// entry is kept as the same object.
template <typename Fn>
object map_texts(const Column &c, Fn &&fn) {
    Py_ssize_t n = c.values.size;
    object out = new_array(n, "O");
    Buffer ob;
    if (!view(out, "|O", ob)) kvr::raise(PyExc_SystemError, "unexpected object array layout");
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = c.values.item(i);
        PyObject *r = PyUnicode_CheckExact(o) ? kvr::take(fn(o)).release().ptr() : Py_NewRef(o);
        PyObject **slot = (PyObject **)(ob.data + i * ob.stride);
        PyObject *old = *slot;
        *slot = r;
        Py_XDECREF(old);
    }
    return finish(c, out);
}

// Whole-number results: int64 without gaps, float64 with NaN for the gaps.
template <typename Fn>
object map_counts(const Column &c, Fn &&fn) {
    Py_ssize_t n = c.values.size;
    object out = new_array(n, c.missing ? "float64" : "int64");
    Buffer ob;
    if (!view(out, c.missing ? "<f8" : "<i8", ob)) kvr::raise(PyExc_SystemError, "unexpected array layout");
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject *o = c.values.item(i);
        char *slot = ob.data + i * ob.stride;
        if (PyUnicode_CheckExact(o)) {
            Py_ssize_t v = fn(o);
            if (v == -2) kvr::throw_pending();
            if (c.missing) *(double *)slot = (double)v;
            else *(int64_t *)slot = (int64_t)v;
        } else {
            *(double *)slot = NAN;
        }
    }
    return finish(c, out);
}

// Truth results: bool without gaps, object (True, False and the missing
// entries as they are) with gaps. `fn` gives 1, 0 or -1 on error.
template <typename Fn>
object map_tests(const Column &c, Fn &&fn) {
    if (c.missing)
        return map_texts(c, [&](PyObject *o) -> PyObject * {
            int v = fn(o);
            if (v < 0) return nullptr;
            return Py_NewRef(v ? Py_True : Py_False);
        });
    Py_ssize_t n = c.values.size;
    object out = new_array(n, "bool");
    Buffer ob;
    if (!view(out, "|b1", ob)) kvr::raise(PyExc_SystemError, "unexpected array layout");
    for (Py_ssize_t i = 0; i < n; ++i) {
        int v = kvr::checked(fn(c.values.item(i)));
        *(uint8_t *)(ob.data + i * ob.stride) = (uint8_t)v;
    }
    return finish(c, out);
}

PyObject *call1(PyObject *descr, PyObject *self) {
    PyObject *args[] = {self};
    return PyObject_Vectorcall(descr, args, 1, nullptr);
}

int truth_of(PyObject *r) {
    if (!r) return -1;
    int v = r == Py_True;
    Py_DECREF(r);
    return v;
}

const char *method_of(Op op) {
    switch (op) {
        case Op::Upper: return "upper";
        case Op::Lower: return "lower";
        case Op::Capitalize: return "capitalize";
        case Op::Title: return "title";
        case Op::Casefold: return "casefold";
        case Op::Swapcase: return "swapcase";
        case Op::Strip: return "strip";
        case Op::IsAlnum: return "isalnum";
        case Op::IsAlpha: return "isalpha";
        case Op::IsDigit: return "isdigit";
        case Op::IsSpace: return "isspace";
        case Op::IsLower: return "islower";
        case Op::IsUpper: return "isupper";
        case Op::IsTitle: return "istitle";
        case Op::IsNumeric: return "isnumeric";
        case Op::IsDecimal: return "isdecimal";
        case Op::Len: break;
    }
    return nullptr;
}

// A slice bound a kernel can take: None or an int (bool included).
bool plain_bound(handle h) { return h.is_none() || PyLong_Check(h.ptr()); }
bool plain_int(handle h) { return PyLong_Check(h.ptr()) && !PyBool_Check(h.ptr()); }

// A width the native padding takes: an int up to a size no text reaches.
bool small_width(handle h, Py_ssize_t &out) {
    if (!PyLong_Check(h.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(h.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) {
        kvr::discard_exception();
        return false;
    }
    if (overflow || v > (1LL << 24)) return false;  // an overflow sets no error
    out = (Py_ssize_t)v;
    return true;
}

Py_ssize_t clip_index(handle h, Py_ssize_t if_none) {
    if (h.is_none()) return if_none;
    Py_ssize_t v = PyNumber_AsSsize_t(h.ptr(), nullptr);  // clips like a slice index
    kvr::throw_if_error(v == -1);
    return v;
}

}  // namespace

object kernel_unary(handle col, Op op) {
    Column c;
    if (!take_column(col, c)) return {};
    if (op == Op::Len)
        return map_counts(c, [](PyObject *o) { return PyUnicode_GET_LENGTH(o); });
    PyObject *descr = str_descr(method_of(op));
    switch (op) {
        case Op::Upper:
            return map_texts(c, [descr](PyObject *o) { return ascii(o) ? ascii_map(o, Up{}) : call1(descr, o); });
        case Op::Lower:
        case Op::Casefold:
            return map_texts(c, [descr](PyObject *o) { return ascii(o) ? ascii_map(o, Low{}) : call1(descr, o); });
        case Op::Capitalize:
        case Op::Title:
        case Op::Swapcase:
            return map_texts(c, [descr, op](PyObject *o) { return ascii(o) ? ascii_recase(o, op) : call1(descr, o); });
        case Op::Strip:
            return map_texts(c, [descr](PyObject *o) { return ascii(o) ? ascii_strip(o, true, true) : call1(descr, o); });
        default:
            return map_tests(c, [descr, op](PyObject *o) {
                return ascii(o) ? ascii_test(o, op) : truth_of(call1(descr, o));
            });
    }
}

object kernel_slice(handle col, handle start, handle stop, handle step) {
    if (!plain_bound(start) || !plain_bound(stop) || !plain_bound(step)) return {};
    if (PyLong_Check(step.ptr())) {
        int zero = PyObject_Not(step.ptr());
        if (zero) return {};  // pandas turns the refusal into missing entries
    }
    Column c;
    if (!take_column(col, c)) return {};
    object sl = kvr::take(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
    Py_ssize_t a, b, st;
    kvr::checked(PySlice_Unpack(sl.ptr(), &a, &b, &st));
    binaryfunc subscript = PyUnicode_Type.tp_as_mapping->mp_subscript;
    PyObject *slp = sl.ptr();
    return map_texts(c, [a, b, st, subscript, slp](PyObject *o) -> PyObject * {
        if (ascii(o)) return ascii_slice(o, a, b, st);
        if (st == 1) {
            Py_ssize_t lo = a, hi = b;
            Py_ssize_t len = PySlice_AdjustIndices(PyUnicode_GET_LENGTH(o), &lo, &hi, 1);
            return PyUnicode_Substring(o, lo, lo + len);
        }
        return subscript(o, slp);
    });
}

object kernel_find(handle col, handle what, handle start_arg, handle end, bool fold, bool one_based) {
    if (!PyUnicode_CheckExact(what.ptr()) || !plain_bound(end)) return {};
    if (one_based ? !plain_int(start_arg) : !plain_bound(start_arg)) return {};
    Column c;
    if (!take_column(col, c)) return {};
    object start = one_based ? kvr::take(PyNumber_Subtract(start_arg.ptr(), pyint(1).ptr())) : nb::borrow(start_arg);
    long add = one_based ? 1 : 0;
    object sub = fold ? SW2_CALL(what, "upper") : nb::borrow(what);
    Py_ssize_t lo = clip_index(start, 0);
    Py_ssize_t hi = clip_index(end, PY_SSIZE_T_MAX);
    PyObject *upper = str_descr("upper");
    PyObject *subp = sub.ptr();
    return map_counts(c, [=](PyObject *o) -> Py_ssize_t {
        object text = nb::borrow(o);
        if (fold) {
            PyObject *u = ascii(o) ? ascii_map(o, Up{}) : call1(upper, o);
            if (!u) return -2;
            text = kvr::take(u);
        }
        Py_ssize_t r = PyUnicode_Find(text.ptr(), subp, lo, hi, 1);
        if (r == -2) return -2;
        return r + add;
    });
}

object kernel_repeat(handle col, handle n) {
    if (!plain_int(n)) return {};
    Column c;
    if (!take_column(col, c)) return {};
    PyObject *count = n.ptr();
    return map_texts(c, [count](PyObject *o) { return PyNumber_Multiply(o, count); });
}

object kernel_pad(handle col, handle width, PadSide side, handle fillchar) {
    if (!plain_int(width) || !PyUnicode_CheckExact(fillchar.ptr()) || PyUnicode_GET_LENGTH(fillchar.ptr()) != 1)
        return {};
    Column c;
    if (!take_column(col, c)) return {};
    PyObject *descr = str_descr(side == PadSide::Left ? "rjust" : side == PadSide::Right ? "ljust" : "center");
    PyObject *w = width.ptr(), *fc = fillchar.ptr();
    Py_ssize_t iw = 0;
    bool native = PyUnicode_IS_ASCII(fc) && small_width(width, iw);
    unsigned char fch = native ? adata(fc)[0] : 0;
    Just how = side == PadSide::Left ? Just::Right : side == PadSide::Right ? Just::Left : Just::Center;
    return map_texts(c, [=](PyObject *o) {
        if (native && ascii(o)) return ascii_just(o, iw, fch, how);
        PyObject *args[] = {o, w, fc};
        return PyObject_Vectorcall(descr, args, 3, nullptr);
    });
}

object kernel_zfill(handle col, handle width) {
    if (!plain_int(width)) return {};
    Column c;
    if (!take_column(col, c)) return {};
    PyObject *descr = str_descr("zfill");
    PyObject *w = width.ptr();
    Py_ssize_t iw = 0;
    bool native = small_width(width, iw);
    return map_texts(c, [=](PyObject *o) {
        if (native && ascii(o)) return ascii_just(o, iw, '0', Just::Zfill);
        PyObject *args[] = {o, w};
        return PyObject_Vectorcall(descr, args, 2, nullptr);
    });
}

object kernel_affix(handle col, handle affix, bool prefix) {
    if (!PyUnicode_CheckExact(affix.ptr())) return {};
    Column c;
    if (!take_column(col, c)) return {};
    PyObject *a = affix.ptr();
    return map_tests(c, [=](PyObject *o) -> int {
        Py_ssize_t r = PyUnicode_Tailmatch(o, a, 0, PY_SSIZE_T_MAX, prefix ? -1 : 1);
        return r < 0 ? -1 : (int)r;
    });
}

object kernel_strip(handle col, handle chars, bool left, bool right) {
    if (!chars.is_none() && !PyUnicode_CheckExact(chars.ptr())) return {};
    Column c;
    if (!take_column(col, c)) return {};
    PyObject *descr = str_descr(left && right ? "strip" : left ? "lstrip" : "rstrip");
    PyObject *ch = chars.ptr();
    bool native = chars.is_none();
    return map_texts(c, [=](PyObject *o) {
        if (native && ascii(o)) return ascii_strip(o, left, right);
        PyObject *args[] = {o, ch};
        return PyObject_Vectorcall(descr, args, 2, nullptr);
    });
}

}  // namespace sw2::text
