"""Dataframe dtype helpers, the engine type union and what importing motorkit needs."""
import typing
from collections import OrderedDict

import pandas as pd
import pytest

from kelvaracore.motorkit import AllEngineTypes, DataFrameUtil, SparkError


@pytest.mark.parametrize(
    "dtypes, rest, dates",
    [
        (
            {"a": "int64", "d": "datetime64[ns]", "s": "object", "t": "datetime64[ns, UTC]"},
            {"a": "int64", "s": "object"},
            ["d", "t"],
        ),
        ({"a": "int64", "f": "float64"}, {"a": "int64", "f": "float64"}, None),
        ({}, {}, None),
        # only the exact lower-case prefix counts as a date
        ({"td": "timedelta64[ns]", "D": "Datetime64", "d": "datetime"}, {"td": "timedelta64[ns]", "D": "Datetime64"}, ["d"]),
        # any text is compared as text, also one without a UTF-8 form
        ({"x": "obj\udc80", "é": "datetime64[ns, Europe/Zürich]"}, {"x": "obj\udc80"}, ["é"]),
    ],
)
@pytest.mark.parametrize("mapping", [dict, OrderedDict])
def test_split_dates(dtypes, rest, dates, mapping):
    dtypes = mapping(dtypes)
    before = dict(dtypes)
    got_rest, got_dates = DataFrameUtil.split_dates(dtypes)
    assert got_rest == rest and got_dates == dates
    assert list(got_rest) == list(rest)  # column order kept
    assert dtypes == before and got_rest is not dtypes


@pytest.mark.parametrize("bad", [None, {"a": pd.Series([1]).dtype}])
def test_split_dates_rejects_non_text(bad):
    with pytest.raises(AttributeError):
        DataFrameUtil.split_dates(bad)


def test_dtype_dict_of_frame_feeds_split_dates():
    df = pd.DataFrame({"n": [1, 2], "s": ["x", "y"], "when": pd.to_datetime(["2024-01-01", "2024-02-01"])})
    dtypes = DataFrameUtil.get_df_dtype_dict(df=df)
    assert dtypes == {"n": "int64", "s": "object", "when": "datetime64[ns]"}
    assert list(dtypes) == ["n", "s", "when"]
    assert DataFrameUtil.split_dates(dtypes) == ({"n": "int64", "s": "object"}, ["when"])
    assert DataFrameUtil.get_df_dtype_dict(pd.DataFrame()) == {}
    with pytest.raises(AttributeError):
        DataFrameUtil.get_df_dtype_dict([1, 2])


def test_engine_types_and_spark_error():
    args = typing.get_args(AllEngineTypes)
    assert args[0] is pd.DataFrame
    assert [a.__forward_arg__ for a in args[1:]] == [
        "SparkPandasDataFrame", "DaskDataFrame", "RapidsDataFrame", "RapidsDaskDataFrame"]
    assert SparkError.__bases__ == (RuntimeError,) and SparkError.__doc__ is None


def test_import_needs_no_engine_package(run_py):
    r = run_py("""
        import sys
        import kelvaracore.motorkit as mk
        heavy = [m for m in ("pyspark", "dask", "distributed", "dask_cuda", "cudf") if m in sys.modules]
        print(heavy, len(mk.AllEngineTypes.__args__))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[-2] == "[] 5"


def test_missing_package_module_fails_the_import(run_py):
    r = run_py("""
        import sys
        sys.modules["kelvaracore.chronwarden"] = None
        try:
            import kelvaracore.motorkit
        except ImportError as e:
            print(type(e).__name__, e.name)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-1] == "ModuleNotFoundError kelvaracore.chronwarden"
