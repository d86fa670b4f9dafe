"""Row-wise math formulas: the native forms against plain-Python twins of
their algorithms over plain, odd and hostile values (same type, value and
error), the documented results, argument handling and the repaired faults."""
import decimal
import inspect
import math
import random
import threading
import warnings
from fractions import Fraction

import numpy as np
import pytest

from kelvaracore.shapewright2 import ShapewrightC2 as S


# --- plain-Python twins -------------------------------------------------------------
# Each twin is the formula's algorithm written the simple way, imports included;
# the benchmark times the native forms against the same functions.

def kvr_abs(n):
    return abs(n)


def kvr_acos(n):
    import math
    return math.acos(n)


def kvr_asin(n):
    import math
    return math.asin(n)


def kvr_atan(n):
    import math
    return math.atan(n)


def kvr_cos(n):
    import math
    return math.cos(n)


def kvr_cot(n):
    import math
    return 1 / math.tan(n)


def kvr_acot(n):
    import math
    return math.pi / 2 - math.atan(n)


def kvr_degrees(n):
    import math
    return math.degrees(n)


def kvr_fact(n):
    import math
    return float(math.factorial(n))


def kvr_int(n):
    return int(n)


def kvr_int2(n):
    return int(n)


def kvr_log(n, b=10):
    import math
    return math.log(n, b)


def kvr_log2(n):
    import math
    return math.log2(n)


def kvr_log10(n):
    import math
    return math.log10(n)


def kvr_mod(n, d):
    return n % d


def kvr_power(n, p):
    r = n ** p
    if isinstance(r, complex) and isinstance(n, (int, float)) and isinstance(p, (int, float)):
        import math
        math.pow(n, p)
    return r


def kvr_radians(n):
    import math
    return math.radians(n)


def kvr_around(n):
    return round(n / 2.0) * 2


def kvr_round(n, d):
    return round(n, d)


def kvr_trunc(n, digits=0):
    import math
    stepper = 10.0 ** int(digits)
    return int(math.trunc(stepper * n) / stepper)


def kvr_quotient(n, d):
    return n // d


def kvr_sumsq(*args):
    result = 0
    for a in args:
        result += a ** 2
    return result


def kvr_product(*args):
    result = 1
    for a in args:
        result *= a
    return result


def kvr_sinh(n):
    import math
    return math.sinh(n)


def kvr_cosh(n):
    import math
    return math.cosh(n)


def kvr_tanh(n):
    import math
    return math.tanh(n)


def kvr_arcsinh(n):
    import math
    return math.asinh(n)


def kvr_arccosh(n):
    import math
    return math.acosh(n)


def kvr_arctanh(n):
    import math
    return math.atanh(n)


def kvr_sin(n):
    import math
    return math.sin(n)


def kvr_sign(n):
    if n > 0:
        return 1
    elif n < 0:
        return -1
    return 0


def kvr_sqrt(n):
    import math
    return math.sqrt(n)


def kvr_tan(n):
    import math
    return math.tan(n)


def kvr_pi():
    import math
    return math.pi


def kvr_sqrtpi(n):
    import math
    return math.sqrt(n * math.pi)


def _significance(n, significance, rounding):
    if significance > 1:
        raise NotImplementedError("significance > 1 not supported")
    if significance < 0:
        raise NotImplementedError("significance < 0 not supported")
    import decimal
    with decimal.localcontext() as ctx:
        ctx.rounding = rounding
        return float(decimal.Decimal(str(n)).quantize(decimal.Decimal(str(significance))))


def kvr_ceiling(n, significance):
    return _significance(n, significance, decimal.ROUND_CEILING)


def kvr_floor(n, significance):
    return _significance(n, significance, decimal.ROUND_FLOOR)


def kvr_ceiling2(n):
    import math
    return math.ceil(n)


def kvr_floor2(n):
    import math
    return math.floor(n)


def kvr_exp(n):
    import math
    return math.exp(n)


def kvr_ln(n):
    import math
    return math.log(n, math.e)


def kvr_cbrt(n):
    cube_root = 1 / 3
    if n < 0:
        return abs(n) ** cube_root * -1
    return n ** cube_root


def kvr_square(n):
    return n ** 2


def kvr_negative(n):
    return n * -1


def kvr_multinomial(*args):
    import math
    sums = 0
    fact_mult = 1
    for a in args:
        sums += a
        fact_mult *= math.factorial(a)
    return math.factorial(sums) / fact_mult


def kvr_base(number, radix, min_length=None):
    if min_length is not None:
        raise NotImplementedError("min_length is not supported")
    if radix == 2:
        return bin(int(number)).replace("0b", "")
    elif radix == 16:
        return hex(int(number)).replace("0x", "").upper()
    raise NotImplementedError("Only binary and hex (2 and 16) radix is supported")


def kvr_decimal(t, radix):
    return int(t, radix)


def kvr_rand():
    import random
    return random.uniform(0, 1)


def kvr_randbetween(bottom, top):
    import random
    return random.uniform(bottom, top)


def kvr_median(*args):
    import statistics
    arr = []
    for a in args:
        arr.append(a)
    return statistics.median(arr)


def kvr_iseven(n):
    return n % 2 == 0


def kvr_isodd(n):
    return n % 2 != 0


def kvr_value(t):
    if isinstance(t, float):
        return t
    return float(t)


kvr_float = kvr_value


def kvr_isnumber(x):
    return str(x).replace(",", "").replace(".", "").replace("-", "").replace("E", "").replace("e", "").isdigit()


def kvr_sum(*args):
    result = 0
    for a in args:
        result += a
    return result


def kvr_nansum(*args):
    import math
    result = 0
    for a in args:
        if math.isnan(a) is True:
            a = 0
        result += a
    return result


def kvr_nanprod(*args):
    import math
    result = 1
    for a in args:
        if math.isnan(a) is True:
            a = 1
        result *= a
    return result


def kvr_n(x):
    from datetime import datetime
    if x is True:
        return 1
    if x is False:
        return 0
    try:
        f = float(x)
        i = int(f)
        return i if i == f else f
    except Exception:
        pass
    try:
        dt = datetime.strptime(x, "%Y-%m-%d %H:%M:%S")
        start_date = datetime(1900, 1, 1, 0, 0, 0)
        delta = dt - start_date
        return delta.days + 2
    except Exception:
        pass
    return None


def kvr_replace_empty_num(n, r):
    return r if n is None else n


def kvr_fix(n):
    import math
    return math.floor(n)


def kvr_subtract(n1, n2):
    return n1 - n2


def kvr_multiply(n1, n2):
    return n1 * n2


def kvr_divide(n1, n2):
    return n1 / n2


def kvr_gcd(n1, n2):
    import math
    return math.gcd(n1, n2)


def kvr_lcm(n1, n2):
    import math
    return math.lcm(n1, n2)


def kvr_add(n1, n2):
    return n1 + n2


def kvr_remainder(n1, n2):
    return n1 % n2


def kvr_hypot(n1, n2):
    import math
    return math.hypot(n1, n2)


def kvr_heaviside(n1, n2):
    if n1 < 0:
        return 0
    elif n1 == 0:
        return n2
    elif n1 > 0:
        return 1
    return 0


def kvr_create_indices():
    return 0


TWINS = {name: fn for name, fn in dict(globals()).items() if name.startswith("kvr_")}

ONE = sorted(n for n, f in TWINS.items() if len(inspect.signature(f).parameters) == 1
             and n not in {"kvr_sumsq", "kvr_product", "kvr_multinomial", "kvr_median", "kvr_sum",
                           "kvr_nansum", "kvr_nanprod"})
TWO = ["kvr_log", "kvr_mod", "kvr_power", "kvr_round", "kvr_trunc", "kvr_quotient", "kvr_ceiling", "kvr_floor",
       "kvr_base", "kvr_decimal", "kvr_replace_empty_num", "kvr_subtract", "kvr_multiply", "kvr_divide",
       "kvr_gcd", "kvr_lcm", "kvr_add", "kvr_remainder", "kvr_hypot", "kvr_heaviside"]
VARIADIC = ["kvr_sumsq", "kvr_product", "kvr_multinomial", "kvr_median", "kvr_sum", "kvr_nansum", "kvr_nanprod"]


class IntSub(int):
    pass


class FloatSub(float):
    pass


NAN, INF = float("nan"), float("inf")

VALUES = [
    0, 1, -1, 2, 3, 7, -7, 16, 170, 171, 255, -255, 2 ** 31, 3037000500, -3037000500,
    2 ** 53 + 1, 2 ** 62, 2 ** 63 - 1, -(2 ** 63), 2 ** 63, 10 ** 20, -(10 ** 20), 10 ** 400,
    0.0, -0.0, 0.5, -0.5, 1.0, 2.0, 2.5, -2.5, 3.5, -2.7, 3.14159, 2.12, 2.675, 1e-7, 1e-300, 5e-324,
    1e20, 1e300, -1e300, 1.7976931348623157e308, 709.0, 710.0, 1000.0, -1000.0, NAN, INF, -INF,
    True, False,
    np.float64(2.5), np.float64(-0.5), np.float64(NAN), np.float32(1.5), np.int64(-3), np.int32(4),
    np.uint8(200), np.bool_(True),
    IntSub(5), FloatSub(-1.5), Fraction(1, 3), decimal.Decimal("2.5"), 1 + 2j,
    "12", " 1e3 ", "abc", "", "-", "1,234.5", "1.2.3", "+5", "١٢", "0x1A", "ff",
    "2000-01-01 00:00:00", "1899-12-31 12:00:00", "2024-02-30 00:00:00", "2024-01-31", None, [1], (),
]

PAIR_VALUES = [0, 1, -1, 2, 3, -7, 16, 10 ** 20, 0.0, -0.0, 0.5, -2.5, 2.0, 1e300, NAN, INF, -INF, True,
               np.float64(-8.0), np.int64(3), IntSub(4), FloatSub(0.1), "12", "ff", None]


def outcome(fn, *args):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return "ok", fn(*args)
        except Exception as e:  # an error is an outcome to compare
            return "err", (type(e), str(e))


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, (float, np.floating)):
        if math.isnan(a) or math.isnan(b):
            return math.isnan(a) and math.isnan(b)
        return a == b and math.copysign(1, a) == math.copysign(1, b)
    if isinstance(a, complex):
        return a == b
    return bool(a == b)


def check(name, arg_lists):
    native, twin = getattr(S, name), TWINS[name]
    differ = []
    for args in arg_lists:
        kind_n, got = outcome(native, *args)
        kind_t, want = outcome(twin, *args)
        if kind_n != kind_t or (kind_n == "err" and got != want) or (kind_n == "ok" and not same(got, want)):
            differ.append((args, got, want))
    assert not differ, differ[:5]


# --- the native forms behave as their twins -----------------------------------------

def test_every_math_formula_has_a_twin():
    assert len(TWINS) == 71
    assert all(hasattr(S, name) for name in TWINS)


def _tractable(name, v, p=None):
    # The factorial of a huge whole number, and a whole number to a huge
    # power, take practically forever in both forms.
    if name == "kvr_fact":
        return not (isinstance(v, (int, np.integer)) and not -1 <= v <= 1000)
    if name == "kvr_power":
        return not (isinstance(v, (int, np.integer)) and isinstance(p, (int, np.integer)) and abs(p) > 1000)
    return True


@pytest.mark.parametrize("name", ONE)
def test_one_value_forms_match_twin(name):
    check(name, [(v,) for v in VALUES if _tractable(name, v)])


@pytest.mark.parametrize("name", TWO)
def test_two_value_forms_match_twin(name):
    check(name, [(a, b) for a in PAIR_VALUES for b in PAIR_VALUES if _tractable(name, a, b)])


def test_optional_arguments_match_twin():
    check("kvr_log", [(v,) for v in VALUES])
    check("kvr_trunc", [(v,) for v in VALUES] + [(1234.5, d) for d in (-2, -400, 400, 2.9, "3", True, None)])
    check("kvr_base", [(10, 2, m) for m in (None, 4, 0, "")])


@pytest.mark.parametrize("name", VARIADIC)
def test_variadic_forms_match_twin(name):
    lists = [(), (1, 2, 3), (3, 1, 2), (4, 1, 3, 2), (1, 2.5), (2.5, 1), (1, NAN, 2), (NAN,), (NAN, NAN),
             (2, 3, 4), (5,), (2, -1), (1.5,), (2.0, 3), (1, None), (None,), ("a", "b"), (1, "a"),
             (2 ** 62, 2 ** 62, 4), (2 ** 40, 2 ** 40), (10 ** 30, 1.5), (-(2 ** 62), -(2 ** 62)), (True, True, False),
             (np.float64(1.5), 2, NAN), (np.int64(3), 4), (0.0, -0.0), (-0.0, 0.0, 1.0), (1, 1.0, True),
             (IntSub(3), FloatSub(2.5)), (INF, -INF), (3.0, 1.0, 2.0, 2.0), (1e308, 1e308), (Fraction(1, 2), 1),
             # ints next to floats: equal values keep their order, ints past 2**53 compare exactly
             (0.5, 1), (True, 0.5), (1.0, 1, 0.5, 2), (2, 1, 2.0, 1.0), (2 ** 53, 2.0 ** 53, 1),
             (2 ** 53 + 1, 2.0 ** 53, 2 ** 53 + 2), (-(2 ** 53), -(2.0 ** 53)), (INF, 3, -INF, 2),
             # numpy's float64, as the values of a frame's rows
             (np.float64(0.5), 1), (np.float64(2.0), 2, np.float64(-0.0), 0.0), (np.float64(2.0 ** 53), 2 ** 53 + 1),
             (np.float64(1.5), np.float64(1.5), 1.5, 1), (np.float32(0.5), 1), (np.float64(1e308), 1e308),
             (np.float64(0.1), 0.2), (0.1, np.float64(0.7), 3, -2), (np.float64(-INF), 1)]
    if name == "kvr_multinomial":
        lists = [args for args in lists if all(-1 <= a <= 1000 for a in args if isinstance(a, int))]
    check(name, lists)


def test_number_text_and_float_arithmetic_match_twin_on_many_values():
    rng = random.Random(11)
    texts = ["1.5", "-0", "-0.0", ".5", "1.", "+.5e-3", "1e22", "1e23", "123456789012345", "1234567890123456",
             "9007199254740993", "0.1", "1e-22", "1e-23", "00012.50", "1e", "1e5.5", "1__0", "1.2.3", "e5", "-",
             "4.35", "2.675", "1E+2", "1e-0000", "1e99999"]
    texts += [f"{rng.randint(-10 ** 15, 10 ** 15)}e{rng.randint(-30, 30)}" for _ in range(200)]
    texts += [repr(rng.uniform(-1e6, 1e6)) for _ in range(200)] + [str(rng.random())[:rng.randint(3, 19)] for _ in range(200)]
    for name in ("kvr_value", "kvr_float"):
        check(name, [(t,) for t in texts])
    floats = [rng.uniform(-100, 100) for _ in range(40)] + [0.0, -0.0, 1e308, -1e-300, NAN, INF, -INF, 3, -7, 0,
                                                            2 ** 60 + 1, True]
    pairs = [(a, b) for a in floats for b in floats]
    for name in ("kvr_add", "kvr_subtract", "kvr_multiply", "kvr_divide", "kvr_remainder", "kvr_mod",
                 "kvr_quotient", "kvr_power"):
        check(name, [(a, b) for a, b in pairs if _tractable(name, a, b)])


def test_round_matches_twin_on_many_values():
    rng = random.Random(3)
    values = [2.675, 0.125, 0.375, -0.125, 2.5, -2.5, 0.5, 1e-300, -1e-300, 1e300, 123456789.987654321, 5e-324,
              0.0, -0.0, 9007199254740993.0, 0.285, 1.0000000000000002, 999999.9999995, -0.0049]
    values += [rng.uniform(-1000, 1000) for _ in range(300)] + [rng.uniform(-1, 1) * 10 ** rng.randint(-25, 25)
                                                              for _ in range(300)]
    values += [round(rng.uniform(-100, 100), rng.randint(0, 6)) + 5 * 10 ** -rng.randint(1, 8) for _ in range(300)]
    check("kvr_round", [(v, d) for v in values for d in range(-3, 26)])


@pytest.mark.parametrize("seed", [0, 7, 12345])
def test_random_draws_follow_the_random_module(seed):
    random.seed(seed)
    got = [S.kvr_rand(), S.kvr_randbetween(1, 10), S.kvr_randbetween(10, 1), S.kvr_randbetween(2.5, 3)]
    random.seed(seed)
    want = [random.uniform(0, 1), random.uniform(1, 10), random.uniform(10, 1), random.uniform(2.5, 3)]
    assert got == want
    assert S.kvr_randbetween(5, 5) == 5.0 and type(S.kvr_randbetween(5, 5)) is float
    with pytest.raises(TypeError):
        S.kvr_randbetween("a", 1)


def test_random_draws_differ_between_calls():
    assert len({S.kvr_rand() for _ in range(50)}) > 1


# --- documented results -------------------------------------------------------------

@pytest.mark.parametrize("name, args, want", [
    ("kvr_power", (2, 10), 1024), ("kvr_power", (2, -1), 0.5), ("kvr_power", (2, 200), 2 ** 200),
    ("kvr_log", (8, 2), 3.0), ("kvr_log", (100,), 2.0), ("kvr_fact", (5,), 120.0), ("kvr_fact", (0,), 1.0),
    ("kvr_around", (3,), 4), ("kvr_around", (1,), 0), ("kvr_around", (-1,), 0), ("kvr_around", (2.5,), 2),
    ("kvr_around", (5,), 4), ("kvr_around", (-3,), -4), ("kvr_around", (7,), 8),
    ("kvr_trunc", (3.14159, 2), 3), ("kvr_trunc", (1234.5, -2), 1200), ("kvr_trunc", (-3.99,), -3),
    ("kvr_round", (2.5, 0), 2.0), ("kvr_round", (1250, -2), 1200), ("kvr_round", (2.675, 2), 2.67),
    ("kvr_quotient", (-7, 2), -4), ("kvr_quotient", (7.5, 2), 3.0),
    ("kvr_sumsq", (3, 4), 25), ("kvr_sumsq", (), 0), ("kvr_sumsq", (1.5,), 2.25), ("kvr_sumsq", (2 ** 40, 1), 2 ** 80 + 1),
    ("kvr_product", (2, 3), 6), ("kvr_product", (), 1),
    ("kvr_ceiling", (2.12, 1.0), 2.2), ("kvr_ceiling", (2.12, 0), 3.0), ("kvr_floor", (2.12, 0), 2.0),
    ("kvr_ceiling", (2.12, 0.5), 2.2), ("kvr_floor", (2.12, 0.01), 2.12), ("kvr_ceiling", (123.456, 1e-05), 123.456),
    ("kvr_ceiling", (-2.12, 0.1), -2.1), ("kvr_floor", (-2.12, 0.1), -2.2), ("kvr_ceiling", (1e-07, 0.01), 0.01),
    ("kvr_floor", (-2.12, 1), -3.0),
    ("kvr_cbrt", (64,), 3.9999999999999996), ("kvr_cbrt", (-8,), -2.0), ("kvr_cbrt", (27,), 3.0),
    ("kvr_ceiling2", (2.1,), 3), ("kvr_floor2", (-2.1,), -3), ("kvr_square", (3,), 9), ("kvr_negative", (5,), -5),
    ("kvr_negative", ("ab",), ""), ("kvr_sqrtpi", (1,), 1.7724538509055159), ("kvr_acot", (0,), 1.5707963267948966),
    ("kvr_sign", (-2.5,), -1), ("kvr_sign", (NAN,), 0), ("kvr_sign", (True,), 1), ("kvr_pi", (), math.pi),
    ("kvr_n", ("2000-01-01 00:00:00",), 36526), ("kvr_n", ("1900-01-01 00:00:00",), 2),
    ("kvr_n", ("1900-03-01 00:00:00",), 61), ("kvr_n", ("2024-01-31 23:59:59",), 45322),
    ("kvr_n", ("1899-12-31 12:00:00",), 1), ("kvr_n", ("1e3",), 1000), ("kvr_n", ("2.50",), 2.5), ("kvr_n", (2.0,), 2),
    ("kvr_base", (-255, 16), "-FF"), ("kvr_base", (10, 2), "1010"), ("kvr_base", (0, 16), "0"),
    ("kvr_base", (-2.5, 2), "-10"), ("kvr_base", (10, 2.0), "1010"), ("kvr_base", ("12", 16), "C"),
    ("kvr_base", (True, 2), "1"), ("kvr_decimal", ("-0b11", 2), -3), ("kvr_decimal", (" 12 ", 10), 12),
    ("kvr_multinomial", (2, 3, 4), 1260.0), ("kvr_multinomial", (), 1.0), ("kvr_median", (4, 1, 3, 2), 2.5),
    ("kvr_nansum", (1, NAN, 2), 3), ("kvr_nanprod", (2, NAN, 3), 6),
    ("kvr_isnumber", ("1,234.5",), True), ("kvr_isnumber", (1e20,), False), ("kvr_isnumber", ("1.2.3",), True),
    ("kvr_isnumber", ("١٢",), True), ("kvr_iseven", (-4,), True), ("kvr_isodd", (NAN,), True),
    ("kvr_heaviside", (0, 0.5), 0.5), ("kvr_heaviside", (NAN, 0.5), 0), ("kvr_remainder", (7, -3), -2),
    ("kvr_gcd", (-4, 6), 2), ("kvr_lcm", (-4, 6), 12), ("kvr_lcm", (0, 5), 0), ("kvr_fix", (-2.5,), -3),
    ("kvr_create_indices", (), 0),
])
def test_documented_results(name, args, want):
    got = getattr(S, name)(*args)
    assert got == want and type(got) is type(want)


@pytest.mark.parametrize("name, args, error, message", [
    ("kvr_fact", (5.0,), TypeError, None), ("kvr_fact", (171,), OverflowError, None),
    ("kvr_fact", (-1,), ValueError, None), ("kvr_cot", (0,), ZeroDivisionError, "float division by zero"),
    ("kvr_log", (5, 1), ZeroDivisionError, None), ("kvr_log", (0,), ValueError, "math domain error"),
    ("kvr_int", ("4.7",), ValueError, None), ("kvr_int", (NAN,), ValueError, "cannot convert float NaN to integer"),
    ("kvr_around", (INF,), OverflowError, None), ("kvr_trunc", (NAN,), ValueError, None),
    ("kvr_quotient", (7, 0), ZeroDivisionError, None), ("kvr_sinh", (1000,), OverflowError, "math range error"),
    ("kvr_arctanh", (1,), ValueError, "math domain error"), ("kvr_exp", (1000,), OverflowError, "math range error"),
    ("kvr_ceiling", (2.5, 1.5), NotImplementedError, "significance > 1 not supported"),
    ("kvr_floor", (2.5, -0.1), NotImplementedError, "significance < 0 not supported"),
    ("kvr_ceiling", ("abc", 1), decimal.InvalidOperation, None),
    ("kvr_ceiling", (1e30, 0.01), decimal.InvalidOperation, None),
    ("kvr_base", (10, 8), NotImplementedError, "Only binary and hex (2 and 16) radix is supported"),
    ("kvr_base", (10, 8, 4), NotImplementedError, "min_length is not supported"),
    ("kvr_decimal", (12, 10), TypeError, None), ("kvr_decimal", ("12", 2.0), TypeError, None),
    ("kvr_decimal", ("12", 37), ValueError, None), ("kvr_median", (), Exception, "no median for empty data"),
    ("kvr_sum", (1, None), TypeError, None), ("kvr_nansum", (1, None), TypeError, None),
    ("kvr_gcd", (2.5, 5), TypeError, None), ("kvr_divide", (1, 0), ZeroDivisionError, None),
    ("kvr_remainder", (5, 0), ZeroDivisionError, None), ("kvr_sign", (None,), TypeError, None),
    ("kvr_iseven", ("x",), TypeError, None), ("kvr_value", ("abc",), ValueError, None),
])
def test_documented_errors(name, args, error, message):
    with pytest.raises(error) as e:
        getattr(S, name)(*args)
    if message is not None:
        assert str(e.value) == message


def test_multinomial_refuses_every_float():
    # The interpreter's factorial takes no float at all, whole or not.
    for v in (2.0, 1.5):
        with pytest.raises(TypeError):
            S.kvr_multinomial(v)


def test_numpy_scalars_follow_numpy():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert S.kvr_divide(np.float64(1), np.float64(0)) == np.inf
        assert math.isnan(S.kvr_power(np.float64(-8), 0.5))
        assert type(S.kvr_abs(np.int64(-3))) is np.int64
        assert type(S.kvr_iseven(np.int64(4))) is np.bool_


# --- faults repaired ----------------------------------------------------------------

@pytest.mark.parametrize("n, p", [(-8, 0.5), (-8.0, 1 / 3), (-1, 0.5), (IntSub(-4), 0.5), (-2.0, FloatSub(1.5))])
def test_power_of_a_negative_number_to_a_fraction_is_a_domain_error(n, p):
    with pytest.raises(ValueError, match="^math domain error$"):
        S.kvr_power(n, p)


def test_power_keeps_complex_operands_and_whole_exponents():
    assert S.kvr_power(-8, 2) == 64 and S.kvr_power(-8.0, 3.0) == -512.0
    assert S.kvr_power(1j, 2) == -1 + 0j


def test_ceiling_and_floor_leave_the_decimal_context_alone():
    def run():
        ctx = decimal.getcontext()
        ctx.rounding = decimal.ROUND_HALF_UP
        before = (ctx.rounding, ctx.prec, dict(ctx.flags))
        assert S.kvr_ceiling(2.12, 0.1) == 2.2
        assert S.kvr_floor(2.18, 0.1) == 2.1
        with pytest.raises(decimal.InvalidOperation):
            S.kvr_floor(1e30, 0.01)
        out.append(before == (ctx.rounding, ctx.prec, dict(ctx.flags)))
        out.append(decimal.Decimal("2.5").quantize(decimal.Decimal("1")) == 3)

    out = []
    t = threading.Thread(target=run)
    t.start()
    t.join()
    assert out == [True, True]


@pytest.mark.parametrize("setting", ["default", "prec=5", "trap Inexact", "trap Rounded", "Emax=3", "no trap"])
def test_ceiling_and_floor_match_twin_under_any_context(setting):
    rng = random.Random(5)
    values = [0, 1, -1, 7, 10 ** 15, -(10 ** 30), 2.12, -2.12, 1e-07, 123.456, 99.99, -99.99, 0.0, -0.0, 9.999,
              -0.04, 0.04, 1e20, 1.5e-300, 2.675, 1234.5]
    values += [rng.uniform(-1000, 1000) for _ in range(60)] + [rng.uniform(-1, 1) * 10 ** rng.randint(-12, 12)
                                                             for _ in range(60)]
    sigs = [0, 1, 0.1, 0.5, 1.0, 0.01, 0.05, 1e-05, 0.0, 0.25, 1e-10, 5e-324, 0.123456789, True, np.float64(0.1)]
    with decimal.localcontext() as ctx:
        if setting == "prec=5":
            ctx.prec = 5
        elif setting == "trap Inexact":
            ctx.traps[decimal.Inexact] = True
        elif setting == "trap Rounded":
            ctx.traps[decimal.Rounded] = True
        elif setting == "Emax=3":
            ctx.Emax = 3
        elif setting == "no trap":
            ctx.traps[decimal.InvalidOperation] = False
        for name in ("kvr_ceiling", "kvr_floor"):
            check(name, [(v, sig) for v in values for sig in sigs])


def test_ceiling_honours_the_context_precision():
    with decimal.localcontext() as ctx:
        ctx.prec = 3
        with pytest.raises(decimal.InvalidOperation):
            S.kvr_ceiling(1234.5, 0)
        ctx.prec = 28
        assert S.kvr_ceiling(1234.5, 0) == 1235.0


# --- signatures and argument errors -------------------------------------------------

def test_signatures_and_annotations_match_twins():
    for name, twin in TWINS.items():
        fn = getattr(S, name)
        assert [(p.name, p.kind, p.default) for p in inspect.signature(fn).parameters.values()] == \
               [(p.name, p.kind, p.default) for p in inspect.signature(twin).parameters.values()], name
        assert all(isinstance(v, str) for v in fn.__annotations__.values()), name
    assert S.kvr_abs.__annotations__ == {"n": "Union[int, float]", "return": "Union[int, float]"}
    assert S.kvr_acos.__annotations__["return"] == "Union[float, int]"
    assert S.kvr_int2.__annotations__ == {"n": "Union[int, float, str]", "return": "int"}
    assert S.kvr_log.__annotations__ == {"n": "Union[int, float]", "b": "Union[int, float]",
                                         "return": "Union[int, float]"}
    assert S.kvr_sum.__annotations__ == {"args": "Union[int, float]", "return": "Union[int, float]"}
    assert S.kvr_replace_empty_num.__annotations__["n"] == "Union[int, float, None]"
    assert S.kvr_pi.__annotations__ == {"return": "Union[int, float]"}
    assert S.kvr_base.__annotations__ == {"number": "int", "radix": "int", "return": "str"}
    assert S.kvr_sinh.__annotations__["n"] == "Union[float, int]"
    assert S.kvr_ceiling.__annotations__["significance"] == "Union[float, int]"


@pytest.mark.parametrize("call, message", [
    (lambda: S.kvr_abs(1, 2), "kvr_abs() takes exactly 1 positional argument (2 given)"),
    (lambda: S.kvr_abs(), "kvr_abs() takes exactly 1 positional argument (0 given)"),
    (lambda: S.kvr_log(), "kvr_log() takes at least 1 positional argument (0 given)"),
    (lambda: S.kvr_log(1, 2, 3), "kvr_log() takes at most 2 positional arguments (3 given)"),
    (lambda: S.kvr_base(1), "kvr_base() takes at least 2 positional arguments (1 given)"),
    (lambda: S.kvr_base(1, 2, 3, 4), "kvr_base() takes at most 3 positional arguments (4 given)"),
    (lambda: S.kvr_pi(1), "kvr_pi() takes no arguments (1 given)"),
    (lambda: S.kvr_rand(1, 2), "kvr_rand() takes no arguments (2 given)"),
    (lambda: S.kvr_create_indices(x=1), "kvr_create_indices() takes no keyword arguments"),
    (lambda: S.kvr_sum(1, x=2), "kvr_sum() got an unexpected keyword argument 'x'"),
    (lambda: S.kvr_median(args=1), "kvr_median() got an unexpected keyword argument 'args'"),
    (lambda: S.kvr_mod(1, n=2), "kvr_mod() got multiple values for keyword argument 'n'"),
    (lambda: S.kvr_mod(1, q=2), "kvr_mod() got an unexpected keyword argument 'q'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_keywords_in_any_order():
    assert S.kvr_mod(d=3, n=-7) == 2
    assert S.kvr_log(b=2, n=8) == 3.0
    assert S.kvr_trunc(digits=2, n=3.14159) == 3
    assert S.kvr_base(radix=16, number=255) == "FF"
    assert S.kvr_heaviside(n2=0.5, n1=0) == 0.5
