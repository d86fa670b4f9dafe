// Two-column arithmetic, empty-value replacement, FIX and index grids.
#include "math_common.hpp"

#include <climits>

namespace sw2 {
namespace mth {

using H = nb::handle;
using O = nb::object;

namespace {

// The array module of a two-operand form: the GPU module only when both
// operands are GPU objects, numpy in every other case.
O pair_module(H a, H b) {
    O numpy = kvr::import("numpy");
    O ma = M(a), mb = M(b);
    if (ma.is(mb) && !ma.is(numpy)) return ma;
    return numpy;
}

// The dtype an operand computes in: a column's or array's own, float64 or
// complex128 for a plain float or complex literal, None for anything else
// (an int literal, text, an object the array module judges itself).
O operand_dtype(H numpy, H operand) {
    if (PyFloat_Check(operand.ptr()) && !nb::hasattr(operand, "dtype")) return numpy.attr("dtype")("float64");
    if (PyComplex_Check(operand.ptr()) && !nb::hasattr(operand, "dtype")) return numpy.attr("dtype")("complex128");
    return nb::getattr(operand, "dtype", nb::none());
}

// GCD and LCM are defined on integers alone: an operand of a floating or
// complex type is refused by its type, whatever the array module's casting
// rules would make of it (some numpy releases cast a float literal or column
// to the integer dtype and return a number). The refusal is the TypeError
// numpy's same-kind casting rule raises.
void refuse_inexact(const std::string &fn, const std::string &dt, std::initializer_list<H> operands) {
    O numpy = kvr::import("numpy");
    int i = 0;
    for (H operand : operands) {
        O dtype = operand_dtype(numpy, operand);
        O kind = dtype.is_none() ? nb::none() : nb::getattr(dtype, "kind", nb::none());
        if (nb::isinstance<nb::str>(kind)) {
            std::string k = nb::cast<std::string>(kind);
            if (k == "f" || k == "c") {
                O target = numpy.attr("dtype")(dt.c_str());
                kvr::raise(PyExc_TypeError, "Cannot cast ufunc '" + fn + "' input " + std::to_string(i) + " from " +
                                                nb::cast<std::string>(nb::repr(dtype)) + " to " +
                                                nb::cast<std::string>(nb::repr(target)) +
                                                " with casting rule 'same_kind'");
            }
        }
        ++i;
    }
}

// integers: the operation is defined on integers alone (refuse_inexact).
void def_pair(Formulas &f, const char *name, const char *op, const char *dtype, bool integers = false) {
    std::string fn = op, dt = dtype;
    f.def(std::string(name) + "_fast", "(engine, row_count, col1, col2)",
          [fn, dt, integers](H, H, H col1, H col2) -> O {
              if (integers) refuse_inexact(fn, dt, {col1, col2});
              O m = pair_module(col1, col2);
              O g = m.attr(fn.c_str());
              return g(col1, col2, nb::arg("dtype") = dt.c_str());
          });
}

template <Arith A, PyObject *(*Op)(PyObject *, PyObject *)>
void def_binary(Formulas &f, const char *name, const char *params) {
    row(f, name, params, [](H a, H b) -> O {
        double r;
        if (float_arith(a.ptr(), b.ptr(), A, r)) return flt(r);
        return kvr::take(Op(a.ptr(), b.ptr()));
    });
}

long long gcd_ll(long long a, long long b) {
    unsigned long long x = a < 0 ? 0ULL - (unsigned long long)a : (unsigned long long)a;
    unsigned long long y = b < 0 ? 0ULL - (unsigned long long)b : (unsigned long long)b;
    while (y) {
        unsigned long long t = x % y;
        x = y;
        y = t;
    }
    return (long long)x;
}

bool gcd_operands(H a, H b, long long &x, long long &y) {
    return small_int(a.ptr(), x) && small_int(b.ptr(), y) && x != LLONG_MIN && y != LLONG_MIN;
}

}  // namespace

void add_math_pairs(Formulas &f) {
    const char *two = "(n1: Union[int, float], n2: Union[int, float]) -> Union[int, float]";

    // r when n is None, else n
    row(f, "kvr_replace_empty_num", "(n: Union[int, float, None], r: Union[int, float]) -> Union[int, float]",
          [](H n, H r) -> O { return nb::borrow(n.is_none() ? r : n); });
    // Only NaN is empty: the infinities are values and stay what they are.
    // The replacing works on a copy made here: an array taken from a pandas
    // column can share the column's memory even when a copy is asked for.
    f.def("kvr_replace_empty_num_fast", "(engine, row_count, col, r)", [](H, H, H col, H r) -> O {
        O m = M(col);
        O arr = m.attr("asanyarray")(col);
        O own_copy = arr.attr("copy")();
        O fn = m.attr("nan_to_num");
        return fn(own_copy, false, r, nb::arg("posinf") = nb::float_(INFINITY),
                  nb::arg("neginf") = nb::float_(-INFINITY));
    });

    // math.floor(n)
    row(f, "kvr_fix", "(n: Union[int, float]) -> Union[int, float]", [](H n) -> O {
        O r = ceil_floor_fast(n.ptr(), false);
        return r.is_valid() ? r : call(P.floor, {n.ptr()});
    });
    def_vec1(f, "kvr_fix_fast", "fix");

    def_binary<SUB, PyNumber_Subtract>(f, "kvr_subtract", two);
    def_pair(f, "kvr_subtract", "subtract", "float");
    def_binary<MUL, PyNumber_Multiply>(f, "kvr_multiply", two);
    def_pair(f, "kvr_multiply", "multiply", "float");
    def_binary<DIV, PyNumber_TrueDivide>(f, "kvr_divide", two);
    def_pair(f, "kvr_divide", "divide", "float");

    row(f, "kvr_gcd", "(n1: int, n2: int) -> int", [](H a, H b) -> O {
        long long x, y;
        if (gcd_operands(a, b, x, y)) return lng(gcd_ll(x, y));
        return call(P.gcd, {a.ptr(), b.ptr()});
    });
    def_pair(f, "kvr_gcd", "gcd", "int", true);

    row(f, "kvr_lcm", "(n1: int, n2: int) -> int", [](H a, H b) -> O {
        long long x, y;
        if (gcd_operands(a, b, x, y)) {
            if (x == 0 || y == 0) return lng(0);
            long long g = gcd_ll(x, y), r;
            if (!__builtin_mul_overflow(x / g, y, &r) && r != LLONG_MIN) return lng(r < 0 ? -r : r);
        }
        return call(P.lcm, {a.ptr(), b.ptr()});
    });
    def_pair(f, "kvr_lcm", "lcm", "int", true);

    def_binary<ADD, PyNumber_Add>(f, "kvr_add", two);
    def_pair(f, "kvr_add", "add", "float");
    def_binary<REM, PyNumber_Remainder>(f, "kvr_remainder", two);
    def_pair(f, "kvr_remainder", "remainder", "float");

    row(f, "kvr_hypot", two, [](H a, H b) { return call(P.hypot, {a.ptr(), b.ptr()}); });
    def_pair(f, "kvr_hypot", "hypot", "float");

    // 0 below zero, n2 at zero, 1 above zero, 0 when no comparison holds
    row(f, "kvr_heaviside", two, [](H n1, H n2) -> O {
        double x;
        if (real(n1.ptr(), x)) {
            if (x < 0) return lng(0);
            if (x == 0) return nb::borrow(n2);
            return lng(x > 0 ? 1 : 0);
        }
        for (int op : {Py_LT, Py_EQ, Py_GT}) {
            if (kvr::checked(PyObject_RichCompareBool(n1.ptr(), P.int0, op))) return op == Py_LT ? lng(0) : op == Py_EQ ? nb::borrow(n2) : lng(1);
        }
        return lng(0);
    });
    def_pair(f, "kvr_heaviside", "heaviside", "float");

    row(f, "kvr_create_indices", "() -> int", []() { return nb::borrow(P.int0); });
    f.def("kvr_create_indices_fast", "(engine, row_count)", [](H, H row_count) -> O {
        O grid = kvr::import("numpy").attr("indices")(nb::make_tuple(row_count, 1));
        return kvr::take(PySequence_GetItem(grid.ptr(), 0));
    });
}

}  // namespace mth
}  // namespace sw2
