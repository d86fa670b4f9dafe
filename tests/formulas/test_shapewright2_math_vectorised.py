"""Vectorised math formulas: numpy over whole columns and literals, the
index and type of what comes back, the GPU module choice, the repaired
faults, and where the two forms of a formula agree or differ."""
import math
import re
import sys
import types
import warnings

import numpy as np
import pandas as pd
import pytest

from kelvaracore.shapewright2 import ShapewrightC2 as S

NAN, INF = float("nan"), float("inf")

pytestmark = pytest.mark.filterwarnings("ignore::RuntimeWarning")


@pytest.fixture
def col():
    """A float column with a non-default index, edge values included."""
    return pd.Series([-2.5, -1.0, -0.0, 0.0, 0.5, 1.0, 3.0, NAN, INF, -INF], index=range(100, 110))


ONE_COLUMN = {
    "kvr_abs_fast": np.absolute, "kvr_acos_fast": np.arccos, "kvr_asin_fast": np.arcsin,
    "kvr_atan_fast": np.arctan, "kvr_cos_fast": np.cos, "kvr_degrees_fast": np.degrees,
    "kvr_log2_fast": np.log2, "kvr_log10_fast": np.log10, "kvr_radians_fast": np.radians,
    "kvr_around_fast": np.around, "kvr_sinh_fast": np.sinh, "kvr_cosh_fast": np.cosh, "kvr_tanh_fast": np.tanh,
    "kvr_arcsinh_fast": np.arcsinh, "kvr_arccosh_fast": np.arccosh, "kvr_arctanh_fast": np.arctanh,
    "kvr_sin_fast": np.sin, "kvr_tan_fast": np.tan, "kvr_sqrt_fast": np.sqrt, "kvr_sign_fast": np.sign,
    "kvr_ceiling2_fast": np.ceil, "kvr_floor2_fast": np.floor, "kvr_exp_fast": np.exp, "kvr_ln_fast": np.log,
    "kvr_cbrt_fast": np.cbrt, "kvr_square_fast": np.square, "kvr_negative_fast": np.negative, "kvr_fix_fast": np.fix,
    "kvr_cot_fast": lambda c: 1 / np.tan(c), "kvr_acot_fast": lambda c: np.pi / 2 - np.arctan(c),
    "kvr_sqrtpi_fast": lambda c: np.sqrt(c * np.pi), "kvr_log_fast": lambda c: np.log(c) / np.log(10),
    "kvr_trunc_fast": lambda c: np.trunc(1.0 * c) / 1.0,
    "kvr_iseven_fast": lambda c: c % 2 == 0, "kvr_isodd_fast": lambda c: c % 2 != 0,
}


@pytest.mark.parametrize("name", sorted(ONE_COLUMN))
def test_one_column_forms_keep_the_series(name, col):
    got = getattr(S, name)("PANDAS", len(col), col)
    pd.testing.assert_series_equal(got, ONE_COLUMN[name](col))
    assert list(got.index) == list(col.index)


@pytest.mark.parametrize("name", sorted(ONE_COLUMN))
@pytest.mark.parametrize("literal", [-4, 0.5, 3])
def test_one_column_forms_of_a_literal_give_one_numpy_value(name, literal):
    got = getattr(S, name)("SPARK", 99, literal)
    want = ONE_COLUMN[name](literal)
    assert type(got) is type(want) and np.array_equal(got, want, equal_nan=True)
    # The parity tests use the interpreter's operators: a literal gives a bool.
    assert isinstance(got, bool if name in {"kvr_iseven_fast", "kvr_isodd_fast"} else np.generic)


def test_done_when_examples():
    s = pd.Series([-1, 2, -3], index=["a", "b", "c"])
    assert list(S.kvr_abs_fast("PANDAS", 3, s).index) == ["a", "b", "c"]
    got = S.kvr_abs_fast("PANDAS", 3, -4)
    assert type(got) is np.int64 and got == 4
    total = S.kvr_sum_fast("DASK", 2, pd.Series([1, 2]), pd.Series([10, 20]), 5)
    assert type(total) is np.ndarray and total.dtype == np.float64 and total.tolist() == [16.0, 27.0]


@pytest.mark.parametrize("engine", ["PANDAS", "DASK", "RAPIDS", "RAPIDS_DASK", "SPARK", "anything", None])
def test_engine_text_changes_nothing(engine, col):
    pd.testing.assert_series_equal(S.kvr_sqrt_fast(engine, 10, col), np.sqrt(col))
    assert S.kvr_product_fast(engine, 2, 2, 3).tolist() == [6.0, 6.0]


# --- operands, defaults and digit counts --------------------------------------------

@pytest.mark.parametrize("name, args, want", [
    ("kvr_log_fast", (pd.Series([8.0, 100.0]), 2), [3.0, math.log(100) / math.log(2)]),
    ("kvr_log_fast", (pd.Series([8.0, 9.0]), pd.Series([2.0, 3.0])), [3.0, 2.0]),
    ("kvr_mod_fast", (pd.Series([-7, 7, 5]), 3), [2, 1, 2]),
    ("kvr_mod_fast", (pd.Series([7, 7]), pd.Series([-3, 2])), [-2, 1]),
    ("kvr_power_fast", (pd.Series([2.0, -8.0]), 0.5), [math.sqrt(2), NAN]),
    ("kvr_power_fast", (pd.Series([2, 3]), pd.Series([10, 2])), [1024, 9]),
    ("kvr_round_fast", (pd.Series([2.5, 3.5, 2.675]), 0), [2.0, 4.0, 3.0]),
    ("kvr_round_fast", (pd.Series([1250.0, 2.675]), -2), [1200.0, 0.0]),
    ("kvr_trunc_fast", (pd.Series([3.14159, -3.99]), 2), [3.14, -3.99]),
    ("kvr_trunc_fast", (pd.Series([1234.5]), -2), [1200.0]),
    ("kvr_trunc_fast", (pd.Series([1234.5]), 2.9), [1234.5]),
    ("kvr_quotient_fast", (pd.Series([-7, 7, 7]), 2), [-4, 3, 3]),
    ("kvr_quotient_fast", (pd.Series([7.5, 1.0, 0.0]), pd.Series([2.0, 0.0, 0.0])), [3.0, INF, NAN]),
    ("kvr_around_fast", (pd.Series([3, 2]),), [3, 2]),
    ("kvr_around_fast", (pd.Series([2.5, 3.5, -2.5]),), [2.0, 4.0, -2.0]),
    ("kvr_sign_fast", (pd.Series([-2.5, 0.0, NAN, 4.0]),), [-1.0, 0.0, NAN, 1.0]),
    ("kvr_sign_fast", (pd.Series([-3, 0, 7]),), [-1, 0, 1]),
    ("kvr_iseven_fast", (pd.Series([1, 2, NAN]),), [False, True, False]),
    ("kvr_isodd_fast", (pd.Series([1, 2, NAN]),), [True, False, True]),
    ("kvr_arctanh_fast", (pd.Series([1.0, -1.0, 2.0]),), [INF, -INF, NAN]),
    ("kvr_cot_fast", (pd.Series([0.0]),), [INF]),
    ("kvr_ln_fast", (pd.Series([0.0, -1.0, 1.0]),), [-INF, NAN, 0.0]),
])
def test_case_table(name, args, want):
    got = getattr(S, name)("PANDAS", len(args[0]), *args)
    assert isinstance(got, pd.Series)
    np.testing.assert_array_equal(got.to_numpy(dtype=float), np.array(want, dtype=float))


def test_defaults_and_keywords():
    s = pd.Series([100.0])
    assert S.kvr_log_fast("PANDAS", 1, s).tolist() == [2.0]
    assert S.kvr_log_fast(engine="PANDAS", row_count=1, col=s, b=10).tolist() == [2.0]
    assert S.kvr_trunc_fast("PANDAS", 1, pd.Series([3.99])).tolist() == [3.0]
    assert S.kvr_trunc_fast.__annotations__ == {"digits": "int"}
    assert S.kvr_abs_fast.__annotations__ == {}
    assert S.kvr_pi_fast("PANDAS", 7) == np.pi and type(S.kvr_pi_fast("x", -1)) is float


@pytest.mark.parametrize("call, message", [
    (lambda: S.kvr_abs_fast("PANDAS", 1), "kvr_abs_fast() takes exactly 3 positional arguments (2 given)"),
    (lambda: S.kvr_log_fast("PANDAS", 1, 2, 3, 4), "kvr_log_fast() takes at most 4 positional arguments (5 given)"),
    (lambda: S.kvr_sum_fast("PANDAS"), "kvr_sum_fast() takes at least 2 positional arguments (1 given)"),
    (lambda: S.kvr_sum_fast("PANDAS", 1, x=2), "kvr_sum_fast() got an unexpected keyword argument 'x'"),
    (lambda: S.kvr_pi_fast("PANDAS"), "kvr_pi_fast() takes exactly 2 positional arguments (1 given)"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


# --- array results ------------------------------------------------------------------

def test_int_forms_return_arrays():
    s = pd.Series([-2.7, 2.7, NAN], index=[5, 6, 7])
    got = S.kvr_int_fast("PANDAS", 3, s)
    assert type(got) is np.ndarray and np.array_equal(got, [-2.0, 2.0, NAN], equal_nan=True)
    got = S.kvr_int2_fast("PANDAS", 2, pd.Series([-2.7, 4.0]))
    assert type(got) is np.ndarray and got.dtype == np.int64 and got.tolist() == [-2, 4]
    assert S.kvr_int2_fast("PANDAS", 2, pd.Series(["4.7", "-1"], dtype=object)).tolist() == [4, -1]
    arr = np.array([1.5])
    assert S.kvr_int_fast("PANDAS", 1, arr).tolist() == [1.0]
    with pytest.raises(ValueError):
        S.kvr_int2_fast("PANDAS", 1, pd.Series(["abc"], dtype=object))
    with pytest.raises(TypeError):
        S.kvr_int_fast("PANDAS", 1, pd.Series(["1"], dtype=object))


@pytest.mark.parametrize("values, message", [
    ([1.0, NAN], "cannot convert float NaN to integer"),
    ([INF, 1.0], "cannot convert float infinity to integer"),
    ([-INF], "cannot convert float infinity to integer"),
    ([INF, NAN], "cannot convert float NaN to integer"),
])
def test_int2_refuses_nan_and_infinities(values, message):
    with pytest.raises(ValueError) as e:
        S.kvr_int2_fast("PANDAS", len(values), pd.Series(values))
    assert str(e.value) == message
    with pytest.raises(ValueError):
        S.kvr_int2_fast("PANDAS", 1, NAN)


@pytest.mark.parametrize("name", ["kvr_value_fast", "kvr_float_fast"])
def test_value_and_float(name):
    fn = getattr(S, name)
    got = fn("PANDAS", 2, pd.Series(["1.5", "2"], index=[3, 4]))
    assert type(got) is np.ndarray and got.dtype == np.float64 and got.tolist() == [1.5, 2.0]
    assert np.isnan(fn("PANDAS", 2, pd.Series([1, None], dtype=object))[1])
    assert fn("PANDAS", 1, " 1e3 ").tolist() == 1000.0
    with pytest.raises(ValueError):
        fn("PANDAS", 1, pd.Series(["abc"]))


@pytest.mark.parametrize("values, want", [
    (["1,234.5", "-12", "abc", "", "+5", "1.2.3", "-"], [True, True, False, False, False, True, False]),
    ([1.5, -12.0, 1e20, NAN, 1e-07], [True, True, False, False, True]),
    ([1, -2, 30], [True, True, True]),
    (["1", None, True], [True, False, False]),
    # Text the byte form cannot hold is no number; the other rows are still tested.
    (["١٢", "12", "x\u00e9", "3.5"], [False, True, False, True]),
    (["é"], [False]),
])
def test_isnumber(values, want):
    got = S.kvr_isnumber_fast("PANDAS", len(values), pd.Series(values, index=range(10, 10 + len(values))))
    assert type(got) is np.ndarray and got.tolist() == want


def test_isnumber_of_a_literal():
    assert bool(S.kvr_isnumber_fast("PANDAS", 3, "12")) is True
    assert bool(S.kvr_isnumber_fast("PANDAS", 3, "1e+20")) is False


# --- sums and products over several values -----------------------------------------

@pytest.mark.parametrize("name, want", [
    ("kvr_sum_fast", [NAN, 27.0]), ("kvr_nansum_fast", [15.0, 27.0]), ("kvr_nanprod_fast", [50.0, 200.0]),
    ("kvr_product_fast", [NAN, 200.0]),
])
def test_reductions_across_values(name, want):
    got = getattr(S, name)("PANDAS", 2, pd.Series([NAN, 2.0], index=[7, 8]), pd.Series([10, 20]), 5)
    assert type(got) is np.ndarray and got.dtype == np.float64
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("name, want", [
    ("kvr_sum_fast", 0.0), ("kvr_nansum_fast", 0.0), ("kvr_nanprod_fast", 1.0), ("kvr_product_fast", 1.0)])
def test_reductions_of_no_values(name, want):
    got = getattr(S, name)("PANDAS", 4)
    assert got == want and isinstance(got, np.floating)


def test_reductions_of_literals_fill_the_rows():
    assert S.kvr_product_fast("PANDAS", 4, 2, 3).tolist() == [6.0] * 4
    assert S.kvr_product_fast("PANDAS", 3, pd.Series([1, NAN, 3]), 2).tolist()[::2] == [2.0, 6.0]
    assert S.kvr_sum_fast("PANDAS", 3, 1, pd.Series([1, 2, 3])).tolist() == [2.0, 3.0, 4.0]


def test_reductions_refuse_mismatched_lengths_and_text():
    with pytest.raises(ValueError):
        S.kvr_sum_fast("PANDAS", 3, pd.Series([1.0, 2.0]), 1)
    with pytest.raises(ValueError):
        S.kvr_product_fast("PANDAS", 2, pd.Series(["a", "b"]))


# --- two-column arithmetic, FIX, empty values, index grids --------------------------

@pytest.mark.parametrize("name, a, b, want", [
    ("kvr_subtract_fast", 5, 3, 2.0), ("kvr_add_fast", 1, 2, 3.0), ("kvr_multiply_fast", 2, 4, 8.0),
    ("kvr_divide_fast", 7, 2, 3.5), ("kvr_divide_fast", 1, 0, INF), ("kvr_divide_fast", -1, 0, -INF),
    ("kvr_divide_fast", 0, 0, NAN), ("kvr_remainder_fast", -7, 3, 2.0), ("kvr_remainder_fast", 7, -3, -2.0),
    ("kvr_remainder_fast", 5, 0, NAN), ("kvr_hypot_fast", 3, 4, 5.0), ("kvr_heaviside_fast", -2, 0.5, 0.0),
    ("kvr_heaviside_fast", 0, 0.5, 0.5), ("kvr_heaviside_fast", 3, 0.5, 1.0), ("kvr_heaviside_fast", NAN, 0.5, NAN),
    ("kvr_gcd_fast", 12, 18, 6), ("kvr_gcd_fast", -4, 6, 2), ("kvr_gcd_fast", 0, 0, 0),
    ("kvr_lcm_fast", -4, 6, 12), ("kvr_lcm_fast", 0, 5, 0),
])
def test_two_operand_forms(name, a, b, want):
    fn = getattr(S, name)
    scalar = fn("PANDAS", 1, a, b)
    assert isinstance(scalar, np.generic) and np.array_equal(scalar, want, equal_nan=True)
    s = pd.Series([a, a], index=[3, 4])
    series = fn("PANDAS", 2, s, b)
    assert list(series.index) == [3, 4]
    assert series.dtype == (np.int64 if "gcd" in name or "lcm" in name else np.float64)
    np.testing.assert_array_equal(series.to_numpy(), [want, want])


# A float operand is refused by its type, whatever the installed numpy's
# casting rules make of it (numpy 2.0.0 casts a float literal to the integer
# dtype and returns a number).
@pytest.mark.parametrize("name", ["kvr_gcd_fast", "kvr_lcm_fast"])
@pytest.mark.parametrize("col1, col2, refused", [
    (2.5, 5, "input 0 from dtype('float64')"),
    (4, 2.5, "input 1 from dtype('float64')"),
    (pd.Series([4.0, 6.0]), 2, "input 0 from dtype('float64')"),
    (pd.Series([4, 6]), 2.0, "input 1 from dtype('float64')"),
    (np.float32(4), pd.Series([4, 6]), "input 0 from dtype('float32')"),
    (pd.Series([4.0, None], dtype="Float64"), 2, "input 0 from Float64Dtype()"),
    (complex(4, 1), 2, "input 0 from dtype('complex128')"),
], ids=["float-literal", "float-literal-second", "float-column", "integer-column-float-literal",
        "numpy-float32", "nullable-float-column", "complex-literal"])
def test_gcd_and_lcm_refuse_floats(name, col1, col2, refused):
    with pytest.raises(TypeError, match=re.escape(f"Cannot cast ufunc '{name[4:7]}' {refused} to dtype('int64')")):
        getattr(S, name)("PANDAS", 2, col1, col2)


def test_two_operand_forms_refuse_text_columns():
    with pytest.raises(TypeError):
        S.kvr_add_fast("PANDAS", 1, pd.Series(["a"]), 1)


def test_replace_empty_num_replaces_only_nan():
    s = pd.Series([1.5, NAN, INF, -INF], index=[9, 8, 7, 6])
    got = S.kvr_replace_empty_num_fast("PANDAS", 4, s, 7)
    assert type(got) is np.ndarray and got.tolist() == [1.5, 7.0, INF, -INF]
    assert s.isna().tolist() == [False, True, False, False]  # the column itself is untouched
    assert S.kvr_replace_empty_num_fast("PANDAS", 2, pd.Series([1, 2]), 7).tolist() == [1, 2]
    assert S.kvr_replace_empty_num_fast("PANDAS", 2, pd.Series([None, "a"]), 7).tolist() == [None, "a"]
    assert S.kvr_replace_empty_num_fast("PANDAS", 1, NAN, 7) == 7.0
    assert S.kvr_replace_empty_num_fast("PANDAS", 1, INF, 7) == INF
    got = S.kvr_replace_empty_num_fast("PANDAS", 2, pd.Series([NAN, INF], dtype=np.float32), 7)
    assert got.dtype == np.float32 and got.tolist() == [7.0, INF]


def test_create_indices():
    got = S.kvr_create_indices_fast("PANDAS", 3)
    assert type(got) is np.ndarray and got.shape == (3, 1) and got[:, 0].tolist() == [0, 1, 2]
    assert S.kvr_create_indices_fast("PANDAS", 0).shape == (0, 1)
    with pytest.raises(ValueError):
        S.kvr_create_indices_fast("PANDAS", -1)
    with pytest.raises(TypeError):
        S.kvr_create_indices_fast("PANDAS", 2.5)
    frame = pd.DataFrame({"a": [1, 2, 3]}, index=[10, 20, 30])
    frame["i"] = S.kvr_create_indices_fast("PANDAS", len(frame))
    assert frame["i"].tolist() == [0, 1, 2]


# --- the two forms side by side -----------------------------------------------------

@pytest.mark.parametrize("formula, args, row_wise, vectorised", [
    ("around", (3,), 4, 3),
    ("around", (2.5,), 2, 2.0),
    ("trunc", (3.14159, 2), 3, 3.14),
    ("trunc", (3.99,), 3, 3.0),
    ("fix", (-2.5,), -3, -2.0),
    ("fix", (2.7,), 2, 2.0),
    ("sign", (NAN,), 0, NAN),
    ("heaviside", (NAN, 0.5), 0, NAN),
    ("heaviside", (3, 0.5), 1, 1.0),
    ("cbrt", (64,), 3.9999999999999996, 4.0),
    ("subtract", (5, 3), 2, 2.0),
    ("ceiling2", (2.1,), 3, 3.0),
    ("replace_empty_num", (NAN, 7), NAN, 7.0),
    ("replace_empty_num", (None, 7), 7, None),
])
def test_forms_that_differ(formula, args, row_wise, vectorised):
    got_row = getattr(S, f"kvr_{formula}")(*args)
    got_vec = getattr(S, f"kvr_{formula}_fast")("PANDAS", 1, *args)
    assert type(got_row) is type(row_wise) and (got_row == row_wise or (got_row != got_row and row_wise != row_wise))
    if vectorised is None:
        assert got_vec is None
    else:
        assert np.array_equal(got_vec, vectorised, equal_nan=True)


def test_int_and_int2_differ_on_text_and_type():
    with pytest.raises(ValueError):
        S.kvr_int2("4.7")
    assert S.kvr_int2_fast("PANDAS", 1, pd.Series(["4.7"], dtype=object)).tolist() == [4]
    assert S.kvr_int(-2.7) == -2 and S.kvr_int_fast("PANDAS", 1, pd.Series([-2.7])).tolist() == [-2.0]


def test_randbetween_is_not_whole():
    assert any(S.kvr_randbetween(1, 10) % 1 for _ in range(20))


AGREE = ["acos", "asin", "atan", "cos", "degrees", "radians", "log2", "log10", "sinh", "cosh", "tanh",
         "arcsinh", "arctanh", "sin", "tan", "sqrt", "sqrtpi", "exp", "ln", "square", "negative", "ceiling2",
         "floor2", "abs", "acot", "cot", "log"]


@pytest.mark.parametrize("formula", AGREE)
def test_forms_agree_inside_the_domain(formula):
    values = [0.5, -0.25, 0.9, 0.1] if formula in {"acos", "asin", "arctanh"} else [0.5, 1.0, 2.5, 7.0, 100.0]
    if formula in {"cosh", "arcsinh", "atan", "cos", "sin", "tan", "abs", "negative", "square", "degrees",
                   "radians", "tanh", "sinh", "acot", "cot", "ceiling2", "floor2", "exp"}:
        values += [-0.5, -3.0]
    row = getattr(S, f"kvr_{formula}")
    vec = getattr(S, f"kvr_{formula}_fast")
    col = pd.Series(values)
    got = vec("PANDAS", len(values), col).tolist()
    for v, g in zip(values, got):
        assert math.isclose(row(v), g, rel_tol=1e-14, abs_tol=1e-300), (v, row(v), g)
    for v in (NAN,) if formula not in {"ceiling2", "floor2"} else ():
        assert math.isnan(row(v)) and math.isnan(vec("PANDAS", 1, v))


# --- GPU columns --------------------------------------------------------------------

class FromModule(np.ndarray):
    """A numpy array whose type claims to come from another module."""


def typed(module, values):
    return np.asarray(values, dtype=float).view(type("Col", (FromModule,), {"__module__": module}))


@pytest.fixture
def cupy(monkeypatch):
    """A stand-in GPU array module: numpy's names, each one used recorded."""
    calls = []
    mod = types.ModuleType("cupy")

    def lookup(name):
        calls.append(name)
        return getattr(np, name)

    mod.__getattr__ = lookup
    mod.calls = calls
    monkeypatch.setitem(sys.modules, "cupy", mod)
    return mod


@pytest.mark.parametrize("name, op", [
    ("kvr_abs_fast", "absolute"), ("kvr_sqrt_fast", "sqrt"), ("kvr_cot_fast", "tan"), ("kvr_acot_fast", "arctan"),
    ("kvr_sqrtpi_fast", "sqrt"), ("kvr_around_fast", "around"), ("kvr_trunc_fast", "trunc"),
    ("kvr_int_fast", "trunc"), ("kvr_int2_fast", "trunc"), ("kvr_value_fast", "ndarray"),
    ("kvr_ceiling2_fast", "ceil"), ("kvr_fix_fast", "fix"), ("kvr_replace_empty_num_fast", "nan_to_num"),
    ("kvr_log_fast", "log"), ("kvr_mod_fast", "mod"), ("kvr_power_fast", "power"), ("kvr_round_fast", "round"),
    ("kvr_quotient_fast", "divmod"), ("kvr_isnumber_fast", "char"),
])
@pytest.mark.parametrize("module", ["cupy", "cudf.core.series"])
def test_gpu_columns_compute_with_cupy(cupy, name, op, module):
    fn = getattr(S, name)
    extra = {"kvr_replace_empty_num_fast": (0,), "kvr_mod_fast": (2,), "kvr_power_fast": (2,),
             "kvr_round_fast": (1,), "kvr_quotient_fast": (2,)}.get(name, ())
    fn("PANDAS", 2, typed(module, [1.5, 2.5]), *extra)
    assert op in cupy.calls
    cupy.calls.clear()
    fn("PANDAS", 2, pd.Series([1.5, 2.5]), *extra)
    assert cupy.calls == []


def test_two_operand_forms_use_cupy_only_when_both_are_gpu_columns(cupy):
    a, b = typed("cupy", [4.0, 6.0]), typed("cudf", [1.0, 2.0])
    assert S.kvr_subtract_fast("PANDAS", 2, a, b).tolist() == [3.0, 4.0] and "subtract" in cupy.calls
    cupy.calls.clear()
    S.kvr_subtract_fast("PANDAS", 2, a, 1)
    S.kvr_subtract_fast("PANDAS", 2, pd.Series([1.0, 2.0]), b)
    assert cupy.calls == []


def test_reductions_always_use_numpy(cupy):
    assert S.kvr_sum_fast("PANDAS", 2, typed("cupy", [1.0, 2.0]), 1).tolist() == [2.0, 3.0]
    assert S.kvr_create_indices_fast("PANDAS", 2)[:, 0].tolist() == [0, 1]
    assert S.kvr_pi_fast("PANDAS", 2) == np.pi
    assert cupy.calls == []


def test_gpu_columns_fall_back_to_numpy_without_cupy(monkeypatch):
    monkeypatch.setitem(sys.modules, "cupy", None)
    assert S.kvr_sqrt_fast("PANDAS", 2, typed("cupy", [4.0, 9.0])).tolist() == [2.0, 3.0]
