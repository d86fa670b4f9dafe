"""Missing values and update values steps."""
import types

import numpy as np
import pandas as pd
import pytest

from engine_testkit import run
from kelvaracore.shapewright import ShapewrightC
from kelvaracore.steps import Step, StepParam, StepType


def missing(technique, **params):
    p = {StepParam.HANDLE_MISSING_TECHNIQUE: technique}
    p.update({StepParam[k]: v for k, v in params.items()})
    return types.SimpleNamespace(step_type=StepType.HANDLE_MISSING, step_params=p, run_on_node=None)


@pytest.fixture
def holes():
    return pd.DataFrame({"x": [1.0, np.nan, 3.0, 4.0], "y": [np.nan, 2.0, 2.0, 8.0],
                         "t": ["a", None, "c", "d"]})


def test_delete(holes):
    assert run(holes, missing("delete")).index.tolist() == [2, 3]
    assert run(holes, missing("delete", COLUMN_LIST=["x"])).index.tolist() == [0, 2, 3]
    assert len(holes) == 4


@pytest.mark.parametrize("value, fill", [
    (None, 0), ("5", 5), ("5.0", 5), (" 5e0 ", 5), ("2.5", 2.5), ("abc", "abc"), ("nan", "nan"), ("inf", "inf"),
])
def test_custom_fill_value(value, fill):
    df = pd.DataFrame({"o": pd.Series([None, "k"], dtype=object)})
    params = {} if value is None else {"HANDLE_MISSING_CUSTOM_VALUE": value}
    got = run(df, missing("custom", **params))["o"].tolist()[0]
    assert got == fill and type(got) is type(fill)


def test_custom_fills_listed_columns_in_place(holes):
    out = run(holes, missing("custom", COLUMN_LIST=["x", "y"], HANDLE_MISSING_CUSTOM_VALUE="7"))
    assert out is holes
    assert holes["x"].tolist() == [1.0, 7.0, 3.0, 4.0] and holes["y"].tolist()[0] == 7.0
    assert holes["t"].isna().sum() == 1


@pytest.mark.parametrize("technique, x_fill, y_fill", [
    ("minimum", 1.0, 2.0), ("average", 8 / 3, 4.0), ("maximum", 4.0, 8.0)])
def test_column_statistics(holes, technique, x_fill, y_fill):
    out = run(holes, missing(technique, COLUMN_LIST=["x", "y", "t"]))
    assert out is holes
    assert holes["x"][1] == pytest.approx(x_fill) and holes["y"][0] == pytest.approx(y_fill)
    assert holes["t"].tolist() == ["a", "", "c", "d"]


def test_polynomial_interpolation(holes):
    pytest.importorskip("scipy")
    df = pd.DataFrame({"p": [0.0, 1.0, np.nan, 27.0, 64.0, 125.0], "t": ["a", None, "b", "c", "d", "e"]})
    run(df, missing("polynomial", COLUMN_LIST=["p", "t"]))
    assert df["p"][2] == pytest.approx(8.0)
    assert df["t"][1] == ""


@pytest.mark.parametrize("columns", [["t", "x"], ["t", "y", "x"]])
def test_unknown_technique_on_a_numeric_column_leaves_the_frame(holes, columns):
    before = holes.copy()
    with pytest.raises(AttributeError, match="^Unknown technique Delete$"):
        run(holes, missing("Delete", COLUMN_LIST=columns))
    pd.testing.assert_frame_equal(holes, before)


def test_failing_interpolation_leaves_the_frame(holes):
    holes_one = holes.assign(z=[np.nan, 1.0, np.nan, np.nan])
    before = holes_one.copy()
    with pytest.raises(Exception):
        run(holes_one, missing("polynomial", COLUMN_LIST=["t", "x", "z"]))
    pd.testing.assert_frame_equal(holes_one, before)


def test_unknown_technique_without_numeric_columns(holes):
    assert run(holes, missing("Delete")) is holes
    run(holes, missing("Delete", COLUMN_LIST=["t"]))
    assert holes["t"].tolist() == ["a", "", "c", "d"]


def test_nullable_integers_are_not_numeric_here():
    df = pd.DataFrame({"n": pd.array([1, None], dtype="Int64")})
    with pytest.raises(TypeError):
        run(df, missing("minimum", COLUMN_LIST=["n"]))


def test_dask_average():
    dd = pytest.importorskip("dask.dataframe")
    def ddf():
        return dd.from_pandas(pd.DataFrame({"x": [1.0, np.nan, 3.0]}), npartitions=2)
    assert run(ddf(), missing("delete")).compute()["x"].tolist() == [1.0, 3.0]
    out = run(ddf(), missing("average", COLUMN_LIST=["x"]))
    assert out.compute()["x"].tolist() == [1.0, 2.0, 3.0]


def test_worker_inference_refuses():
    with pytest.raises(SystemError, match=r"^Handling missing values using AI \(infer\) requires a Worker$"):
        ShapewrightC._step_node_handle_missing_infer(pd.DataFrame(), None)


# --- Update values ------------------------------------------------------------------

def update(column, old, new):
    return Step(StepType.UPDATE_VALUES, {StepParam.COLUMN_NAME: column, StepParam.OLD_VALUE: old,
                                         StepParam.NEW_VALUE: new})


def test_update_float_column():
    df = pd.DataFrame({"f": [1.5, 2.0, 1.5]})
    assert run(df, update("f", "1.5", "2")) is df
    assert df["f"].tolist() == [2.0, 2.0, 2.0]


def test_update_int_column_coerces_strictly():
    df = pd.DataFrame({"i": [3, 4]})
    run(df, update("i", "3", "30"))
    assert df["i"].tolist() == [30, 4]
    with pytest.raises(ValueError):
        run(df, update("i", "3.0", "1"))


@pytest.mark.parametrize("old, new, expected", [
    ("False", "yes", [True, True]), ("false", "1", [True, True]), ("0", "x", [True, True]),
    ("yes", "false", [False, False]),
])
def test_update_bool_column(old, new, expected):
    df = pd.DataFrame({"b": [True, False]})
    run(df, update("b", old, new))
    assert df["b"].tolist() == expected


def test_update_float32_keeps_values_as_given():
    df = pd.DataFrame({"f": np.array([1.0, 2.0], dtype="float32")})
    run(df, update("f", "1.0", "9"))
    assert df["f"].tolist() == [1.0, 2.0]


def test_update_missing_cells_and_to_missing():
    df = pd.DataFrame({"f": [1.0, np.nan, 3.0]})
    run(df, update("f", None, "0"))
    assert df["f"].tolist() == [1.0, 0.0, 3.0]
    run(df, update("f", "3", None))
    assert df["f"].isna().tolist() == [False, False, True]


def test_update_missing_key():
    with pytest.raises(KeyError):
        ShapewrightC._step_update_values(pd.DataFrame({"a": [1]}), types.SimpleNamespace(
            step_params={StepParam.COLUMN_NAME: "a", StepParam.OLD_VALUE: 1}))
