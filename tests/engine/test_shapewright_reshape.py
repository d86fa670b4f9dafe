"""Sort, group by and time sample steps on pandas and Dask."""
import copy

import pandas as pd
import pytest

from engine_testkit import run, step
from kelvaracore.steps import Step, StepParam, StepType


@pytest.fixture
def sales():
    return pd.DataFrame({"region": ["n", "s", "n", "s", "e"], "a": [2, 1, 1, 2, 1], "b": [1, 2, 3, 4, 5],
                         "sales": [10.0, 20.0, 30.0, 40.0, 50.0], "qty": [1, 5, 3, 2, 4]})


@pytest.mark.parametrize("params", [{}, {"ASCENDING_LIST": []}])
def test_sort_ascending_by_default(sales, params):
    out = run(sales, step(StepType.SORT, COLUMN_LIST=["a", "b"], **params))
    assert out["b"].tolist() == [2, 3, 5, 1, 4]


def test_sort_directions(sales):
    st = step(StepType.SORT, COLUMN_LIST=["a", "b"], ASCENDING_LIST=[True, False])
    before = copy.deepcopy(st.step_params)
    out = run(sales, st)
    assert out["b"].tolist() == [5, 3, 2, 4, 1]
    assert sales["b"].tolist() == [1, 2, 3, 4, 5] and st.step_params == before


def test_sort_on_dask_is_a_note(sales, capsys):
    dd = pytest.importorskip("dask.dataframe")
    ddf = dd.from_pandas(sales, npartitions=2)
    assert run(ddf, step(StepType.SORT, COLUMN_LIST=["a"])) is ddf
    assert capsys.readouterr().out == "DASK engine does not support sorting\n"


def test_sort_direction_list_of_other_length(sales):
    with pytest.raises(ValueError):
        run(sales, step(StepType.SORT, COLUMN_LIST=["a", "b"], ASCENDING_LIST=[True]))


AGG = {"sales": ["sum", "mean"], "qty": ["max"]}


def test_group_by(sales):
    st = step(StepType.GROUP_BY, COLUMN_LIST=["region"], GROUP_BY_AGG_DICT=AGG)
    out = run(sales, st)
    assert list(out.columns) == ["region", "sales_sum", "sales_mean", "qty_max"]
    assert list(out.index) == [0, 1, 2]
    assert out.set_index("region").loc["s"].tolist() == [60.0, 30.0, 5]
    assert st.step_params[StepParam.GROUP_BY_AGG_DICT] == AGG


def test_group_by_two_keys(sales):
    out = run(sales, step(StepType.GROUP_BY, COLUMN_LIST=["region", "a"], GROUP_BY_AGG_DICT={"b": ["count"]}))
    assert list(out.columns) == ["region", "a", "b_count"] and len(out) == 5


def test_group_by_dask(sales):
    dd = pytest.importorskip("dask.dataframe")
    out = run(dd.from_pandas(sales, npartitions=2),
              step(StepType.GROUP_BY, COLUMN_LIST=["region"], GROUP_BY_AGG_DICT=AGG)).compute()
    assert list(out.columns) == ["region", "sales_sum", "sales_mean", "qty_max"]
    assert out.set_index("region").loc["n"].tolist() == [40.0, 20.0, 3]


def test_group_by_aggregation_given_as_text_fails(sales):
    with pytest.raises(ValueError):
        run(sales, step(StepType.GROUP_BY, COLUMN_LIST=["region"], GROUP_BY_AGG_DICT={"sales": "sum"}))


@pytest.fixture
def daily():
    return pd.DataFrame({"day": pd.date_range("2024-01-01", periods=10, freq="D"), "v": range(10),
                         "other": ["x"] * 10})


def time_step(method="sum", rule="3D"):
    return step(StepType.TIME_SAMPLE, TIME_SAMPLE_DATE_COL="day", TIME_SAMPLE_SUMMARY_COL="v",
                TIME_SAMPLE_AGG_METHOD=method, TIME_SAMPLE_FREQUENCY=rule)


EXPECTED = {"day": list(pd.to_datetime(["2024-01-01", "2024-01-04", "2024-01-07", "2024-01-10"])),
            "v": [3, 12, 21, 9]}


def test_time_sample(daily):
    out = run(daily, time_step())
    assert out.to_dict("list") == EXPECTED
    assert list(daily.columns) == ["day", "v", "other"]


def test_time_sample_dask(daily):
    dd = pytest.importorskip("dask.dataframe")
    out = run(dd.from_pandas(daily, npartitions=2), time_step()).compute()
    assert out.to_dict("list") == EXPECTED


def test_time_sample_errors(daily):
    with pytest.raises(ValueError):
        run(daily, time_step(rule="not a rule"))
    with pytest.raises(TypeError):
        run(daily.assign(day=daily["day"].astype(str)), time_step())
