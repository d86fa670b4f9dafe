"""Statistics formulas of the formula library: each combines the values of
one call (one row's cells and literals). Expected values come from the
running interpreter's `statistics` module and numpy, which the formulas must
equal to the last bit."""
import math
import random
import statistics

import numpy as np
import pytest

from formulas_testkit import outcome
from kelvaracore.shapewright2 import ShapewrightC2 as S

NAN = float("nan")


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, float) and math.isnan(a):
        return math.isnan(b)
    return a == b


def a_count(v, one=1, zero=0):
    """A-variant count of one value."""
    if v is True:
        return one
    if v is False:
        return zero
    try:
        return float(v)
    except Exception:
        return zero


# --- extremes and k-th values -------------------------------------------------------------

@pytest.mark.parametrize("fn, args, result", [
    ("max", (3, "7", True), 7.0),
    ("min", (3, "7", True), 1.0),
    ("max", (2, 2.0), 2.0),
    ("max", (" 2.5", 1), 2.5),
    ("max", (5, NAN), 5.0),
    ("maxa", (None, -1), 0.0),
    ("maxa", ("abc", -1), 0.0),
    ("mina", (True, 5), 1.0),
    ("maxa", ("12", 3), 12.0),
    ("mina", (False, [1], 4), 0.0),
])
def test_extremes(fn, args, result):
    got = getattr(S, "kvr_" + fn)(*args)
    assert type(got) is float and got == result


def test_extremes_edges():
    for fn in (S.kvr_max, S.kvr_min, S.kvr_maxa, S.kvr_mina):
        assert fn() is None
    assert math.isnan(S.kvr_max(NAN, 5)) and math.isnan(S.kvr_mina(NAN, 5))
    with pytest.raises(TypeError):
        S.kvr_max(None, 1)
    with pytest.raises(ValueError):
        S.kvr_min("abc", 1)


def test_a_variant_lets_interrupts_through():
    class Interrupting:
        def __float__(self):
            raise KeyboardInterrupt
    with pytest.raises(KeyboardInterrupt):
        S.kvr_maxa(Interrupting())


@pytest.mark.parametrize("fn, args, result", [
    ("large", (3, 1, 2, 1), 3),
    ("large", (3, 1, 2, 3), 1),
    ("small", (3, 1, 2, 1), 1),
    ("small", (3.5, 1, 2, 2), 2),
    ("large", ("b", "a", 1), "b"),
    ("large", (2 ** 60 + 1, 2.0 ** 60, 1), 2 ** 60 + 1),     # exact int/float ordering
    ("small", (True, 0.5, 2, 1), 0.5),
    ("small", (True, 0.5, 2, 2), True),
])
def test_kth_values_keep_their_type(fn, args, result):
    got = getattr(S, "kvr_" + fn)(*args)
    assert got == result and type(got) is type(result)


def test_kth_values_stable_for_equal_values():
    a, b = 1, 1.0
    assert S.kvr_small(a, b, 1) is a and S.kvr_large(a, b, 1) is b


@pytest.mark.parametrize("fn, args, error, message", [
    ("large", (3, 1, 2, 4), ValueError, "Wrong Kth largest: 4"),
    ("small", (3, 1, 2, 4), ValueError, "Wrong Kth smallest: 4"),
    ("large", (3, 1, 2, 0), ValueError, "Wrong Kth largest: 0"),
    ("small", (3, 1, 2, -1), ValueError, "Wrong Kth smallest: -1"),
    ("large", (5,), ValueError, "Wrong Kth largest: 5"),
    ("large", (), IndexError, "tuple index out of range"),
    ("large", ("b", 1, 1), TypeError, None),
    ("large", (3, 1, 2.0), TypeError, "list indices must be integers or slices, not float"),
    ("large", (3, 1, "k"), TypeError, None),
])
def test_kth_value_errors(fn, args, error, message):
    with pytest.raises(error) as e:
        getattr(S, "kvr_" + fn)(*args)
    if message:
        assert str(e.value) == message


# --- percentiles and quartiles ----------------------------------------------------------

@pytest.mark.parametrize("args, result", [
    ((1, 2, 3, 4, 0.5), 2.5),
    ((1, 2, 3, 4, 1), 4.0),
    ((1, 2, 3, 4, 0), 1.0),
    ((4, "1", 3, 2, 0.25), 1.75),
    ((7, 1), 7.0),
])
def test_percentile_family(args, result):
    for fn in (S.kvr_percentile, S.kvr_percentile_inc, S.kvr_percentile_exc):
        got = fn(*args)
        assert type(got) is np.float64 and got == result


@pytest.mark.parametrize("args, result", [
    ((1, 2, 3, 4, 1), 1.75),
    ((1, 2, 3, 4, "2"), 2.5),
    ((1, 2, 3, 4, 4), 4.0),
    ((1, 2, 3, 4, 0), 1.0),
    ((1, 2, 3, 4, 3.0), 3.25),
])
def test_quartile_family(args, result):
    for fn in (S.kvr_quartile, S.kvr_quartile_inc, S.kvr_quartile_exc):
        got = fn(*args)
        assert type(got) is np.float64 and got == result


@pytest.mark.parametrize("fn, args, error, message", [
    ("percentile", (1, 2, 3, 4, 2), ValueError, "Wrong % argument 2.0"),
    ("percentile_exc", (1, 2, 3, 4, -0.1), ValueError, "Wrong % argument -0.1"),
    ("percentile", (1, 2, 3, 4, 1.5), ValueError, "Wrong % argument 1.5"),
    ("quartile", (1, 2, 3, 4, 5), ValueError, "Wrong quart argument, requires 0,1,2,3,4. Got 5.0"),
    ("quartile_inc", (1, 2, 3, 4, 2.5), ValueError, "Wrong quart argument, requires 0,1,2,3,4. Got 2.5"),
    ("quartile", (1, 2, NAN), ValueError, "Wrong quart argument, requires 0,1,2,3,4. Got nan"),
    ("percentile", (1, None, 0.5), TypeError, None),
    ("quartile", (1, "x", 2), ValueError, None),
    ("percentile", (), IndexError, "tuple index out of range"),
    ("percentile", (1, 2, NAN), ValueError, None),    # a NaN k passes the check and numpy refuses it
])
def test_percentile_and_quartile_errors(fn, args, error, message):
    with pytest.raises(error) as e:
        getattr(S, "kvr_" + fn)(*args)
    if message:
        assert str(e.value) == message


def test_percentile_edge_values_follow_numpy():
    for args in [(0.5,), (NAN, 1, 0.5), (float("inf"), 1, 0.3), (-0.0, 0.0, 0.0), (1e308, -1e308, 0.5)]:
        values = [float(v) for v in args[:-1]]
        with np.errstate(all="ignore"):
            expected = outcome(np.percentile, values, args[-1] * 100)
            got = outcome(S.kvr_percentile, *args)
        assert same(got, expected) or (isinstance(got, tuple) and got[0] is expected[0]), args


# --- averages, modes and permutations -----------------------------------------------------

@pytest.mark.parametrize("fn, args, result", [
    ("average", (1, 2, "3"), 2.0),
    ("averagea", (4, None), 2.0),
    ("averagea", (4, "abc"), 2.0),
    ("averagea", (True, False), 0.5),
    ("averagea", ("4", 2), 3.0),
    ("avedev", (1, 2, 3, 6), 1.5),
    ("avedev", ("2", "4"), 1.0),
])
def test_means(fn, args, result):
    got = getattr(S, "kvr_" + fn)(*args)
    assert type(got) is float and got == result


def test_means_follow_float_addition():
    values = (0.1, 0.2, 0.3, 1e16, -1e16, 0.7)
    assert S.kvr_average(*values) == sum(values) / len(values)
    avg = sum(values) / len(values)
    assert S.kvr_avedev(*values) == sum(abs(x - avg) for x in values) / len(values)
    assert math.isnan(S.kvr_average(1, NAN))


@pytest.mark.parametrize("fn, args, error", [
    ("average", (), ZeroDivisionError),
    ("averagea", (), ZeroDivisionError),
    ("avedev", (), ZeroDivisionError),
    ("average", (1, None), TypeError),
    ("avedev", (1, None), TypeError),
])
def test_mean_errors(fn, args, error):
    with pytest.raises(error):
        getattr(S, "kvr_" + fn)(*args)


@pytest.mark.parametrize("args", [
    (1, 2, 2, 3), (1, 2), ("a", "b", "b"), (1, 1.0, 2), (True, 1, 2, 2), (2, 1, 1, 2),
    (NAN, 1), (None, None, 1), ((1, 2), (1, 2), 3),
])
def test_mode_equals_the_statistics_module(args):
    for fn in (S.kvr_mode, S.kvr_mode_sngl):
        got = fn(*args)
        expected = statistics.mode(list(args))
        assert got is expected or same(got, expected)


def test_mode_errors():
    with pytest.raises(statistics.StatisticsError, match="no mode for empty data"):
        S.kvr_mode()
    with pytest.raises(TypeError, match="unhashable"):
        S.kvr_mode_sngl([1], [1])


@pytest.mark.parametrize("args", [
    (1, 2, 4), (1.5, 2.25, 8), (3,), (2.5,), (0, 1), (1, 0.0, -1), (-1, 2), (), (1, "x"),
    (1e-320, 1), (NAN, 1), (2 ** 60, 3), (True, 2), (1e308, 1e308, 1e-300),
])
def test_harmean_equals_the_statistics_module(args):
    expected = outcome(statistics.harmonic_mean, list(args))
    got = outcome(S.kvr_harmean, *args)
    assert same(got, expected), args


@pytest.mark.parametrize("x, y, result", [
    (5, 2, 20), (5, 0, 1), (5, 5, 120), (5.9, 2.9, 20), ("5", "2", 20),
    (23, 23, 25852016738884978212864), (20, 20, int(float(math.factorial(20)))),
    (30, 3, 24360), (True, 1, 1),
])
def test_permut(x, y, result):
    got = S.kvr_permut(x, y)
    assert got == result and type(got) is int
    assert got == int(math.factorial(int(x)) / math.factorial(int(x) - int(y)))


@pytest.mark.parametrize("x, y, error", [
    (3, 5, ValueError), ("5.5", 2, ValueError), (None, 1, TypeError), (200, 199, OverflowError), (10 ** 30, 1, OverflowError), (-1, 0, ValueError),
])
def test_permut_errors(x, y, error):
    def reference(x, y):
        return int(math.factorial(int(x)) / math.factorial(int(x) - int(y)))
    with pytest.raises(error) as e:
        S.kvr_permut(x, y)
    assert (type(e.value), str(e.value)) == outcome(reference, x, y)


@pytest.mark.parametrize("x, y, result", [
    (3, 2, 9), (2.9, 3.9, 8), (2, -1, 0.5), (0, 0, 1), (10, 30, 10 ** 30), (-3, 3, -27), (3, 63, 3 ** 63),
])
def test_permutationa(x, y, result):
    got = S.kvr_permutationa(x, y)
    assert got == result and type(got) is type(result)


def test_permutation_argument_errors():
    with pytest.raises(ZeroDivisionError):
        S.kvr_permutationa(0, -1)
    with pytest.raises(TypeError) as e:
        S.kvr_permut(5)
    assert str(e.value) == "kvr_permut() takes exactly 2 positional arguments (1 given)"
    with pytest.raises(TypeError) as e:
        S.kvr_permutationa(1, 2, 3)
    assert str(e.value) == "kvr_permutationa() takes exactly 2 positional arguments (3 given)"
    assert S.kvr_permut(y=2, x=5) == 20


# --- rank and spread ------------------------------------------------------------------------

@pytest.mark.parametrize("fn, args, result", [
    ("rank", (2, 10, 30, 20), 20),
    ("rank", (3, 10, 30, 20), 10),
    ("rank", (0, 10, 30, 20), 10),
    ("rank", (-1, 10, 30, 20), 20),
    ("rank", (1, "3", "10"), "3"),
    ("rank", (True, 5, 7), 7),
    ("rank", (1, 2 ** 60 + 1, 2.0 ** 60), 2 ** 60 + 1),
    ("rank_eq", (1, "3", "10"), 10.0),
    ("rank_eq", (2.9, 1, 2, 3), 2.0),
])
def test_rank(fn, args, result):
    got = getattr(S, "kvr_" + fn)(*args)
    assert got == result and type(got) is type(result)


@pytest.mark.parametrize("fn, args, error, message", [
    ("rank", (4, 10, 30, 20), IndexError, "list index out of range"),
    ("rank_eq", (-3, 10, 30, 20), IndexError, "list index out of range"),
    ("rank", (1,), IndexError, "list index out of range"),
    ("rank", (), IndexError, "tuple index out of range"),
    ("rank", (10 ** 30, 1, 2), IndexError, "cannot fit 'int' into an index-sized integer"),
    ("rank", (-2 ** 63, 1, 2), IndexError, "cannot fit 'int' into an index-sized integer"),
    ("rank_eq", (2 ** 63 - 1, 1, 2), IndexError, "list index out of range"),
    ("rank", (1, 3, "a"), TypeError, None),
    ("rank", (None, 1), TypeError, None),
    ("rank_eq", (NAN, 1), ValueError, None),
    ("rank_eq", (1, None), TypeError, None),
])
def test_rank_errors(fn, args, error, message):
    with pytest.raises(error) as e:
        getattr(S, "kvr_" + fn)(*args)
    if message:
        assert str(e.value) == message


def test_rank_with_nan_sorts_as_the_interpreter_does():
    for args in [(1, NAN, 3, 1, 2), (2, 3, NAN, 1), (1, 2.0, NAN)]:
        assert same(S.kvr_rank(*args), sorted(args[1:])[-args[0]])
        assert same(S.kvr_rank_eq(*args), sorted(float(a) for a in args[1:])[-args[0]])


SPREADS = [
    ("stdev", "stdev", float), ("stdev_s", "stdev", "skip"), ("stdeva", "stdev", a_count),
    ("stdevp", "pstdev", float), ("stdev_p", "pstdev", a_count), ("stdevpa", "pstdev", a_count),
    ("var", "variance", float), ("var_s", "variance", float), ("vara", "variance", a_count),
    ("varp", "pvariance", float), ("var_p", "pvariance", float), ("varpa", "pvariance", a_count),
]


def spread_list(convert, args):
    if convert == "skip":
        out = []
        for a in args:
            try:
                out.append(float(a))
            except Exception:
                pass
        return out
    return [convert(a) for a in args]


@pytest.mark.parametrize("fn, args, result", [
    ("stdev", (2, 4, 6), 2.0),
    ("var", (2, 4, 6), 4.0),
    ("stdevp", (1, 3), 1.0),
    ("varp", (1, 3), 1.0),
    ("stdev_s", (2, "x", 4, 6), 2.0),
    ("stdeva", (4, "x", 8), 4.0),
    ("vara", (True, False), 0.5),
    ("stdev_p", (True, "x"), 0.5),
    ("vara", ("2", 4), 2.0),
    ("vara", (True, True), 0),          # all counts ints: a whole variance stays an int
    ("varpa", (True, None, False, 0), 0.1875),
])
def test_spread_examples(fn, args, result):
    got = getattr(S, "kvr_" + fn)(*args)
    assert got == result and type(got) is type(result)


@pytest.mark.parametrize("fn, args, error", [
    ("stdev", (5,), statistics.StatisticsError),
    ("var", (5,), statistics.StatisticsError),
    ("stdev_s", (5, "x"), statistics.StatisticsError),
    ("varp", (), statistics.StatisticsError),
    ("var_s", ("x", 1, 2), ValueError),
    ("stdev", (1, None), TypeError),
])
def test_spread_errors(fn, args, error):
    with pytest.raises(error):
        getattr(S, "kvr_" + fn)(*args)


def test_missing_cells_by_how_they_arrive():
    # NaN goes to the statistics function, which decides (even when it fails)
    for name, function, convert in SPREADS:
        expected = outcome(getattr(statistics, function), spread_list(convert, (1, NAN, 3)))
        assert same(outcome(getattr(S, "kvr_" + name), 1, NAN, 3), expected), name
    assert S.kvr_stdev_s(2, None, 4, 6) == 2.0
    assert S.kvr_stdeva(4, None, 8) == 4.0
    with pytest.raises(TypeError):
        S.kvr_varp(1, None)


@pytest.mark.parametrize("fn", [f"kvr_{name}" for name, _, _ in SPREADS] + [
    "kvr_max", "kvr_large", "kvr_percentile", "kvr_quartile", "kvr_average", "kvr_mode", "kvr_harmean",
    "kvr_rank", "kvr_avedev"])
def test_statistics_refuse_keywords(fn):
    with pytest.raises(TypeError) as e:
        getattr(S, fn)(1, 2, x=1)
    assert str(e.value) == f"{fn}() got an unexpected keyword argument 'x'"


def random_values(rnd):
    kind = rnd.choice(["quarters", "decimals", "wide", "ints", "mixed", "equal", "tiny"])
    n = rnd.randint(1, 12)
    if kind == "quarters":
        return [rnd.randint(-50, 50) / 4 for _ in range(n)]
    if kind == "decimals":
        return [round(rnd.uniform(-1000, 1000), rnd.randint(0, 6)) for _ in range(n)]
    if kind == "wide":
        return [rnd.uniform(-1, 1) * 10.0 ** rnd.randint(-300, 300) for _ in range(n)]
    if kind == "ints":
        return [rnd.randint(-10 ** 6, 10 ** 6) for _ in range(n)]
    if kind == "equal":
        return [rnd.random()] * n
    if kind == "tiny":
        return [rnd.choice([5e-324, 1e-310, 0.0, -0.0, 2.2e-308, 1.0]) for _ in range(n)]
    return [rnd.choice([True, False, "x", None, 1.5, rnd.random(), "3", -2]) for _ in range(n)]


def test_results_equal_the_interpreter_and_numpy_on_random_values():
    rnd = random.Random(20240307)
    for _ in range(1500):
        values = random_values(rnd)
        for name, function, convert in SPREADS:
            try:
                data = spread_list(convert, values)
            except Exception:
                continue
            expected = outcome(getattr(statistics, function), data)
            got = outcome(getattr(S, "kvr_" + name), *values)
            assert same(got, expected), (name, values)
        numbers = [v for v in values if type(v) in (int, float)]
        assert same(outcome(S.kvr_harmean, *numbers), outcome(statistics.harmonic_mean, numbers)), numbers
        if numbers:
            floats = [float(v) for v in numbers]
            k = rnd.choice([0, 0.1, 0.25, 0.5, 0.7, 0.999, 1, rnd.random()])
            assert same(S.kvr_percentile(*numbers, k), np.percentile(floats, k * 100)), (numbers, k)
            q = rnd.randint(0, 4)
            assert same(S.kvr_quartile(*numbers, q), np.quantile(floats, q / 4)), (numbers, q)
            assert same(S.kvr_average(*numbers), sum(floats) / len(floats))
            pos = rnd.randint(-len(numbers) + 1, len(numbers))
            assert same(S.kvr_rank(pos, *numbers), sorted(numbers)[-pos])
            assert same(S.kvr_rank_eq(pos, *numbers), sorted(floats)[-pos])
            k = rnd.randint(1, len(numbers))
            assert same(S.kvr_large(*numbers, k), sorted(numbers)[len(numbers) - k])
            assert same(S.kvr_small(*numbers, k), sorted(numbers)[k - 1])
