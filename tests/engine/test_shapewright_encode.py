"""One-hot, categorical map and split column steps on pandas and Dask."""
import types

import pandas as pd
import pytest

from kelvaracore.shapewright import ShapewrightC
from engine_testkit import run, step
from kelvaracore.steps import Step, StepParam, StepType

dd = pytest.importorskip("dask.dataframe")


@pytest.fixture
def fruit():
    return pd.DataFrame({"id": [1, 2, 3, 4], "f": ["pear", "apple", "fig", "apple"]})


# --- One-hot -----------------------------------------------------------------------

def test_one_hot_pandas_keeps_the_column_and_input(fruit):
    before = fruit.copy()
    out = run(fruit, step(StepType.ONE_HOT, COLUMN_NAME="f", COLUMN_PREFIX="P"))
    assert list(out.columns) == ["id", "f", "P_apple", "P_fig", "P_pear"]
    assert out["P_apple"].tolist() == [False, True, False, True]
    pd.testing.assert_frame_equal(fruit, before)


def test_one_hot_dask_categorises_the_source_column(fruit):
    ddf = dd.from_pandas(fruit, npartitions=2)
    out = run(ddf, step(StepType.ONE_HOT, COLUMN_NAME="f", COLUMN_PREFIX="P"))
    got = out.compute()
    assert sorted(c for c in got.columns if c.startswith("P_")) == ["P_apple", "P_fig", "P_pear"]
    assert got["P_fig"].astype(int).tolist() == [0, 0, 1, 0]
    assert str(ddf["f"].dtype) == "category" and str(out["f"].dtype) == "category"


def test_one_hot_unknown_engine(fruit, monkeypatch):
    from kelvaracore.baseglyphs import KVREng

    class Engine(ShapewrightC):
        pass

    monkeypatch.setattr(ShapewrightC, "get_eng", staticmethod(lambda df: KVREng.AUTO))
    with pytest.raises(AttributeError, match="^Unknown engine AUTO$"):
        Engine._step_one_hot(fruit, step(StepType.ONE_HOT, COLUMN_NAME="f", COLUMN_PREFIX="P"))


# --- Categorical map -------------------------------------------------------------------

def test_categorical_map_codes_sorted_values_in_place(fruit, capsys):
    out = run(fruit, step(StepType.CATEGORICAL_MAP, COLUMN_NAME="f", COLUMN_SUFFIX="code"))
    assert out is fruit
    assert fruit["f_code"].tolist() == [3, 1, 2, 1]
    assert capsys.readouterr().out == "Categorical mapping used: \n{'apple': 1, 'fig': 2, 'pear': 3}\n"


@pytest.mark.parametrize("values, codes", [([10, 2, 10], [2, 1, 2]), (["10", "2", "10"], [1, 2, 1])])
def test_categorical_map_order(values, codes):
    df = pd.DataFrame({"n": values, "n_c": [0, 0, 0]})
    assert run(df, step(StepType.CATEGORICAL_MAP, COLUMN_NAME="n", COLUMN_SUFFIX="c"))["n_c"].tolist() == codes


def test_categorical_map_unorderable_values_leave_the_frame():
    df = pd.DataFrame({"m": ["a", 1, "b"]})
    with pytest.raises(TypeError):
        run(df, step(StepType.CATEGORICAL_MAP, COLUMN_NAME="m", COLUMN_SUFFIX="c"))
    assert list(df.columns) == ["m"]


@pytest.mark.filterwarnings("ignore::UserWarning")  # Dask guessing the mapped type
def test_categorical_map_dask(fruit):
    ddf = dd.from_pandas(fruit, npartitions=2)
    out = run(ddf, step(StepType.CATEGORICAL_MAP, COLUMN_NAME="f", COLUMN_SUFFIX="code"))
    assert out.compute()["f_code"].tolist() == [3, 1, 2, 1]


# --- Split ------------------------------------------------------------------------------

@pytest.fixture
def names():
    return pd.DataFrame({"Name": ["a-b-c", "d-e", "f"]})


def test_split_without_limit_pandas(names):
    out = run(names, step(StepType.SPLIT_COLUMN, COLUMN_NAME="Name", SPLIT_USING="-"))
    assert list(out.columns) == ["Name", "Name_1", "Name_2", "Name_3"]
    assert out["Name"].tolist() == ["a-b-c", "d-e", "f"]
    assert out.loc[2, "Name_1"] == "f" and out.loc[2, "Name_2"] is None
    assert list(names.columns) == ["Name"]


@pytest.mark.parametrize("params", [{}, {"NUMBER_OF_SPLITS": -1}])
def test_split_dask_defaults_to_ten(names, params):
    out = run(dd.from_pandas(names, npartitions=1),
              step(StepType.SPLIT_COLUMN, COLUMN_NAME="Name", SPLIT_USING="-", **params))
    assert list(out.columns) == ["Name"] + [f"Name_{i}" for i in range(1, 12)]
    assert out.compute()["Name_2"].tolist()[:2] == ["b", "e"]


def test_split_with_one_cut(names):
    out = run(names, step(StepType.SPLIT_COLUMN, COLUMN_NAME="Name", SPLIT_USING="-", NUMBER_OF_SPLITS=1))
    assert out.loc[0, ["Name_1", "Name_2"]].tolist() == ["a", "b-c"]


def test_split_twice_fails_on_overlapping_names(names):
    st = step(StepType.SPLIT_COLUMN, COLUMN_NAME="Name", SPLIT_USING="-")
    with pytest.raises(ValueError):
        run(run(names, st), st)


def test_split_missing_parameter():
    with pytest.raises(KeyError):
        ShapewrightC._step_split_column(pd.DataFrame({"a": ["x"]}), types.SimpleNamespace(
            step_type=StepType.SPLIT_COLUMN, step_params={StepParam.COLUMN_NAME: "a"}))
