"""Column steps: delete, rename one, rename many and change type, on pandas
and Dask frames."""
import numpy as np
import pandas as pd
import pytest

from kelvaracore.shapewright import ShapewrightC as S
from kelvaracore.steps import Step, StepParam, StepType


@pytest.fixture
def frame():
    return pd.DataFrame({"id": [1, 2], "name": ["a", "b"], "price": [1.5, 2.5]})


def change(df, column, type_text):
    return S().run_step(df, Step(StepType.CHANGE_COLUMN_TYPE,
                                 {StepParam.COLUMN_NAME: column, StepParam.COLUMN_TYPE: type_text}))


@pytest.mark.parametrize("kind, params, columns", [
    (StepType.DELETE_COLUMNS, {StepParam.COLUMN_LIST: ["name"]}, ["id", "price"]),
    (StepType.RENAME_COLUMN, {StepParam.FROM_COLUMN_NAME: "id", StepParam.TO_COLUMN_NAME: "key"},
     ["key", "name", "price"]),
    (StepType.RENAME_COLUMNS, {StepParam.COLUMNS_DICT: {"id": "key", "name": "label"}}, ["key", "label", "price"]),
    (StepType.RENAME_COLUMN, {StepParam.FROM_COLUMN_NAME: "nope", StepParam.TO_COLUMN_NAME: "key"},
     ["id", "name", "price"]),
])
def test_delete_and_rename_return_new_frames(frame, kind, params, columns):
    step = Step(kind, params)
    snapshot = dict(step.step_params)
    out = S().run_step(frame, step)
    assert list(out.columns) == columns and out is not frame
    assert list(frame.columns) == ["id", "name", "price"]
    assert step.step_params == snapshot


@pytest.mark.parametrize("values, type_text, expected", [
    (["1", "2"], "Integer", [1, 2]),
    ([1, 2.5], "String", ["1.0", "2.5"]),
    ([1, 2.5], "Text", ["1.0", "2.5"]),
    (["1.5", "2"], "Decimal", [1.5, 2.0]),
    (["1.5", "2"], "Double", [1.5, 2.0]),
    ([1, 0], "Boolean", [True, False]),
    (["True", "False"], "Boolean", [True, False]),
    (["FALSE", "0", "no", "", None, 0, 2, "1"], "Boolean", [False, False, True, False, False, False, True, True]),
    (["", " ", "false ", "0.0"], "Boolean", [False, True, True, True]),
])
def test_change_type(values, type_text, expected):
    df = pd.DataFrame({"k": 0, "c": values, "z": 1})
    out = change(df, "c", type_text)
    assert out is df and list(df.columns) == ["k", "c", "z"]
    assert df["c"].tolist() == expected


@pytest.mark.parametrize("type_text", ["Date Time", "DateTime"])
def test_change_to_datetime_coerces(type_text):
    df = pd.DataFrame({"c": ["2024-01-05", "hello"]})
    change(df, "c", type_text)
    assert df["c"][0] == pd.Timestamp("2024-01-05") and pd.isna(df["c"][1])


def test_boolean_keeps_a_column_it_cannot_convert():
    df = pd.DataFrame({"c": pd.array(["x", None], dtype="object")})
    df.loc[1, "c"] = pd.NA
    change(df, "c", "Boolean")
    assert df["c"][0] == "x" and df["c"][1] is pd.NA


@pytest.mark.parametrize("values, type_text, error", [
    (["1.5", "abc"], "Decimal", ValueError),
    (["1", None], "Integer", TypeError),
])
def test_failed_conversion_leaves_the_column(values, type_text, error):
    df = pd.DataFrame({"c": values})
    with pytest.raises(error):
        change(df, "c", type_text)
    assert df["c"].tolist() == values


@pytest.mark.parametrize("type_text", ["text", "Float"])
def test_unknown_type_text(frame, type_text):
    with pytest.raises(AttributeError) as err:
        change(frame, "id", type_text)
    assert str(err.value) == f"Unknown data type {type_text} "
    assert frame["id"].tolist() == [1, 2]


def test_missing_parameter_is_a_key_error(frame):
    step = Step(StepType.CHANGE_COLUMN_TYPE, {StepParam.COLUMN_NAME: "id", StepParam.COLUMN_TYPE: "Integer"})
    del step.step_params[StepParam.COLUMN_TYPE]
    with pytest.raises(KeyError):
        S._step_change_column_type(frame, step)


dd = pytest.importorskip("dask.dataframe")


def test_dask_change_type_and_columns():
    ddf = dd.from_pandas(pd.DataFrame({"a": ["1", "2", "3"], "b": ["", "False", "x"],
                                       "d": ["2024-01-05", "hello", None]}), npartitions=2)
    assert change(ddf, "a", "Decimal") is ddf
    change(ddf, "b", "Boolean")
    change(ddf, "d", "Date Time")
    out = S().run_step(ddf, Step(StepType.RENAME_COLUMN, {StepParam.FROM_COLUMN_NAME: "a",
                                                          StepParam.TO_COLUMN_NAME: "n"})).compute()
    assert out["n"].tolist() == [1, 2, 3]
    assert out["b"].tolist() == [False, False, True]
    assert out["d"][0] == pd.Timestamp("2024-01-05") and out["d"][1:].isna().all()
