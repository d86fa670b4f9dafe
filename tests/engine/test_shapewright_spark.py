"""Steps on the pandas layer of a real local Spark session: change type,
filter and formulas (row-wise formulas run in Spark's Python workers, so the
row function travels pickled). One module, one session, tests in order."""
import os

import pandas as pd
import pytest

pyspark = pytest.importorskip("pyspark")

from kelvaracore.shapewright import ShapewrightC as S  # noqa: E402
from kelvaracore.steps import Step, StepParam, StepType  # noqa: E402

SRC = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "src"))


def stop_active():
    from pyspark import SparkContext
    if SparkContext._active_spark_context is not None:
        SparkContext._active_spark_context.stop()


@pytest.fixture(scope="module")
def ps():
    old = os.environ.get("PYTHONPATH")
    os.environ["PYTHONPATH"] = SRC + (os.pathsep + old if old else "")
    os.environ.setdefault("PYARROW_IGNORE_TIMEZONE", "1")
    stop_active()
    from pyspark.sql import SparkSession
    session = (SparkSession.builder.master("local[1]").appName("shapewright-tests")
               .config("spark.ui.enabled", "false")
               .config("spark.sql.shuffle.partitions", "1")
               .config("spark.sql.ansi.enabled", "false")
               .config("spark.executorEnv.PYTHONPATH", SRC)
               .getOrCreate())
    import pyspark.pandas as ps
    yield ps
    session.stop()
    stop_active()
    if old is None:
        os.environ.pop("PYTHONPATH", None)
    else:
        os.environ["PYTHONPATH"] = old


@pytest.fixture
def frame(ps):
    return ps.from_pandas(pd.DataFrame({"a": [1, -2, 3, 4], "s": ["x", "False", "0", None],
                                        "d": ["2024-01-05", "hello", "2024-02-01", None]}))


def formula(df, text, return_type=None):
    params = {StepParam.NEW_COLUMN_NAME: "y", StepParam.FORMULA_EXPRESSION: text}
    if return_type:
        params[StepParam.FORMULA_RETURN_TYPE] = return_type
    return S().run_step(df, Step(StepType.RUN_FORMULA, params))


def test_engine(frame):
    assert S.get_eng(frame) == "SPARK"


def test_vectorised_formula(frame):
    out = formula(frame, "ABS(col[a]) * 2 + 1", return_type="Integer")
    assert out is frame
    assert out.to_pandas()["y"].tolist() == [3, 5, 7, 9]


def test_rowwise_formula_runs_in_workers(frame):
    local = formula(frame.to_pandas(), "T(col[s])")["y"].tolist()
    out = formula(frame, "T(col[s])")
    assert out.to_pandas()["y"].tolist() == local and local[0] == "x"
    with pytest.raises(AttributeError, match="^Wrong engine SPARK$"):
        formula(frame, "T(col[s])", return_type="Text")


def test_filter(frame):
    out = S().run_step(frame, Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "col[a] > 1 and col[d] != 'hello'"}))
    assert out.to_pandas()["a"].tolist() == [3]


@pytest.mark.parametrize("column, type_text, expected", [
    ("s", "Boolean", [True, False, False, False]),
    ("a", "String", ["1", "-2", "3", "4"]),
    ("d", "Date Time", [pd.Timestamp("2024-01-05"), pd.NaT, pd.Timestamp("2024-02-01"), pd.NaT]),
])
def test_change_type(frame, column, type_text, expected):
    out = S().run_step(frame, Step(StepType.CHANGE_COLUMN_TYPE,
                                   {StepParam.COLUMN_NAME: column, StepParam.COLUMN_TYPE: type_text}))
    assert out is frame
    got = out.to_pandas()[column].tolist()
    assert [None if pd.isna(v) else v for v in got] == [None if pd.isna(v) else v for v in expected]
