// math formulas (row-wise and vectorised forms).
#include "math_common.hpp"

namespace sw2 {
namespace mth {

// Gives up the wrapper's ownership without dropping the count, so the raw pointer carries a strong
// reference that nothing here gives back, and the stored objects stay alive between calls.
static PyObject *keep(nb::object o) { return o.release().ptr(); }
static PyObject *attr(nb::handle mod, const char *name) { return keep(mod.attr(name)); }

// Writes straight into the shared objects_ table. It is meant to run once: a second run would
// overwrite the raw pointers without releasing what they held. math.lcm exists only from Python
// 3.9 on, so an older interpreter fails here, at registration, not at the first use of a formula.
void init_objects() {
    Objects &o = objects_;
    nb::object math = kvr::import("math");
    o.acos = attr(math, "acos");
    o.asin = attr(math, "asin");
    o.atan = attr(math, "atan");
    o.cos = attr(math, "cos");
    o.sin = attr(math, "sin");
    o.tan = attr(math, "tan");
    o.degrees = attr(math, "degrees");
    o.radians = attr(math, "radians");
    o.factorial = attr(math, "factorial");
    o.log = attr(math, "log");
    o.log2 = attr(math, "log2");
    o.log10 = attr(math, "log10");
    o.trunc = attr(math, "trunc");
    o.sinh = attr(math, "sinh");
    o.cosh = attr(math, "cosh");
    o.tanh = attr(math, "tanh");
    o.asinh = attr(math, "asinh");
    o.acosh = attr(math, "acosh");
    o.atanh = attr(math, "atanh");
    o.sqrt = attr(math, "sqrt");
    o.exp = attr(math, "exp");
    o.ceil = attr(math, "ceil");
    o.floor = attr(math, "floor");
    o.isnan = attr(math, "isnan");
    o.gcd = attr(math, "gcd");
    o.lcm = attr(math, "lcm");
    o.hypot = attr(math, "hypot");
    o.pow = attr(math, "pow");
    o.math_pi = attr(math, "pi");
    o.math_e = attr(math, "e");
    o.round = attr(kvr::import("builtins"), "round");
    o.int0 = PyLong_FromLong(0);
    o.int1 = PyLong_FromLong(1);
    o.int2 = PyLong_FromLong(2);
    o.int16 = PyLong_FromLong(16);
    o.intm1 = PyLong_FromLong(-1);
    o.float2 = PyFloat_FromDouble(2.0);
    o.float10 = PyFloat_FromDouble(10.0);
    // This double lies just below one third, so as an exponent it turns 64 into
    // 3.9999999999999996, not 4.
    o.cube_root = PyFloat_FromDouble(1.0 / 3.0);
    nb::object decimal = kvr::import("decimal");
    o.Decimal = attr(decimal, "Decimal");
    o.getcontext = attr(decimal, "getcontext");
    o.ROUND_CEILING = attr(decimal, "ROUND_CEILING");
    o.ROUND_FLOOR = attr(decimal, "ROUND_FLOOR");
    o.Rounded = attr(decimal, "Rounded");
    o.Inexact = attr(decimal, "Inexact");
    o.rounding = PyUnicode_InternFromString("rounding");
    o.context = PyUnicode_InternFromString("context");
    // The module is kept, not its function: uniform() in math_bases.cpp looks the interned name up
    // at each draw, so a replaced random.uniform takes effect.
    o.random = keep(kvr::import("random"));
    o.uniform = PyUnicode_InternFromString("uniform");
    o.median = attr(kvr::import("statistics"), "median");
    o.datetime = keep(kvr::import_attr("datetime", "datetime"));
    // strptime and start_date both come from o.datetime, so the class has to be stored first.
    o.strptime = attr(o.datetime, "strptime");
    o.start_date = keep(nb::handle(o.datetime)(1900, 1, 1, 0, 0, 0));
    o.layout = PyUnicode_FromString("%Y-%m-%d %H:%M:%S");
    o.days = PyUnicode_InternFromString("days");
    o.bin_prefix = PyUnicode_FromString("0b");
    o.hex_prefix = PyUnicode_FromString("0x");
    o.empty = PyUnicode_FromString("");
}

}  // namespace mth

void add_math(Formulas &f) {
    // Has to come first: the formulas registered below take their constants and fallback functions
    // from the table it fills.
    mth::init_objects();
    mth::add_math_basic(f);
    mth::add_math_round(f);
    mth::add_math_hyper(f);
    mth::add_math_exp(f);
    mth::add_math_bases(f);
    mth::add_math_aggr(f);
    mth::add_math_tests(f);
    mth::add_math_pairs(f);
}

}  // namespace sw2
