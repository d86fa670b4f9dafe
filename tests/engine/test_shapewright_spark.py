"""Steps on the pandas layer of a real local Spark session: change type,
filter and formulas (row-wise formulas run in Spark's Python workers, so the
row function travels pickled); join, one-hot, sort, group by, time sample and
custom code.

The session runs in a child interpreter: a Spark JVM outlives its sessions
and keeps the settings it was started with, so a session made here would
change what later Spark tests of this process see."""
import json

import pytest

pytest.importorskip("pyspark")

CHILD = r'''
import json, os, sys
import pandas as pd
from pyspark.sql import SparkSession
src = os.path.abspath("src")
session = (SparkSession.builder.master("local[1]").appName("shapewright-tests")
           .config("spark.ui.enabled", "false").config("spark.sql.shuffle.partitions", "1")
           .config("spark.sql.ansi.enabled", "false").config("spark.executorEnv.PYTHONPATH", src)
           .getOrCreate())
import pyspark.pandas as ps
from kelvaracore.shapewright import ShapewrightC as S
from kelvaracore.steps import Step, StepParam, StepType

def frame():
    return ps.from_pandas(pd.DataFrame({"a": [1, -2, 3, 4], "s": ["x", "False", "0", None],
                                        "d": ["2024-01-05", "hello", "2024-02-01", None]}))

def formula(df, text, return_type=None):
    params = {StepParam.NEW_COLUMN_NAME: "y", StepParam.FORMULA_EXPRESSION: text}
    if return_type:
        params[StepParam.FORMULA_RETURN_TYPE] = return_type
    return S().run_step(df, Step(StepType.RUN_FORMULA, params))

def plain(values):
    return [None if pd.isna(v) else (v.isoformat() if isinstance(v, pd.Timestamp) else v) for v in values]

out = {}
df = frame()
out["engine"] = str(S.get_eng(df))
r = formula(df, "ABS(col[a]) * 2 + 1", return_type="Integer")
out["vectorised_same_frame"] = r is df
out["vectorised"] = plain(r.to_pandas()["y"].tolist())
out["rowwise"] = plain(formula(frame(), "T(col[s])").to_pandas()["y"].tolist())
out["rowwise_local"] = plain(formula(frame().to_pandas(), "T(col[s])")["y"].tolist())
try:
    formula(frame(), "T(col[s])", return_type="Text")
    out["wrong_engine"] = None
except AttributeError as e:
    out["wrong_engine"] = str(e)
f = S().run_step(frame(), Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "col[a] > 1 and col[d] != 'hello'"}))
out["filter"] = plain(f.to_pandas()["a"].tolist())
texts = ps.from_pandas(pd.DataFrame({"s": ["", "x", "FALSE"]}))
out["Boolean_texts"] = S().run_step(texts, Step(StepType.CHANGE_COLUMN_TYPE, {
    StepParam.COLUMN_NAME: "s", StepParam.COLUMN_TYPE: "Boolean"})).to_pandas()["s"].tolist()
for column, type_text in [("s", "Boolean"), ("a", "String"), ("d", "Date Time")]:
    df = frame()
    r = S().run_step(df, Step(StepType.CHANGE_COLUMN_TYPE,
                              {StepParam.COLUMN_NAME: column, StepParam.COLUMN_TYPE: type_text}))
    out[type_text] = [r is df, plain(r.to_pandas()[column].tolist())]

import base64, contextlib, io
from kelvaracore.api_base import InMemoryConnConf
left = ps.from_pandas(pd.DataFrame({"k": [1, 2, 3], "v": ["a", "b", "c"]}))
right = ps.from_pandas(pd.DataFrame({"k": [2, 3, 4], "v": ["B", "C", "D"]}))
j = S().run_step(left, Step(StepType.JOIN, {
    StepParam.CONN_CONF: InMemoryConnConf(df=right), StepParam.LEFT_KEY_COLUMN_NAME: "k",
    StepParam.RIGHT_KEY_COLUMN_NAME: "k", StepParam.JOIN_TECHNIQUE: "Inner",
    StepParam.JOIN_SUFFIX_FOR_OVERLAP: "_r", StepParam.JOIN_SUMMARY_COLUMN: True}))
jp = j.to_pandas().sort_values("k")
out["join"] = [list(jp.columns), jp["v_r"].tolist()]
cats = ps.from_pandas(pd.DataFrame({"f": ["pear", "apple", "pear"]}))
h = S().run_step(cats, Step(StepType.ONE_HOT, {StepParam.COLUMN_NAME: "f", StepParam.COLUMN_PREFIX: "P"}))
hp = h.to_pandas().sort_index()
out["one_hot"] = [list(hp.columns), hp["P_pear"].astype(int).tolist(), ps.get_option("compute.ops_on_diff_frames")]
sales = ps.from_pandas(pd.DataFrame({"region": ["n", "s", "n"], "sales": [1.0, 2.0, 3.0], "qty": [1, 5, 3]}))
srt = S().run_step(sales, Step(StepType.SORT, {StepParam.COLUMN_LIST: ["sales"], StepParam.ASCENDING_LIST: [False]}))
out["sort"] = srt.to_pandas()["sales"].tolist()
gb = S().run_step(sales, Step(StepType.GROUP_BY, {StepParam.COLUMN_LIST: ["region"],
                  StepParam.GROUP_BY_AGG_DICT: {"sales": ["sum", "mean"], "qty": ["max"]}})).to_pandas()
out["group_by"] = [list(gb.columns), gb.sort_values("region").values.tolist()]
daily = ps.from_pandas(pd.DataFrame({"day": pd.date_range("2024-01-01", periods=10, freq="D"),
                                     "v": list(range(10)), "o": ["x"] * 10}))
ts = S().run_step(daily, Step(StepType.TIME_SAMPLE, {StepParam.TIME_SAMPLE_DATE_COL: "day",
                  StepParam.TIME_SAMPLE_SUMMARY_COL: "v", StepParam.TIME_SAMPLE_AGG_METHOD: "sum",
                  StepParam.TIME_SAMPLE_FREQUENCY: "3D"})).to_pandas().sort_values("day")
out["time_sample"] = [list(ts.columns), [str(d.date()) for d in ts["day"]], ts["v"].tolist()]
def code(text):
    return Step(StepType.RUN_CODE, {StepParam.CODE_BLOCK: base64.b64encode(text.encode()).decode()})
err = io.StringIO()
with contextlib.redirect_stderr(err):
    sp = S().run_step(sales, code("def op(df):\n    return df.to_spark()\n"))
out["code_spark"] = [type(sp).__name__, sp.count(), [l for l in err.getvalue().splitlines() if l.startswith("Could not reset index. ")]]
kdf = S().run_step(sales, code("def op(df):\n    return df[df.sales > 1]\n"))
out["code_pandas_layer"] = [S.get_eng(kdf).value, kdf.to_pandas()["sales"].tolist()]
session.stop()
print("RESULT " + json.dumps(out))
'''


@pytest.fixture(scope="module")
def spark_results(spark_python):
    import os
    import subprocess
    import sys
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (os.path.join(root, "src"), env.get("PYTHONPATH")) if p)
    env["PYARROW_IGNORE_TIMEZONE"] = "1"
    # No time-out of its own: a busy machine stretches the Spark session's
    # start and work without end, and pytest's time-out is the bound (the
    # child is killed when it ends the test).
    proc = subprocess.run([sys.executable, "-c", CHILD], cwd=root, env=env, capture_output=True, text=True)
    lines = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
    assert lines, proc.stderr[-4000:]
    return json.loads(lines[-1][len("RESULT "):])


def test_engine_and_vectorised_formula(spark_results):
    assert spark_results["engine"] == "SPARK"
    assert spark_results["vectorised_same_frame"] is True
    assert spark_results["vectorised"] == [3, 5, 7, 9]


def test_rowwise_formula_runs_in_workers(spark_results):
    assert spark_results["rowwise"] == spark_results["rowwise_local"]
    assert spark_results["rowwise"][0] == "x"
    assert spark_results["wrong_engine"] == "Wrong engine SPARK"


def test_filter(spark_results):
    assert spark_results["filter"] == [3]


@pytest.mark.parametrize("type_text, expected", [
    ("Boolean", [True, False, False, False]),
    ("String", ["1", "-2", "3", "4"]),
    ("Date Time", ["2024-01-05T00:00:00", None, "2024-02-01T00:00:00", None]),
])
def test_change_type(spark_results, type_text, expected):
    same, values = spark_results[type_text]
    assert same is True and values == expected


def test_boolean_change_reads_the_empty_text_as_false(spark_results):
    assert spark_results["Boolean_texts"] == [False, True, False]


def test_join_has_no_summary_column(spark_results):
    columns, right_values = spark_results["join"]
    assert columns == ["k", "v", "v_r"]
    assert right_values == ["B", "C"]


def test_one_hot_sets_the_option(spark_results):
    columns, pear, option = spark_results["one_hot"]
    assert columns == ["f", "P_apple", "P_pear"] and pear == [1, 0, 1] and option is True


def test_sort_group_by_and_time_sample(spark_results):
    assert spark_results["sort"] == [3.0, 2.0, 1.0]
    columns, rows = spark_results["group_by"]
    assert columns == ["region", "sales_sum", "sales_mean", "qty_max"]
    assert rows == [["n", 4.0, 2.0, 3], ["s", 2.0, 2.0, 5]]
    columns, days, values = spark_results["time_sample"]
    assert columns == ["day", "v"]
    assert days == ["2024-01-01", "2024-01-04", "2024-01-07", "2024-01-10"] and values == [3, 12, 21, 9]


def test_custom_code_results(spark_results):
    name, rows, notes = spark_results["code_spark"]
    assert name == "DataFrame" and rows == 3
    assert len(notes) == 1 and "index" in notes[0][len("Could not reset index. "):]
    assert spark_results["code_pandas_layer"] == ["SPARK", [2.0, 3.0]]
