// Parity, number tests and conversion to numbers.
#include "math_common.hpp"

namespace sw2 {
namespace mth {

using H = nb::handle;
using O = nb::object;

namespace {

// n % 2 == 0 (or != 0), through the interpreter's operators: a numpy value
// or a column answers in its own kind.
O parity(H n, int op) {
    O r = kvr::take(PyNumber_Remainder(n.ptr(), P.int2));
    return kvr::take(PyObject_RichCompare(r.ptr(), P.int0, op));
}

// Plain values: true when n % 2 == 0.
bool even_fast(PyObject *n, bool &even) {
    long long v;
    if (small_int(n, v)) {
        even = v % 2 == 0;
        return true;
    }
    if (PyFloat_CheckExact(n)) {
        even = std::fmod(PyFloat_AS_DOUBLE(n), 2.0) == 0;
        return true;
    }
    return false;
}

bool removed(Py_UCS4 c) { return c == ',' || c == '.' || c == '-' || c == 'E' || c == 'e'; }

// Text without ",", ".", "-", "E", "e" is digits, at least one.
bool digits_only(PyObject *s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void *data = PyUnicode_DATA(s);
    Py_ssize_t kept = 0;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (removed(c)) continue;
        if (!Py_UNICODE_ISDIGIT(c)) return false;
        ++kept;
    }
    return kept > 0;
}

bool digits_only(const char *s) {
    size_t kept = 0;
    for (; *s; ++s) {
        if (removed((Py_UCS4)(unsigned char)*s)) continue;
        if (*s < '0' || *s > '9') return false;
        ++kept;
    }
    return kept > 0;
}

// The isnumber test of the character array `arr`.
O char_isnumber(H arr) {
    O a = nb::borrow(arr);
    for (const char *c : {",", ".", "-", "E", "e"}) {
        O from = kvr::take(PyBytes_FromString(c));
        O to = kvr::take(PyBytes_FromString(""));
        a = a.attr("replace")(from, to);
    }
    return a.attr("isdigit")();
}

// Days from 0001-01-01 of a proleptic Gregorian date.
long long ordinal(int y, int m, int d) {
    static const int before[] = {0, 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    long long yy = y - 1;
    long long days = yy * 365 + yy / 4 - yy / 100 + yy / 400 + before[m] + d;
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (m > 2 && leap) ++days;
    return days;
}

int month_days(int y, int m) {
    static const int dim[] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : dim[m];
}

// N of text in exactly the layout "YYYY-MM-DD HH:MM:SS" with valid fields;
// false for anything else (the interpreter's parser decides then).
bool n_of_date(PyObject *s, long long &out) {
    if (!PyUnicode_IS_ASCII(s) || PyUnicode_GET_LENGTH(s) != 19) return false;
    const char *t = (const char *)PyUnicode_1BYTE_DATA(s);
    static const char shape[] = "dddd-dd-dd dd:dd:dd";
    for (int i = 0; i < 19; ++i) {
        if (shape[i] == 'd') {
            if (t[i] < '0' || t[i] > '9') return false;
        } else if (t[i] != shape[i]) {
            return false;
        }
    }
    auto num = [&](int at, int len) {
        int v = 0;
        for (int i = 0; i < len; ++i) v = v * 10 + (t[at + i] - '0');
        return v;
    };
    int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), sec = num(17, 2);
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > month_days(y, mo) || h > 23 || mi > 59 || sec > 59) return false;
    out = ordinal(y, mo, d) - ordinal(1900, 1, 1) + 2;
    return true;
}

// The new reference `r`; a failed call gives an invalid object, its error
// cleared when it is of the Exception family (anything else goes on).
O attempt(PyObject *r) {
    if (r) return kvr::take(r);
    kvr::discard_exception();
    return O();
}

// Step 2 of N: the float of x, as an int when it is whole. Invalid on error.
O n_number(PyObject *x) {
    O f = attempt(PyNumber_Float(x));
    if (!f.is_valid()) return O();
    O i = attempt(PyNumber_Long(f.ptr()));
    if (!i.is_valid()) return O();
    int eq = PyObject_RichCompareBool(i.ptr(), f.ptr(), Py_EQ);
    if (eq < 0) {
        kvr::discard_exception();
        return O();
    }
    return eq ? i : f;
}

// Step 3 of N: whole days since 1900-01-01 00:00:00, plus 2. Invalid on error.
O n_date(PyObject *x) {
    PyObject *a[2] = {x, P.layout};
    O dt = attempt(PyObject_Vectorcall(P.strptime, a, 2, nullptr));
    if (!dt.is_valid()) return O();
    O delta = attempt(PyNumber_Subtract(dt.ptr(), P.start_date));
    if (!delta.is_valid()) return O();
    O days = attempt(PyObject_GetAttr(delta.ptr(), P.days));
    if (!days.is_valid()) return O();
    return attempt(PyNumber_Add(days.ptr(), P.int2));
}

// float() of short plain decimal text ("1.5", "-12", "2.5e3"): at most 15
// significant digits and a power of ten up to 22, where one multiplication
// or division of two exact doubles is the correctly rounded value. Anything
// else (blanks, underscores, nan, long digit strings) is left to float().
bool short_decimal(PyObject *s, double &out) {
    if (!PyUnicode_IS_ASCII(s)) return false;
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const char *t = (const char *)PyUnicode_1BYTE_DATA(s);
    Py_ssize_t i = 0;
    bool neg = false;
    if (i < n && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    long long m = 0;
    int sig = 0, frac = 0, ndigits = 0;
    bool point = false;
    for (; i < n; ++i) {
        char c = t[i];
        if (c == '.') {
            if (point) return false;
            point = true;
            continue;
        }
        if (c < '0' || c > '9') break;
        ++ndigits;
        if (point) ++frac;
        if (m == 0 && c == '0') continue;
        if (++sig > 15) return false;
        m = m * 10 + (c - '0');
    }
    if (ndigits == 0) return false;
    long exp = 0;
    if (i < n && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        bool eneg = false;
        if (i < n && (t[i] == '+' || t[i] == '-')) eneg = t[i++] == '-';
        int edigits = 0;
        for (; i < n && t[i] >= '0' && t[i] <= '9'; ++i) {
            if (++edigits > 4) return false;
            exp = exp * 10 + (t[i] - '0');
        }
        if (edigits == 0) return false;
        if (eneg) exp = -exp;
    }
    if (i != n) return false;
    long k = exp - frac;
    static const double pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    double v = (double)m;
    if (m == 0) v = 0.0;
    else if (k >= 0 && k <= 22) v = v * pow10[k];
    else if (k < 0 && k >= -22) v = v / pow10[-k];
    else return false;
    out = neg ? -v : v;
    return true;
}

}  // namespace

void add_math_tests(Formulas &f) {
    row(f, "kvr_iseven", "(n: int) -> bool", [](H n) -> O {
        bool even;
        if (even_fast(n.ptr(), even)) return nb::borrow(even ? Py_True : Py_False);
        return parity(n, Py_EQ);
    });
    f.def("kvr_iseven_fast", "(engine, row_count, col)", [](H, H, H col) { return parity(col, Py_EQ); });

    row(f, "kvr_isodd", "(n: int) -> bool", [](H n) -> O {
        bool even;
        if (even_fast(n.ptr(), even)) return nb::borrow(even ? Py_False : Py_True);
        return parity(n, Py_NE);
    });
    f.def("kvr_isodd_fast", "(engine, row_count, col)", [](H, H, H col) { return parity(col, Py_NE); });

    // t when it is a float already, else float(t)
    auto value = [](H t) -> O {
        if (PyFloat_Check(t.ptr())) return nb::borrow(t);
        double d;
        if (PyUnicode_CheckExact(t.ptr()) && short_decimal(t.ptr(), d)) return flt(d);
        return kvr::take(PyNumber_Float(t.ptr()));
    };
    auto value_fast = [](H, H, H col) -> O {
        O m = M(col);
        O nd = m.attr("ndarray");
        O arr = kvr::is_instance(col, nd) ? nb::borrow(col) : O(m.attr("array")(col));
        return arr.attr("astype")(nb::handle((PyObject *)&PyFloat_Type));
    };
    row(f, "kvr_value", "(t: str) -> Union[int, float]", value);
    f.def("kvr_value_fast", "(engine, row_count, col)", value_fast);
    row(f, "kvr_float", "(t: str) -> Union[int, float]", value);
    f.def("kvr_float_fast", "(engine, row_count, col)", value_fast);

    row(f, "kvr_isnumber", "(x: Any) -> bool", [](H x) -> O {
        PyObject *o = x.ptr();
        bool r;
        if (PyUnicode_CheckExact(o)) {
            r = digits_only(o);
        } else if (PyLong_CheckExact(o)) {
            r = true;  // digits, perhaps after a "-"
        } else if (PyFloat_CheckExact(o)) {
            r = digits_only(kvr::float_repr(PyFloat_AS_DOUBLE(o)).c_str());
        } else {
            O s = kvr::take(PyObject_Str(o));
            r = digits_only(s.ptr());
        }
        return nb::borrow(r ? Py_True : Py_False);
    });
    f.def("kvr_isnumber_fast", "(engine, row_count, col)", [](H, H, H col) -> O {
        O m = M(col);
        O chars = m.attr("char");
        PyObject *arr = PyObject_CallOneArg(O(chars.attr("array")).ptr(), col.ptr());
        if (arr) return char_isnumber(kvr::take(arr));
        kvr::discard_exception(PyExc_UnicodeEncodeError);
        // Text the byte form cannot hold is no number: test the rest.
        O objs_ = m.attr("array")(col, nb::arg("dtype") = nb::handle((PyObject *)&PyBaseObject_Type));
        O flat = objs_.attr("ravel")();
        O kept = flat.attr("copy")();
        Py_ssize_t n = kvr::length(flat);
        O bad = m.attr("zeros")(n, nb::arg("dtype") = nb::handle((PyObject *)&PyBool_Type));
        for (Py_ssize_t i = 0; i < n; ++i) {
            O e = kvr::take(PySequence_GetItem(flat.ptr(), i));
            O s = kvr::take(PyObject_Str(e.ptr()));
            if (!PyUnicode_IS_ASCII(s.ptr())) {
                kvr::checked(PySequence_SetItem(kept.ptr(), i, objs().empty));
                kvr::checked(PySequence_SetItem(bad.ptr(), i, Py_True));
            }
        }
        O shape = objs_.attr("shape");
        O kept_arr = chars.attr("array")(kept.attr("reshape")(shape));
        O r = char_isnumber(kept_arr);
        O good = m.attr("logical_not")(bad.attr("reshape")(shape));
        return m.attr("logical_and")(r, good);
    });

    row(f, "kvr_n", "(x: Any) -> Any", [](H x) -> O {
        PyObject *o = x.ptr();
        if (o == Py_True) return lng(1);
        if (o == Py_False) return lng(0);
        if (PyLong_CheckExact(o)) {
            long long v;
            if (small_int(o, v)) return kvr::take(PyLong_FromDouble((double)v));
        } else if (PyFloat_CheckExact(o)) {
            double d = PyFloat_AS_DOUBLE(o);
            if (!std::isfinite(d)) return nb::none();
            if (d == std::trunc(d)) return kvr::take(PyLong_FromDouble(d));
            return nb::borrow(o);
        } else if (PyUnicode_CheckExact(o)) {
            long long days;
            if (n_of_date(o, days)) return lng(days);
        }
        O r = n_number(o);
        if (r.is_valid()) return r;
        r = n_date(o);
        if (r.is_valid()) return r;
        return nb::none();
    });
}

}  // namespace mth
}  // namespace sw2
