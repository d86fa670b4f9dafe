// Shared ground of the math formulas.
//
// Row-wise forms compute plain int, float and bool values in C++ and give
// every other value (numpy scalars, big ints, subclasses, text, None) to the
// interpreter's own operation. A fast path only ever returns a result the
// interpreter would return for the same value; whenever it meets a case that
// could raise (a domain error, an overflow, a zero divisor) it steps aside
// and lets the interpreter's operation run, so errors keep the running
// interpreter's type and wording.
#pragma once

#include "formulas.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <initializer_list>

namespace sw2 {
namespace mth {
namespace nb = nanobind;

// An exact int or bool that fits a long long.
inline bool small_int(PyObject *o, long long &v) {
    if (!PyLong_CheckExact(o) && !PyBool_Check(o)) return false;
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) return false;
    if (v == -1 && PyErr_Occurred()) {
        kvr::discard_exception();
        return false;
    }
    return true;
}

// An exact float, or an exact int or bool that fits a long long, as a double
// (the conversion rounds to nearest, as the interpreter's int-to-float does).
inline bool real(PyObject *o, double &d) {
    if (PyFloat_CheckExact(o)) {
        d = PyFloat_AS_DOUBLE(o);
        return true;
    }
    long long v;
    if (small_int(o, v)) {
        d = (double)v;
        return true;
    }
    return false;
}

inline nb::object flt(double d) { return kvr::take(PyFloat_FromDouble(d)); }
inline nb::object lng(long long v) { return kvr::take(PyLong_FromLongLong(v)); }

// fn(args...) through the interpreter.
inline nb::object call(PyObject *fn, std::initializer_list<PyObject *> args) {
    PyObject *a[4];
    size_t n = 0;
    for (PyObject *x : args) a[n++] = x;
    return kvr::take(PyObject_Vectorcall(fn, a, n, nullptr));
}

// Objects the formulas use, made once while the module loads and kept for
// the life of the process.
struct Objects {
    // math module functions
    PyObject *acos, *asin, *atan, *cos, *sin, *tan, *degrees, *radians, *factorial, *log, *log2,
        *log10, *trunc, *sinh, *cosh, *tanh, *asinh, *acosh, *atanh, *sqrt, *exp, *ceil, *floor,
        *isnan, *gcd, *lcm, *hypot, *pow;
    PyObject *math_pi, *math_e;
    PyObject *round;  // builtins.round
    PyObject *int0, *int1, *int2, *int16, *intm1, *float2, *float10, *cube_root;
    PyObject *Decimal, *getcontext, *ROUND_CEILING, *ROUND_FLOOR, *rounding, *context, *Rounded, *Inexact;
    PyObject *random;  // the random module; `uniform` is read at each call
    PyObject *uniform;  // the name
    PyObject *median;  // statistics.median
    PyObject *datetime, *strptime, *start_date, *layout, *days;
    PyObject *bin_prefix, *hex_prefix, *empty;
};
inline Objects objects_;
inline Objects &objs() { return objects_; }
// The formulas' objects under a short name usable in any function body.
inline Objects &P = objects_;
void init_objects();

// The interpreter's one-argument math function (math_1): a double result,
// NaN only for NaN, an infinity only for an infinity. Returns an invalid
// object when the interpreter has to decide.
inline PyObject *math1_fast(PyObject *arg, double (*fn)(double)) {
    double x;
    if (!real(arg, x)) return nullptr;
    errno = 0;
    double r = fn(x);
    if (std::isnan(r) && !std::isnan(x)) return nullptr;
    if (std::isinf(r) && std::isfinite(x)) return nullptr;
    if (errno && std::isfinite(r) && !(errno == ERANGE && std::fabs(r) < 1.5)) return nullptr;
    return PyFloat_FromDouble(r);
}

inline nb::object math1(PyObject *pyfn, nb::handle arg, double (*fn)(double)) {
    if (PyObject *r = math1_fast(arg.ptr(), fn)) return kvr::take(r);
    kvr::throw_if_error();
    return call(pyfn, {arg.ptr()});
}

// The interpreter's logarithm helper for plain values: false where it raises
// (zero, negative values, minus infinity) or where the value is no plain
// number.
inline bool log_fast(PyObject *o, double (*fn)(double), double &out) {
    double x;
    if (!real(o, x)) return false;
    if (std::isnan(x) || (std::isinf(x) && x > 0)) {
        out = x;
        return true;
    }
    if (!(x > 0.0) || std::isinf(x)) return false;
    out = fn(x);
    return true;
}

// math.ceil / math.floor for plain values; invalid where the interpreter
// decides (infinities, NaN and everything that is not a plain number).
inline nb::object ceil_floor_fast(PyObject *n, bool up) {
    if (PyLong_CheckExact(n)) return nb::borrow(n);
    long long v;
    if (PyBool_Check(n) && small_int(n, v)) return lng(v);
    if (PyFloat_CheckExact(n)) {
        double x = PyFloat_AS_DOUBLE(n);
        if (std::isfinite(x)) return kvr::take(PyLong_FromDouble(up ? std::ceil(x) : std::floor(x)));
    }
    return nb::object();
}

inline bool odd_integer(double x) { return std::fmod(std::fabs(x), 2.0) == 1.0; }

// float ** float as the interpreter's float power computes it, for the
// ordinary cases; false where it would raise or leave floats (complex
// result, zero to a negative power, overflow, infinite operands).
inline bool float_pow(double iv, double iw, double &out) {
    if (iw == 0) {
        out = 1.0;
        return true;
    }
    if (std::isnan(iv)) {
        out = iv;
        return true;
    }
    if (std::isnan(iw)) {
        out = iv == 1.0 ? 1.0 : iw;
        return true;
    }
    if (!std::isfinite(iv) || !std::isfinite(iw)) return false;
    if (iv == 0.0) {
        if (iw < 0.0) return false;
        out = odd_integer(iw) ? iv : 0.0;
        return true;
    }
    bool negate = false;
    if (iv < 0.0) {
        if (iw != std::floor(iw)) return false;
        iv = -iv;
        negate = odd_integer(iw);
    }
    if (iv == 1.0) {
        out = negate ? -1.0 : 1.0;
        return true;
    }
    errno = 0;
    double ix = std::pow(iv, iw);
    if (errno == 0) {
        if (std::isinf(ix)) return false;
    } else if (!(errno == ERANGE && ix == 0.0)) {
        return false;
    }
    out = negate ? -ix : ix;
    return true;
}

// n ** 2 for plain values; invalid when the interpreter has to do it.
inline nb::object square_fast(PyObject *n) {
    long long v;
    if (small_int(n, v) && v <= 3037000499LL && v >= -3037000499LL) return lng(v * v);
    if (PyFloat_CheckExact(n)) {
        double r;
        if (float_pow(PyFloat_AS_DOUBLE(n), 2.0, r)) return flt(r);
    }
    return nb::object();
}

inline nb::object square(nb::handle n) {
    nb::object r = square_fast(n.ptr());
    if (r.is_valid()) return r;
    return kvr::take(PyNumber_Power(n.ptr(), objs().int2, Py_None));
}

// A running sum or product (`result += v`, `result *= v`) that starts from a
// plain int and stays in C++ while the values are plain ints that do not
// overflow and floats; anything else continues with the interpreter's
// in-place operator, so the result has the type and value it would have.
class Accumulator {
public:
    Accumulator(bool multiply, long long start) : mul_(multiply), i_(start) {}

    void put_int(long long v) {
        if (kind_ == INT) {
            long long r;
            bool overflow = mul_ ? __builtin_mul_overflow(i_, v, &r) : __builtin_add_overflow(i_, v, &r);
            if (!overflow) {
                i_ = r;
                return;
            }
        } else if (kind_ == FLT) {
            double x = (double)v;
            d_ = mul_ ? d_ * x : d_ + x;
            return;
        }
        nb::object o = lng(v);
        put_object(o.ptr());
    }
    void put_float(double x) {
        if (kind_ == INT) {
            double a = (double)i_;
            d_ = mul_ ? a * x : a + x;
            kind_ = FLT;
            return;
        }
        if (kind_ == FLT) {
            d_ = mul_ ? d_ * x : d_ + x;
            return;
        }
        nb::object o = flt(x);
        put_object(o.ptr());
    }
    void put_object(PyObject *v) {
        nb::object cur = value();
        obj_ = kvr::take(mul_ ? PyNumber_InPlaceMultiply(cur.ptr(), v) : PyNumber_InPlaceAdd(cur.ptr(), v));
        kind_ = OBJ;
    }
    void put(PyObject *v) {
        long long i;
        if (small_int(v, i)) put_int(i);
        else if (PyFloat_CheckExact(v)) put_float(PyFloat_AS_DOUBLE(v));
        else put_object(v);
    }
    nb::object value() const {
        if (kind_ == INT) return lng(i_);
        if (kind_ == FLT) return flt(d_);
        return obj_;
    }

private:
    enum Kind { INT, FLT, OBJ };
    bool mul_;
    Kind kind_ = INT;
    long long i_;
    double d_ = 0.0;
    nb::object obj_;
};

// The vectorised sums and products: every value made a float column of
// `row_count` rows (columns pass unchanged), then reduced across the values
// row by row with the array module's function `op`.
nb::object reduce_columns(nb::handle engine, nb::handle row_count, nb::handle values, const char *op);

// Plain operands with a float among them: the interpreter's float
// arithmetic (an int operand converted to a double first). False where the
// operator could raise or the operands are not plain.
enum Arith { SUB, MUL, DIV, ADD, REM };

inline bool float_arith(PyObject *a, PyObject *b, Arith op, double &out) {
    if (!PyFloat_CheckExact(a) && !PyFloat_CheckExact(b)) return false;
    double x, y;
    if (!real(a, x) || !real(b, y)) return false;
    switch (op) {
        case SUB: out = x - y; return true;
        case MUL: out = x * y; return true;
        case ADD: out = x + y; return true;
        case DIV:
            if (y == 0.0) return false;
            out = x / y;
            return true;
        case REM: {
            if (y == 0.0) return false;
            double mod = std::fmod(x, y);
            if (mod) {
                if ((y < 0) != (mod < 0)) mod += y;
            } else {
                mod = std::copysign(0.0, y);
            }
            out = mod;
            return true;
        }
    }
    return false;
}

// Floor division and remainder of two plain ints as the interpreter's int
// operators give them; false for a zero divisor and the one overflow.
inline bool int_divmod(PyObject *a, PyObject *b, long long &q, long long &r) {
    long long x, y;
    if (!small_int(a, x) || !small_int(b, y) || y == 0 || (x == LLONG_MIN && y == -1)) return false;
    q = x / y;
    r = x % y;
    if (r != 0 && ((r < 0) != (y < 0))) {
        r += y;
        q -= 1;
    }
    return true;
}

// Vectorised forms: the array module chosen from one value.
inline nb::object M(nb::handle col) { return array_module(col); }

// A vectorised one-column form: the array module's function of that name
// applied to the column (or literal) as it is.
inline void def_vec1(Formulas &f, const std::string &name, const char *fn) {
    std::string op = fn;
    f.def(name, "(engine, row_count, col)", [op](nb::handle, nb::handle, nb::handle col) -> nb::object {
        nb::object m = M(col);
        nb::object g = m.attr(op.c_str());
        return g(col);
    });
}

// Part files.
void add_math_basic(Formulas &f);
void add_math_round(Formulas &f);
void add_math_hyper(Formulas &f);
void add_math_exp(Formulas &f);
void add_math_bases(Formulas &f);
void add_math_aggr(Formulas &f);
void add_math_tests(Formulas &f);
void add_math_pairs(Formulas &f);

// A row-wise form over any number of values, `(*args)`, whose body reads
// the caller's argument array directly: no tuple is made for a plain call.
// A call with keywords goes through the generic binding, which refuses them
// with the interpreter's wording.
using ValuesBody = nb::object (*)(PyObject *const *values, Py_ssize_t n);

template <ValuesBody B>
void def_values(Formulas &f, const char *name) {
    f.def(name, "(*args: Union[int, float]) -> Union[int, float]", [](nb::handle args) {
        return B(&PyTuple_GET_ITEM(args.ptr(), 0), PyTuple_GET_SIZE(args.ptr()));
    });
    kvr::fast_values(f.get(name), [](PyObject *const *values, Py_ssize_t n) { return B(values, n); });
}

// Row-wise forms called straight from the caller's arguments when they come
// by position and match the parameters exactly; any other call (keywords,
// defaults, a wrong count) goes through the generic binding and its errors.
// A form without parameters refuses arguments with the interpreter's own
// wording for argument-less callables (set for every such form when the
// class is built).
template <typename L>
void row(Formulas &f, const char *name, const char *params, L body) {
    f.def(name, params, body);
    kvr::fast_positional(f.get(name), body);
}

}  // namespace mth
}  // namespace sw2
