"""The filter step: conversion to the query language, the check of what a
filter may use, and the query on pandas and Dask frames."""
import os

import pandas as pd
import pytest

from kelvaracore.baseglyphs import KVREng
from kelvaracore.shapewright import ShapewrightC as S
from kelvaracore.steps import Step, StepParam, StepType


def run_filter(df, text):
    return S().run_step(df, Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: text}))


@pytest.fixture
def people():
    return pd.DataFrame({"Age": [30, None, 45, 12], "Price": [5, 20, 30, 40],
                         "City": ["London", "Paris", None, "Lond"], "first name": ["a", "b", "c", "d"]})


@pytest.mark.parametrize("text, query", [
    ("col[Age] == BLANK", "Age .isnull()"),
    ("col[Age] !=  BLANK and col[Price] > 10", "Age .notnull() and Price > 10"),
    ("col[City].startswith('Lon')", "City.str.startswith(na=False, pat='Lon')"),
    ("col[City].endswith('on') or col[City].contains('ar')",
     "City.str.endswith(na=False, pat='on') or City.str.contains(na=False, pat='ar')"),
    ("col[Name] == 'col[x]'", "Name == 'x'"),
    ("col[a[1]] > 1", "a[1] > 1"),
    ("\n  col[a] > 1\nand col[b] < 2 ", "a > 1  and b < 2 "),
    ("x ==BLANK", "x ==BLANK"),
    ("x ==   BLANK", "x ==   BLANK"),
])
def test_conversion_on_rapids_engines(text, query):
    assert S._convert_filter_to_query(text, KVREng.RAPIDS) == query
    assert S._convert_filter_to_query(text, KVREng.RAPIDS_DASK) == query


@pytest.mark.parametrize("engine", [KVREng.PANDAS, KVREng.DASK, KVREng.SPARK])
def test_conversion_quotes_names(engine):
    assert S._convert_filter_to_query("col[first name] == BLANK", engine) == "`first name` .isnull()"


def test_replace_str_index():
    assert S._replace_str_index("abc") == "bc"
    assert S._replace_str_index("abc", 1, "XY") == "aXYc"
    assert S._replace_str_index(text="abc", index=2, replacement="!") == "ab!"


def test_unclosed_reference_is_refused():
    with pytest.raises(AttributeError) as err:
        S._convert_filter_to_query("col[a] > 1 and col[b > 2", KVREng.PANDAS)
    assert str(err.value) == "Filter does not have closing ] for col["


@pytest.mark.parametrize("text, ids", [
    ("col[Age] == BLANK", [1]),
    ("col[Age] != BLANK and col[Price] > 10", [2, 3]),
    ("col[City].startswith('Lon')", [0, 3]),
    ("col[City].contains('ar') | (col[Price] < 10)", [0, 1]),
    ("col[first name] in ['a', 'd']", [0, 3]),
    ("col[Age].between(20, 40) or col[City].str.len() == 4", [0, 3]),
    ("col[City].isin(['Paris']) & ~col[Age].isna()", []),
    ("col[City].str.lower() == 'paris'", [1]),
    ("Price >= 30", [2, 3]),
])
def test_filter_step(people, text, ids):
    before = people.copy()
    out = run_filter(people, text)
    assert list(out.index) == ids
    pd.testing.assert_frame_equal(people, before)


def test_python_engine_only_for_text_methods(people, monkeypatch):
    seen = []
    real = pd.DataFrame.query

    def spy(self, expr, **kw):
        seen.append(kw)
        return real(self, expr, **kw)

    monkeypatch.setattr(pd.DataFrame, "query", spy)
    run_filter(people, "col[City].contains('o')")
    run_filter(people, "col[Price] > 1")
    assert seen == [{"engine": "python"}, {}]


@pytest.mark.parametrize("text", ["col[Age] ==BLANK", "col[Age] ==   BLANK", "col[Nope] > 1", "(col[Age] > 1"])
def test_query_errors_pass_through(people, text):
    with pytest.raises(Exception) as err:
        run_filter(people, text)
    assert not isinstance(err.value, RuntimeError)


NOT_ALLOWED = "Filter may only use column references, literals, operators and column tests"


@pytest.mark.parametrize("text", [
    "col[Age].to_csv('x') == 1",
    "col[Age] > @limit",
    "col[City].str.__class__ == 1",
    "col[City].apply(len) > 1",
    "abs(col[Age]) > 1",
    "col[Age].values[0] > 1",
    "col[Age].isna().to_csv('x') == 1",
    "col[Age] > {1: 2}",
    "col[Age].isin([lambda: 1])",
    "col[Age`.to_csv('x') == 1 or `Price] > 1",
    "col[Age] > 1 or `Price`.to_csv('x') == 1",
    "col[Age] > @ limit",
])
def test_filter_allow_list(people, tmp_path, monkeypatch, text):
    monkeypatch.chdir(tmp_path)
    limit = 1  # noqa: F841 - a caller variable "@" would read
    with pytest.raises(RuntimeError) as err:
        run_filter(people, text)
    assert str(err.value) == NOT_ALLOWED
    assert not (tmp_path / "x").exists()


def test_at_sign_inside_quotes_is_text(people):
    df = pd.DataFrame({"mail": ["a@b", "c"], "x@y": [1, 2]})
    assert list(run_filter(df, "col[mail] == 'a@b'").index) == [0]
    assert list(run_filter(df, "col[x@y] > 1").index) == [1]


dd = pytest.importorskip("dask.dataframe")


def test_dask_filter(people):
    ddf = dd.from_pandas(people, npartitions=2)
    out = run_filter(ddf, "col[Price] > 10 and col[Age] != BLANK")
    assert isinstance(out, dd.DataFrame)
    assert list(out.compute().index) == [2, 3]


@pytest.mark.parametrize("formula", ["col[sales] * 2", "UPPER(col[city])"])
def test_formula_after_a_filter_sets_its_column_without_a_copy_warning(formula):
    import warnings
    df = pd.DataFrame({"sales": [120, 340, 90], "city": ["a", "b", "c"]})
    engine = S()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kept = engine.run_step(df, Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "col[sales] > 100"}))
        out = engine.run_step(kept, Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "sales",
                                                                 StepParam.FORMULA_EXPRESSION: formula}))
    assert len(out) == 2
    assert df.to_dict("list") == {"sales": [120, 340, 90], "city": ["a", "b", "c"]}
