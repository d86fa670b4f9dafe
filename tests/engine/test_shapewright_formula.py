"""The formula step and instant evaluation on pandas and Dask frames (RAPIDS
frames by their engine texts only), and the native row loop, checked against
the frame's own row-wise apply."""
import datetime
import types

import numpy as np
import pandas as pd
import pytest

from kelvaracore.shapewright import ShapewrightC as S
from kelvaracore.shapewright2 import ShapewrightC2
from kelvaracore.steps import Step, StepParam, StepType


def formula_step(formula, new="y", return_type=None):
    params = {StepParam.NEW_COLUMN_NAME: new, StepParam.FORMULA_EXPRESSION: formula}
    if return_type is not None:
        params[StepParam.FORMULA_RETURN_TYPE] = return_type
    return Step(StepType.RUN_FORMULA, params)


def run(df, formula, **kw):
    return S().run_step(df, formula_step(formula, **kw))


@pytest.fixture
def xs():
    return pd.DataFrame({"x": [1, 5, 2, 7]})


def test_filter_then_formula_aligns_by_position(xs):
    e = S()
    df = e.run_step(xs, Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "col[x] > 1"})).copy()
    out = e.run_step(df, formula_step('LEN("abc") + col[x]'))
    assert out is df
    assert out["y"].tolist() == [8, 5, 10]
    assert list(out.index) == [1, 2, 3]


@pytest.mark.parametrize("formula, expected", [
    ('IFNA(col[v], "none")', ["none", 2.0, "none"]),
    ("DAYS(col[d], DATE(2024, 1, 1))", [0, 31, 60]),
    ("EDATE_M(col[d], 1)", [pd.Timestamp("2024-02-01"), pd.Timestamp("2024-03-01"), pd.Timestamp("2024-04-01")]),
])
def test_broadcast_literals_meet_the_rows_inside_one_call(formula, expected):
    df = pd.DataFrame({"v": [np.nan, 2.0, np.nan],
                       "d": pd.to_datetime(["2024-01-01", "2024-02-01", "2024-03-01"])},
                      index=[10, 20, 30])
    plain = df.reset_index(drop=True)
    out = run(df, formula)["y"]
    assert list(out.index) == [10, 20, 30]
    assert out.tolist() == run(plain, formula)["y"].tolist()
    assert [v if not isinstance(v, pd.Timestamp) else v.normalize() for v in out.tolist()] == expected


def test_vectorised_step_sets_and_overwrites_in_place(xs):
    out = run(xs, "IF(col[x] > 2, ABS(col[x] * -1), 0)", new="x")
    assert out is xs and list(out.columns) == ["x"]
    assert out["x"].tolist() == [0, 5, 0, 7]
    assert run(xs, "3", new="c")["c"].tolist() == [3, 3, 3, 3]


def test_rowwise_step_and_return_type_has_no_effect_on_pandas(xs):
    a = run(xs.copy(), "T(col[x]) + LEFT('ab', 1)")
    b = run(xs.copy(), "T(col[x]) + LEFT('ab', 1)", return_type="Integer")
    assert a["y"].tolist() == b["y"].tolist() == ["a"] * 4


def test_failed_formula_leaves_the_frame(xs):
    before = xs.copy()
    for formula, error in [("ABS(col[nope])", KeyError), ("T(col[nope])", KeyError), ("abs(1)", NameError),
                           ("ABS(", SyntaxError)]:
        with pytest.raises(error):
            run(xs, formula)
    pd.testing.assert_frame_equal(xs, before)


def test_instant_eval(xs):
    df = xs.iloc[1:]
    assert S.instant_eval("ABS(-3)", df, -1) == 3
    assert S.instant_eval('LEN("abc") + col[x]', df, 0) == 8
    assert S.instant_eval('LEN("abc") + col[x]', df, 2) == 10
    assert S.instant_eval("T(col[x]) + 'b'", df, 1) == "b"
    assert "__KVR_FORMULA_RESULT__" not in df.columns
    with pytest.raises(NameError):
        S.instant_eval("ABS(col[x])", df, -1)
    with pytest.raises(IndexError):
        S.instant_eval("ABS(col[x])", df, 3)


# --- The native row loop against the frame's apply ------------------------------

def mixed_frames():
    n = 5
    yield "floats", pd.DataFrame({"a": [1.5, np.nan, -2.0, 0.0, 3.25], "b": [1.0, 2, 3, 4, 5]})
    yield "ints", pd.DataFrame({"a": [1, -2, 3, 4, 5], "b": np.arange(n, dtype="int32")})
    yield "ints and floats", pd.DataFrame({"a": [1, -2, 3, 4, 5], "b": [0.5, np.nan, 1, 2, 3]})
    yield "bools", pd.DataFrame({"a": [True, False, True, True, False], "b": [False] * n})
    yield "objects", pd.DataFrame({"a": [1, None, "x", 2.5, -3], "b": ["p", "q", None, "s", "t"]})
    yield "mixed with dates", pd.DataFrame({
        "a": [1, -2, 3, 4, 5], "b": ["p", None, "r", "s", "t"],
        "d": pd.to_datetime(["2024-01-01", None, "2024-03-01", "2024-04-01", "2024-05-01"])})
    yield "dates only", pd.DataFrame({"a": pd.to_datetime(["2024-01-01", None, "2024-03-01", None, "2020-01-01"]),
                                      "b": pd.to_datetime(["2024-01-01"] * n)})
    yield "nullable ints", pd.DataFrame({"a": pd.array([1, None, 3, 4, 5], dtype="Int64"),
                                         "b": pd.array([1, 2, 3, None, 5], dtype="Int64")})
    yield "nullable and plain", pd.DataFrame({"a": pd.array([1, None, 3, 4, 5], dtype="Int64"), "b": [1.0] * n})
    yield "labelled", pd.DataFrame({"a": [3, 1, 2, 5, 4], "b": [1.0] * n}, index=list("vwxyz"))
    yield "empty", pd.DataFrame({"a": pd.Series([], dtype="float64"), "b": pd.Series([], dtype="object")})
    yield "no columns", pd.DataFrame(index=range(3)).assign(a=1).drop(columns="a")


ROW_FORMULAS = [
    "TYPE(col[a])",
    "T(col[a])",
    "ISTEXT(col[b])",
    "IF(col[a] == col[a], MEDIAN(1, 2), -1)",
    "N(col[a])",
    "ISERROR(col[a])",
    "TYPE(col[a]) + TYPE(col[b])",
    "N(col[a]) * 10000000000000000000",
    "IF(ISTEXT(col[b]), 1, 2.5)",
    "IF(N(col[a]) > 0, N(col[a]), MEDIAN(N(col[a]), 1))",
]


def apply_reference(df, formula):
    expr = S._convert_to_pandas_function("PANDAS", -1, formula, False)
    code = S._get_lambda_compiled(expr)
    return df.apply(lambda row: eval(code, {"__builtins__": {}},
                                     {"ShapewrightC2": ShapewrightC2, "_kvr_row": row}), axis=1)


def outcome(fn):
    try:
        return "ok", fn()
    except Exception as e:  # the first error, compared by kind and text
        return "error", (type(e), str(e))


@pytest.mark.parametrize("name, df", list(mixed_frames()), ids=[n for n, _ in mixed_frames()])
@pytest.mark.parametrize("formula", ROW_FORMULAS)
def test_row_loop_matches_apply(name, df, formula):
    assert not S._all_f_has_fast(formula)
    def reference():
        frame = df.copy()
        frame["y"] = apply_reference(frame, formula)
        return frame["y"]

    kind, expected = outcome(reference)
    got_kind, got = outcome(lambda: run(df.copy(), formula)["y"])
    assert got_kind == kind
    if kind == "error":
        assert got == expected
        return
    pd.testing.assert_series_equal(got, expected, check_names=False)
    assert [type(v) for v in got] == [type(v) for v in expected]


def test_row_loop_sees_apply_values():
    df = pd.DataFrame({"a": [1, 2], "f": [0.5, 1.5], "d": pd.to_datetime(["2024-01-01", "2024-01-02"])})
    assert run(df, "TYPE(col[a]) + TYPE(col[d])")["y"].tolist() == [
        apply_reference(df, "TYPE(col[a]) + TYPE(col[d])")[0]] * 2
    nums = pd.DataFrame({"a": [1, 2], "f": [0.5, 1.5]})
    assert run(nums, "TYPE(col[a])")["y"].tolist() == ["float64", "float64"]


def test_row_loop_reports_the_first_error_and_missing_columns():
    df = pd.DataFrame({"a": ["x", 1, "y"]})
    with pytest.raises(KeyError) as err:
        run(df, "T(col[b])")
    assert str(err.value) == "'b'"
    assert "y" not in df.columns


def test_row_loop_calls_the_library_as_it_is_at_the_step(monkeypatch):
    df = pd.DataFrame({"a": ["x", "y"]})
    monkeypatch.setattr(ShapewrightC2, "kvr_t", staticmethod(lambda v: v * 2), raising=True)
    assert run(df, "T(col[a])")["y"].tolist() == ["xx", "yy"]


def test_row_function_pickles():
    import pickle
    f = S._FormulaRow("ShapewrightC2.kvr_t(_kvr_row['a'])")
    g = pickle.loads(pickle.dumps(f))
    assert g({"a": "x"}) == "x" and g.expression == f.expression
    with pytest.raises(RuntimeError):
        S._FormulaRow("_kvr_row.to_csv('x')")


# --- Dask ---------------------------------------------------------------------

dd = pytest.importorskip("dask.dataframe")


@pytest.fixture
def ddf():
    return dd.from_pandas(pd.DataFrame({"a": [1, -2, 3, 4], "s": ["x", "y", "z", "w"]}), npartitions=2)


def test_dask_vectorised_formula_uses_the_row_count(ddf):
    out = run(ddf, 'ABS(col[a]) + LEN("ab")')
    assert out is ddf
    assert out.compute()["y"].tolist() == [3, 4, 5, 6]


@pytest.mark.parametrize("return_type, dtype", [
    (None, "object"), ("Text", "object"), ("Integer", "int64"), ("Decimal", "float64"), ("Boolean", "bool"),
])
def test_dask_rowwise_formula_gives_meta(ddf, monkeypatch, return_type, dtype):
    formula = {"Integer": "N(col[a])", "Decimal": "N(col[a]) * 1.5", "Boolean": "ISTEXT(col[s])"}.get(
        return_type, "T(col[s])")
    out = run(ddf, formula, return_type=return_type)
    assert str(out.dtypes["y"]) in (dtype, "string")
    assert out.compute()["y"].tolist() == run(ddf.compute(), formula)["y"].tolist()


@pytest.mark.parametrize("return_type", ["Date Time", "DateTime"])
def test_dask_rowwise_date_time_result(return_type):
    # pandas builds no column of days: the result type is in nanoseconds
    ddf = dd.from_pandas(pd.DataFrame({"s": ["2024-01-05 00:00:00"]}), npartitions=1)
    out = run(ddf, "DATEVALUE(col[s])", return_type=return_type)
    assert str(out.dtypes["y"]) == "datetime64[ns]"
    assert out.compute()["y"].tolist() == [45296]


def test_dask_rowwise_partitions_equal_the_frames_apply():
    # each partition runs the native row loop; its results are those of the
    # Dask frame's own row-wise apply, partition by partition
    pdf = pd.DataFrame({"a": [1.5, -2.0, 3.0, 0.0, 7.25, -1.0, 2.0],
                        "b": [1, 2, 3, 4, 5, 6, 7], "s": ["x", None, "z", "", "w", "v", "u"]},
                       index=[10, 11, 12, 13, 14, 15, 16])
    ddf = dd.from_pandas(pdf, npartitions=3)
    empty = ddf[ddf["b"] > 100]
    for frame in (ddf, empty, ddf[["a", "b"]]):
        for formula in ["IF(col[a] > 0, N(col[b]), MEDIAN(col[a], 1))", "T(col[s])" if "s" in frame.columns else "N(col[a])"]:
            expr = S._convert_to_pandas_function("DASK", -1, formula, False)
            want = frame.apply(S._FormulaRow(expr), axis=1, meta=("y", "object")).compute()
            got = run(frame.copy(), formula).compute()["y"]
            pd.testing.assert_series_equal(got, want, check_names=False)
    part = S._FormulaPartition(S._convert_to_pandas_function("DASK", -1, "N(col[b]) * 2", False))
    import pickle
    assert pickle.loads(pickle.dumps(part))(pdf).tolist() == [2, 4, 6, 8, 10, 12, 14]


def test_dask_meta_texts(monkeypatch):
    seen = []

    class Frame:
        __module__ = "dask.dataframe.core"
        shape = (4, 1)

        def map_partitions(self, fn, meta, enforce_metadata):
            assert isinstance(fn, S._FormulaPartition) and enforce_metadata is False
            seen.append(meta)
            return "rows"

        def __setitem__(self, key, value):
            pass

    Frame.__name__ = Frame.__qualname__ = "DataFrame"
    for rt, text in [("Date Time", "datetime64[ns]"), ("DateTime", "datetime64[ns]"), ("Double", "f8"),
                     ("String", "object"), ("None", "object"), ("Odd", "Odd")]:
        run(Frame(), "T(col[a])", return_type=rt)
        assert seen[-1] == ("y", text)


# --- RAPIDS frames: engine texts and roads -----------------------------------------

def fake_frame(module):
    calls = []

    class DataFrame:
        shape = (2, 1)

        def __init__(self):
            self.cols = {}

        def apply(self, fn, axis, **kw):
            calls.append(("apply", kw))
            return [fn({"a": 1}), fn({"a": 2})]

        def __getitem__(self, key):
            return pd.Series([1, 2])

        def __setitem__(self, key, value):
            self.cols[key] = value

    DataFrame.__module__ = module
    return DataFrame(), calls


@pytest.mark.parametrize("module, text", [("cudf.core.dataframe", "RAPIDS"), ("dask_cudf.core", "RAPIDS_DASK")])
def test_rapids_frames(module, text):
    df, calls = fake_frame(module)
    run(df, "ABS(col[a])")
    assert S._convert_to_pandas_function(S.get_eng(df), 2, "ABS(1)", True) == (
        f"ShapewrightC2.kvr_abs_fast('{text}', 2,1)")
    run(df, "T(col[a]) + 'x'")
    assert df.cols["y"] == ["x", "x"] and calls[-1][0] == "apply"
    if text == "RAPIDS":
        with pytest.raises(AttributeError, match="^Wrong engine RAPIDS$"):
            run(df, "T('x')", return_type="Text")
    else:
        run(df, "T('x')", return_type="Text")
        assert calls[-1][1] == {"meta": ("y", "object")}


def test_row_loop_runs_without_apply(monkeypatch):
    df = pd.DataFrame({"a": [1, None, "x"], "b": [1.5, 2.0, np.nan], "d": pd.to_datetime(["2024-01-01", None, None])})
    expected = apply_reference(df, "TYPE(col[a]) + TYPE(col[d])")

    def no_apply(*a, **k):
        raise AssertionError("apply called")

    monkeypatch.setattr(pd.DataFrame, "apply", no_apply)
    assert run(df, "TYPE(col[a]) + TYPE(col[d])")["y"].tolist() == expected.tolist()
