"""Logic formulas of the formula library: IF and the connectives, the IS
tests, NA and IFNA, and the six comparisons, row-wise and vectorised."""
import math
import sys
import types

import numpy as np
import pandas as pd
import pytest

from kelvaracore.shapewright2 import ShapewrightC2 as S

NAN = float("nan")


# --- IF and the connectives, row-wise ----------------------------------------------------

@pytest.mark.parametrize("args, and_, or_, xor", [
    ((), True, False, None),
    ((True, True), True, True, False),
    ((True, False), False, True, True),
    ((False, 0, 0.0, "", None), False, False, False),
    ((NAN, "x", 2), True, True, False),            # NaN and non-empty text are true
    ((True, True, True), True, True, False),       # exactly one true value makes XOR true
    ((0, None, "a"), False, True, True),
])
def test_connectives_row_wise(args, and_, or_, xor):
    assert S.kvr_and(*args) is and_
    assert S.kvr_or(*args) is or_
    if xor is not None:
        assert S.kvr_xor(*args) is xor


@pytest.mark.parametrize("v, result", [(NAN, False), (None, True), ("", True), (0, True), ("0", False)])
def test_not_row_wise(v, result):
    assert S.kvr_not(v) is result


def test_if_returns_the_branch_object_itself():
    a, b = [1], [2]
    assert S.kvr_if(1, a, b) is a
    assert S.kvr_if(NAN, a, b) is a
    assert S.kvr_if(None, a, b) is b
    assert S.kvr_if("", a, b) is b


def test_true_false_na():
    assert S.kvr_true() is True and S.kvr_false() is False and S.kvr_na() is None
    assert S.kvr_true_fast("PANDAS", 3) is True and S.kvr_false_fast("PANDAS", 3) is False
    assert math.isnan(S.kvr_na_fast("PANDAS", 3))


@pytest.mark.parametrize("call", [
    lambda: S.kvr_xor(True),
    lambda: S.kvr_xor(),
    lambda: S.kvr_xor_fast("PANDAS", 1, True),
    lambda: S.kvr_xor_fast("PANDAS", 1),
])
def test_xor_needs_two_values(call):
    with pytest.raises(NotImplementedError, match="^XOR needs at least 2 arguments$"):
        call()


def test_truth_errors_propagate():
    class Bad:
        def __bool__(self):
            raise RuntimeError("no truth")
    for fn in (S.kvr_and, S.kvr_or, S.kvr_xor, S.kvr_not):
        with pytest.raises(RuntimeError, match="no truth"):
            fn(Bad()) if fn is S.kvr_not else fn(Bad(), True)
    with pytest.raises(RuntimeError):
        S.kvr_if(Bad(), 1, 2)


@pytest.mark.parametrize("fn", ["kvr_and", "kvr_or", "kvr_xor", "kvr_iserr", "kvr_iserror"])
def test_variadic_forms_refuse_keywords(fn):
    with pytest.raises(TypeError) as e:
        getattr(S, fn)(True, x=1)
    assert str(e.value) == f"{fn}() got an unexpected keyword argument 'x'"


def test_argument_count_errors():
    with pytest.raises(TypeError) as e:
        S.kvr_if(True, 1)
    assert str(e.value) == "kvr_if() takes exactly 3 positional arguments (2 given)"
    with pytest.raises(TypeError):
        S.kvr_true(1)
    assert S.kvr_if(logic=0, if_true=1, if_false=2) == 2


# --- IF and the connectives, vectorised ---------------------------------------------------

@pytest.mark.parametrize("if_true, if_false, expected, dtype", [
    (1, "x", [1, "x"], object),                      # numpy refuses a number next to a text
    (1.5, "x", [1.5, "x"], object),
    (np.float64(1.5), "x", [np.float64(1.5), "x"], object),   # numpy would turn the number into text
    (pd.Series([1.5, 2.5]), "x", [1.5, "x"], object),
    (pd.Series([1, 2]), pd.Series(["a", "b"]), [1, "b"], object),
    ("a", "x", ["a", "x"], np.dtype("<U1")),         # same-kind branches keep numpy's result
    (1, 2.5, [1.0, 2.5], np.float64),
    (1, None, [1, None], object),
])
def test_if_fast_keeps_the_branch_values(if_true, if_false, expected, dtype):
    got = S.kvr_if_fast("PANDAS", 2, pd.Series([True, False]), if_true, if_false)
    assert isinstance(got, np.ndarray) and got.dtype == dtype
    assert got.tolist() == expected
    if dtype is object:
        assert [type(v) for v in got] == [type(v) for v in expected]


def test_if_fast_conditions_and_literals():
    got = S.kvr_if_fast("PANDAS", 3, pd.Series([NAN, 0.0, 2.0]), "y", "n")
    assert got.tolist() == ["y", "n", "y"]                       # NaN is true
    scalar = S.kvr_if_fast("PANDAS", 3, True, 1, 2)
    assert isinstance(scalar, np.ndarray) and scalar.ndim == 0 and scalar.item() == 1
    obj = S.kvr_if_fast("PANDAS", 3, False, 1, "x")
    assert obj.ndim == 0 and obj.item() == "x"


def test_and_or_fast():
    col = pd.Series([0, 2, 3])
    assert S.kvr_and_fast("PANDAS", 3, col) is col                # one value comes back unchanged
    assert S.kvr_or_fast("PANDAS", 3, col) is col
    got = S.kvr_and_fast("PANDAS", 3, col, pd.Series([1, 1, 0]), True)
    assert got.tolist() == [False, True, False]
    assert S.kvr_or_fast("PANDAS", 3, pd.Series([0, NAN, 0]), 0).tolist() == [False, True, False]
    assert S.kvr_and_fast("PANDAS", 1, True, 1) == np.True_
    for fn in (S.kvr_and_fast, S.kvr_or_fast):
        with pytest.raises(IndexError):
            fn("PANDAS", 3)


def test_xor_and_not_fast():
    t = pd.Series([True, True, False])
    f = pd.Series([False, True, False])
    assert S.kvr_xor_fast("PANDAS", 3, t, f).tolist() == [True, False, False]
    # an odd number of true values
    assert bool(S.kvr_xor_fast("PANDAS", 1, True, True, True)) is True
    assert S.kvr_xor(True, True, True) is False
    assert S.kvr_xor_fast("PANDAS", 3, t, t, f, t).tolist() == [True, False, False]
    assert S.kvr_not_fast("PANDAS", 3, pd.Series([NAN, 0.0, 1.0])).tolist() == [False, True, False]


@pytest.fixture
def stand_in_cupy(monkeypatch):
    cupy = types.ModuleType("cupy")
    for name in ("logical_and", "logical_or", "logical_xor"):
        setattr(cupy, name, lambda a, b, name=name: (name, a, b))
    cupy.logical_not = lambda a: ("logical_not", a)
    monkeypatch.setitem(sys.modules, "cupy", cupy)


def gpu_column():
    return type("Series", (), {"__module__": "cudf.core.series"})()


def test_connectives_choose_cupy_from_the_first_value(stand_in_cupy):
    col = gpu_column()
    assert S.kvr_and_fast("RAPIDS", 2, col, 1) == ("logical_and", col, 1)
    assert S.kvr_or_fast("RAPIDS", 2, col, 1) == ("logical_or", col, 1)
    assert S.kvr_xor_fast("RAPIDS", 2, col, 1) == ("logical_xor", col, 1)
    assert S.kvr_not_fast("RAPIDS", 2, col) == ("logical_not", col)
    # the first value decides: a numpy first value keeps numpy
    assert S.kvr_and_fast("RAPIDS", 2, True, True) == np.True_


# --- tests, NA and IFNA -----------------------------------------------------------------

def test_iserr_and_iserror_are_always_false():
    for fn in (S.kvr_iserr, S.kvr_iserror):
        assert fn() is False and fn(1) is False and fn(None, NAN, "x") is False


@pytest.mark.parametrize("x, result", [
    (True, True), (False, True), (1, False), (0, False), (None, False), ("TRUE", False), (np.True_, False),
])
def test_islogical_row_wise(x, result):
    assert S.kvr_islogical(x) is result


@pytest.mark.parametrize("x, result", [
    (pd.Series([True, False]), True),
    (pd.Series([1, 0]), False),
    (pd.Series([True, None], dtype=object), False),   # an object column is not a bool column
    (True, True), (False, True), (1, False), ("x", False),
    (np.bool_(True), True),                           # a numpy scalar has a dtype
])
def test_islogical_fast_answers_once_for_the_column(x, result):
    assert S.kvr_islogical_fast("PANDAS", 2, x) == result


def test_islogical_fast_survives_a_failing_dtype():
    class Odd:
        @property
        def dtype(self):
            raise RuntimeError("no dtype")
    assert S.kvr_islogical_fast("PANDAS", 1, Odd()) is False


def test_is_nth_element():
    values = [0, 1, 2, 3, 4, 5, 6]
    expected = [True, False, False, True, False, False, True]
    assert [S.kvr_is_nth_element(v, 3) for v in values] == expected
    assert S.kvr_is_nth_element_fast("PANDAS", 7, pd.Series(values), 3).tolist() == expected
    assert S.kvr_is_nth_element(-3, 3) is True
    assert S.kvr_is_nth_element(NAN, 3) is False
    with pytest.raises(ZeroDivisionError):
        S.kvr_is_nth_element(4, 0)
    with pytest.raises(ZeroDivisionError):
        S.kvr_is_nth_element_fast("PANDAS", 1, 4, 0)
    assert S.kvr_is_nth_element_fast("PANDAS", 2, pd.Series([4, 5]), 0).tolist() == [False, False]


@pytest.mark.parametrize("value, result", [
    (None, "R"), ("", "R"), ("abc", "abc"), (0, 0), (False, False),
])
def test_ifna_row_wise(value, result):
    assert S.kvr_ifna(value, "R") == result
    assert type(S.kvr_ifna(value, "R")) is type(result)


def test_ifna_row_wise_keeps_nan():
    assert math.isnan(S.kvr_ifna(NAN, 0))


def test_ifna_fast_fills_missing_entries():
    got = S.kvr_ifna_fast("PANDAS", 2, pd.Series([1.0, NAN]), 0)
    assert got.tolist() == [1.0, "0"]                  # the literal arrives as text
    col = pd.Series(["a", None, "", NAN], dtype=object)
    fill = pd.Series(["w", "x", "y", "z"])
    assert S.kvr_ifna_fast("PANDAS", 4, col, fill).tolist() == ["a", "x", "", "z"]   # empty text stays
    dates = pd.Series(pd.to_datetime(["2024-01-01", None]))
    assert S.kvr_ifna_fast("PANDAS", 2, dates, "none").tolist()[1] == "none"


def test_ifna_fast_annotation():
    assert S.kvr_ifna_fast.__annotations__ == {"df": "AllEngineTypes"}


# --- comparisons --------------------------------------------------------------------------

COMPARISONS = [
    ("is_equal", lambda a, b: a == b),
    ("is_unequal", lambda a, b: a != b),
    ("is_lt_or_eq", lambda a, b: a <= b),
    ("is_gt_or_eq", lambda a, b: a >= b),
    ("is_greater_than", lambda a, b: a > b),
    ("is_less_than", lambda a, b: a < b),
]


@pytest.mark.parametrize("name, op", COMPARISONS)
@pytest.mark.parametrize("a, b", [(1, 1.0), (1, 2), ("a", "b"), ("b", "a"), (NAN, NAN), (None, None)])
def test_comparisons_follow_the_operators(name, op, a, b):
    for fn in (getattr(S, "kvr_" + name), lambda x, y: getattr(S, "kvr_" + name + "_fast")("PANDAS", 1, x, y)):
        try:
            expected = op(a, b)
        except TypeError:
            with pytest.raises(TypeError):
                fn(a, b)
        else:
            assert fn(a, b) is expected


def test_text_and_numbers():
    assert S.kvr_is_equal("1", 1) is False and S.kvr_is_unequal("1", 1) is True
    with pytest.raises(TypeError):
        S.kvr_is_less_than("a", 1)
    with pytest.raises(TypeError):
        S.kvr_is_gt_or_eq(None, 1)


def test_comparisons_over_columns():
    col = pd.Series([1.0, NAN, 3.0])
    assert S.kvr_is_unequal_fast("PANDAS", 3, col, 1.0).tolist() == [False, True, True]
    assert S.kvr_is_equal_fast("PANDAS", 3, col, 1.0).tolist() == [True, False, False]
    assert S.kvr_is_greater_than_fast("PANDAS", 3, col, pd.Series([0.0, 0.0, 5.0])).tolist() == [True, False, False]
