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
    assert [kw.get("engine") for kw in seen] == ["python", None]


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


# --- regular expressions of text columns ------------------------------------------

@pytest.fixture(params=["object", "string"])
def texts(request):
    return pd.DataFrame({"t": ["aaa", "ab1 b2", None, "Hello world", "", "ſ K", "b\n", "a" * 30 + "!"],
                         "n": range(8)}).astype({"t": request.param})


@pytest.mark.parametrize("text", [
    "col[t].contains('a+')", "col[t].contains('(a)b')", "col[t].contains('A', case=False)",
    "col[t].contains('.', regex=False)", "col[t].str.match('a', na=False)",
    "col[t].str.fullmatch('(?i)a+', na=False)", "col[t].str.match(r'\\w\\s', na=False) | (col[n] > 6)",
    "col[t].str.count(r'\\b\\w') == 2", "col[t].str.findall('[ab]').str.len() > 1",
    "col[t].str.replace('a+', r'<\\g<0>>', regex=True) == '<aaa>'",
    "col[t].str.replace('A', 'x', case=False, regex=True, n=1) == 'xaa'",
    "col[t].str.replace('.', '', regex=False) == 'aaa'", "col[t].str.split(r'\\s').str.len() == 2",
    "col[t].str.split('b', n=1).str.len() == 2", "col[t].str.split(r'\\d', expand=False).str.len() == 3",
    "col[t].str.extract(r'(\\w)(\\d)', expand=False) == 'b'", "col[t].str.extract('(?P<x>a+)', expand=False) == 'aaa'",
    "col[t].str.lower().str.match('hello', na=False)", "col[t].str.match('(?i)s k', na=False)",
])
@pytest.mark.filterwarnings("ignore:This pattern is interpreted")
def test_regex_filters_keep_the_rows_pandas_keeps(texts, text):
    query = S._convert_filter_to_query(text, KVREng.PANDAS)
    assert list(run_filter(texts, text).index) == list(texts.query(query, engine="python").index)


@pytest.mark.parametrize("text, method", [
    ("col[t].contains('(a|aa)+$')", "str.contains"),
    ("col[t].str.lower().str.match('(a|aa)+$', na=False)", "str.match"),
    ("col[t].str.count('(a|aa)+$') > 0", "str.count"),
    ("col[t].str.replace('(a|aa)+$', '', regex=True) == ''", "str.replace"),
    ("col[t].str.extract('((a|aa)+$)', expand=False) == 'a'", "str.extract"),
    ("col[t].str.extractall('((a|aa)+$)') == 'a'", "str.extractall"),
])
@pytest.mark.filterwarnings("ignore:This pattern is interpreted")
def test_runaway_regex_filters_stop_at_the_time_limit(text, method):
    df = pd.DataFrame({"t": ["a" * 200 + "!", "b"], "n": [1, 2]})
    with pytest.raises(TimeoutError) as err:
        run_filter(df, text)
    assert str(err.value) == (f"{method}: the regular expression ran for more than 5 seconds "
                              "of processor time and was stopped")


@pytest.mark.filterwarnings("ignore:This pattern is interpreted")
def test_nested_repeats_in_a_filter_end():
    df = pd.DataFrame({"t": ["a" * 200 + "!", "aaa"], "n": [1, 2]})
    assert list(run_filter(df, "col[t].contains('(a+)+$')")["n"]) == [2]


dd = pytest.importorskip("dask.dataframe")


@pytest.mark.filterwarnings("ignore:This pattern is interpreted")
def test_dask_regex_filter(texts):
    ddf = dd.from_pandas(texts, npartitions=3)
    for text in ["col[t].contains('a+') and col[n] > 0", "col[t].str.fullmatch('a+', na=False)"]:
        out = run_filter(ddf, text)
        assert isinstance(out, dd.DataFrame)
        pd.testing.assert_frame_equal(out.compute(), ddf.query(S._convert_filter_to_query(text, KVREng.DASK),
                                                               engine="python").compute())
    import dask
    with dask.config.set({"dataframe.convert-string": False}):  # texts as objects: the re engine's road
        slow = dd.from_pandas(pd.DataFrame({"t": ["a" * 200 + "!"]}), npartitions=1)
        with pytest.raises(TimeoutError, match="^str.contains: the regular expression"):
            run_filter(slow, "col[t].contains('(a|aa)+$')").compute()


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
