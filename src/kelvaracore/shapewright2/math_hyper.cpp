// Hyperbolic functions, sine and tangent, roots, sign and pi.
#include "math_common.hpp"

namespace sw2 {
namespace mth {

using H = nb::handle;
using O = nb::object;

// Most row-wise forms hand math1 the interpreter's function and a lambda for the same function in
// C++. The lambdas must stay without captures, because math1 takes a plain function pointer.
void add_math_hyper(Formulas &f) {

    // A finite input such as 1000 overflows to infinity in C++, so math1 discards that result and
    // math.sinh raises the OverflowError.
    row(f, "kvr_sinh", "(n: Union[float, int]) -> Union[int, float]",
          [](H n) { return math1(P.sinh, n, [](double x) { return std::sinh(x); }); });
    def_vec1(f, "kvr_sinh_fast", "sinh");

    row(f, "kvr_cosh", "(n: Union[float, int]) -> Union[int, float]",
          [](H n) { return math1(P.cosh, n, [](double x) { return std::cosh(x); }); });
    def_vec1(f, "kvr_cosh_fast", "cosh");

    row(f, "kvr_tanh", "(n: Union[float, int]) -> Union[int, float]",
          [](H n) { return math1(P.tanh, n, [](double x) { return std::tanh(x); }); });
    def_vec1(f, "kvr_tanh_fast", "tanh");

    row(f, "kvr_arcsinh", "(n: Union[float, int]) -> Union[int, float]",
          [](H n) { return math1(P.asinh, n, [](double x) { return std::asinh(x); }); });
    def_vec1(f, "kvr_arcsinh_fast", "arcsinh");

    // Below 1 the C++ result is NaN for a number that is not NaN, which sends the call to
    // math.acosh and its ValueError.
    row(f, "kvr_arccosh", "(n: Union[float, int]) -> Union[int, float]",
          [](H n) { return math1(P.acosh, n, [](double x) { return std::acosh(x); }); });
    def_vec1(f, "kvr_arccosh_fast", "arccosh");

    // 1 and -1 give an infinity and values beyond them NaN; math1 accepts neither, so math.atanh
    // raises.
    row(f, "kvr_arctanh", "(n: Union[float, int]) -> Union[int, float]",
          [](H n) { return math1(P.atanh, n, [](double x) { return std::atanh(x); }); });
    def_vec1(f, "kvr_arctanh_fast", "arctanh");

    row(f, "kvr_sin", "(n: Union[float, int]) -> Union[int, float]",
          [](H n) { return math1(P.sin, n, [](double x) { return std::sin(x); }); });
    def_vec1(f, "kvr_sin_fast", "sin");

    row(f, "kvr_sign", "(n: Union[int, float]) -> int", [](H n) -> O {
        double x;
        int s;
        if (real(n.ptr(), x)) {
            // NaN fails both comparisons and gives 0.
            s = x > 0 ? 1 : (x < 0 ? -1 : 0);
        } else {
            // Big ints and other number types are compared with 0 as they are, without a
            // conversion to double that could overflow.
            if (kvr::checked(PyObject_RichCompareBool(n.ptr(), P.int0, Py_GT))) {
                s = 1;
            } else {
                s = kvr::checked(PyObject_RichCompareBool(n.ptr(), P.int0, Py_LT)) ? -1 : 0;
            }
        }
        return lng(s);
    });
    def_vec1(f, "kvr_sign_fast", "sign");

    row(f, "kvr_sqrt", "(n: Union[int, float]) -> Union[int, float]",
          [](H n) { return math1(P.sqrt, n, [](double x) { return std::sqrt(x); }); });
    def_vec1(f, "kvr_sqrt_fast", "sqrt");

    row(f, "kvr_tan", "(n: Union[int, float]) -> Union[int, float]",
          [](H n) { return math1(P.tan, n, [](double x) { return std::tan(x); }); });
    def_vec1(f, "kvr_tan_fast", "tan");

    row(f, "kvr_pi", "() -> Union[int, float]", []() { return nb::borrow(P.math_pi); });
    // Gives the plain scalar whatever the row count; no column is built.
    f.def("kvr_pi_fast", "(engine, row_count)", [](H, H) -> O { return kvr::import("numpy").attr("pi"); });

    // math.sqrt(n * math.pi)
    row(f, "kvr_sqrtpi", "(n: Union[int, float]) -> Union[int, float]", [](H n) -> O {
        double x;
        if (real(n.ptr(), x)) {
            double p = x * M_PI;
            // A negative product is left for math.sqrt to refuse, while NaN and infinity pass
            // through as they do there.
            if (p >= 0.0 || std::isnan(p)) return flt(std::sqrt(p));
        }
        // An int too large for a long long, such as 10**30, becomes a float in this product, so
        // math1 can still take the root in C++.
        O p = kvr::take(PyNumber_Multiply(n.ptr(), P.math_pi));
        return math1(P.sqrt, p, [](double x) { return std::sqrt(x); });
    });
    f.def("kvr_sqrtpi_fast", "(engine, row_count, col)", [](H, H, H col) -> O {
        O m = M(col);
        // Pi and sqrt come from the module chosen for the column, so the work stays with that
        // module's arrays.
        O pi = m.attr("pi");
        O p = kvr::take(PyNumber_Multiply(col.ptr(), pi.ptr()));
        return m.attr("sqrt")(p);
    });
}

}  // namespace mth
}  // namespace sw2
