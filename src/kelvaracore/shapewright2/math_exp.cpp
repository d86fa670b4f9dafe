// Rounding to a significance, exponentials, logarithm and powers.
#include "math_common.hpp"

namespace sw2 {
namespace mth {

using H = nb::handle;
using O = nb::object;

namespace {

// Decimal(str(n)).quantize(Decimal(str(significance))) rounded toward one
// side, as a float. The work happens in a copy of the thread's decimal
// context (its precision and traps apply) with that rounding, so the
// thread's own context keeps its rounding mode and flags.
O round_to_significance(H n, H significance, PyObject *rounding) {
    Objects &P = objs();
    int gt = PyObject_RichCompareBool(significance.ptr(), P.int1, Py_GT);
    if (gt < 0) throw nb::python_error();
    if (gt) kvr::raise(PyExc_NotImplementedError, "significance > 1 not supported");
    int lt = PyObject_RichCompareBool(significance.ptr(), P.int0, Py_LT);
    if (lt < 0) throw nb::python_error();
    if (lt) kvr::raise(PyExc_NotImplementedError, "significance < 0 not supported");
    O current = call(P.getcontext, {});
    O ctx = current.attr("copy")();
    if (PyObject_SetAttr(ctx.ptr(), P.rounding, rounding) < 0) throw nb::python_error();
    O ns = own(PyObject_Str(n.ptr()));
    O value = call(P.Decimal, {ns.ptr(), ctx.ptr()});
    O ss = own(PyObject_Str(significance.ptr()));
    O exp = call(P.Decimal, {ss.ptr(), ctx.ptr()});
    O quantize = value.attr("quantize");
    O q = quantize(exp, nb::arg("context") = ctx);
    return own(PyNumber_Float(q.ptr()));
}

const double kLogE = std::log(M_E);

}  // namespace

void add_math_exp(Formulas &f) {
    Objects &P = objs();

    f.def("kvr_ceiling", "(n: Union[int, float], significance: Union[float, int]) -> Union[int, float]",
          [&P](H n, H significance) { return round_to_significance(n, significance, P.ROUND_CEILING); });
    f.def("kvr_floor", "(n: Union[int, float], significance: Union[float, int]) -> Union[int, float]",
          [&P](H n, H significance) { return round_to_significance(n, significance, P.ROUND_FLOOR); });

    f.def("kvr_ceiling2", "(n: Union[int, float]) -> int", [&P](H n) -> O {
        O r = ceil_floor_fast(n.ptr(), true);
        return r.is_valid() ? r : call(P.ceil, {n.ptr()});
    });
    def_vec1(f, "kvr_ceiling2_fast", "ceil");

    f.def("kvr_floor2", "(n: Union[int, float]) -> Union[int, float]", [&P](H n) -> O {
        O r = ceil_floor_fast(n.ptr(), false);
        return r.is_valid() ? r : call(P.floor, {n.ptr()});
    });
    def_vec1(f, "kvr_floor2_fast", "floor");

    f.def("kvr_exp", "(n: Union[int, float]) -> Union[int, float]",
          [&P](H n) { return math1(P.exp, n, [](double x) { return std::exp(x); }); });
    def_vec1(f, "kvr_exp_fast", "exp");

    // math.log(n, math.e)
    f.def("kvr_ln", "(n: Union[int, float]) -> Union[int, float]", [&P](H n) -> O {
        double num;
        if (log_fast(n.ptr(), [](double x) { return std::log(x); }, num)) return flt(num / kLogE);
        return call(P.log, {n.ptr(), P.math_e});
    });
    def_vec1(f, "kvr_ln_fast", "log");

    // n < 0: abs(n) ** cube_root * -1; else n ** cube_root
    f.def("kvr_cbrt", "(n: Union[int, float]) -> Union[int, float]", [&P](H n) -> O {
        const double cube_root = 1.0 / 3.0;
        double x, r;
        if (real(n.ptr(), x)) {
            if (x < 0) {
                if (float_pow(std::fabs(x), cube_root, r)) return flt(-r);
            } else if (float_pow(x, cube_root, r)) {
                return flt(r);
            }
        }
        int lt = PyObject_RichCompareBool(n.ptr(), P.int0, Py_LT);
        if (lt < 0) throw nb::python_error();
        if (lt) {
            O a = own(PyNumber_Absolute(n.ptr()));
            O p = own(PyNumber_Power(a.ptr(), P.cube_root, Py_None));
            return own(PyNumber_Multiply(p.ptr(), P.intm1));
        }
        return own(PyNumber_Power(n.ptr(), P.cube_root, Py_None));
    });
    def_vec1(f, "kvr_cbrt_fast", "cbrt");

    f.def("kvr_square", "(n: Union[int, float]) -> Union[int, float]", [](H n) { return square(n); });
    def_vec1(f, "kvr_square_fast", "square");

    // n * -1
    f.def("kvr_negative", "(n: Union[int, float]) -> Union[int, float]", [&P](H n) -> O {
        static volatile double minus_one = -1.0;
        if (PyFloat_CheckExact(n.ptr())) return flt(PyFloat_AS_DOUBLE(n.ptr()) * minus_one);
        long long v;
        if (small_int(n.ptr(), v) && v != LLONG_MIN) return lng(-v);
        return own(PyNumber_Multiply(n.ptr(), P.intm1));
    });
    def_vec1(f, "kvr_negative_fast", "negative");
}

}  // namespace mth
}  // namespace sw2
