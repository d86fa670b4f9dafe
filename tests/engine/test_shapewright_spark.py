"""Steps on the pandas layer of a real local Spark session: change type,
filter and formulas (row-wise formulas run in Spark's Python workers, so the
row function travels pickled).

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
for column, type_text in [("s", "Boolean"), ("a", "String"), ("d", "Date Time")]:
    df = frame()
    r = S().run_step(df, Step(StepType.CHANGE_COLUMN_TYPE,
                              {StepParam.COLUMN_NAME: column, StepParam.COLUMN_TYPE: type_text}))
    out[type_text] = [r is df, plain(r.to_pandas()[column].tolist())]
session.stop()
print("RESULT " + json.dumps(out))
'''


@pytest.fixture(scope="module")
def spark_results():
    import os
    import subprocess
    import sys
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (os.path.join(root, "src"), env.get("PYTHONPATH")) if p)
    env["PYARROW_IGNORE_TIMEZONE"] = "1"
    proc = subprocess.run([sys.executable, "-c", CHILD], cwd=root, env=env, capture_output=True, text=True,
                          timeout=300)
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
