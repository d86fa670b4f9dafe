"""Engine, connection, file and model kinds of the core definitions."""
from enum import Enum
from pathlib import Path

import pandas as pd
import pytest

from kelvaracore.baseglyphs import (Baseglyphs, KVRConn, KVRConnIcons, KVRConnNames, KVRCoreType, KVREng,
                                    KVRFileType, ModelAlgorithm, ModelType)


def frame_of(module, name="DataFrame"):
    """An instance of a class called `name` in a module called `module`, the
    way an engine library's dataframe class would look."""
    return type(name, (), {"__module__": module})()


# --- KVREng --------------------------------------------------------------------

def test_engine_members_are_text():
    assert [m.value for m in KVREng] == ["AUTO", "PANDAS", "DASK", "RAPIDS", "RAPIDS_DASK", "SPARK"]
    assert KVREng.PANDAS == "PANDAS" and hash(KVREng.PANDAS) == hash("PANDAS")
    assert str(KVREng.RAPIDS_DASK) == f"{KVREng.RAPIDS_DASK}" == "RAPIDS_DASK"
    assert type(str(KVREng.DASK)) is str


def test_get_eng_of_real_frames():
    assert KVREng.get_eng(pd.DataFrame({"a": [1]})) is KVREng.PANDAS
    import dask.dataframe as dd
    assert KVREng.get_eng(dd.from_pandas(pd.DataFrame({"a": [1, 2]}), npartitions=1)) is KVREng.DASK


@pytest.mark.parametrize("module, name, engine", [
    ("cudf.core.dataframe", "DataFrame", KVREng.RAPIDS),
    ("dask_cudf.core", "DataFrame", KVREng.RAPIDS_DASK),
    ("dask_cudf._expr.collection", "DataFrame", KVREng.RAPIDS_DASK),
    ("dask.dataframe.core", "DataFrame", KVREng.DASK),
    ("pyspark.sql.dataframe", "DataFrame", KVREng.SPARK),
    ("pyspark.pandas.frame", "DataFrame", KVREng.SPARK),
    ("pandasx", "MyDataFrame", KVREng.PANDAS),            # a plain text prefix, no module boundary
    ("pandas.DataFrameTools", "Frame", KVREng.PANDAS),     # "DataFrame" anywhere in the full name
    ("pandas.\udcff", "DataFrame", KVREng.PANDAS),         # names are compared as text, whatever they hold
])
def test_get_eng_by_class_name(module, name, engine):
    assert KVREng.get_eng(frame_of(module, name)) is engine


@pytest.mark.parametrize("obj, full_name", [
    (pd.Series([1]), "pandas.core.series.Series"),
    ({}, "dict"),
    (frame_of("polars", "DataFrame"), "polars.DataFrame"),
    (frame_of("cudf", "Dataframe"), "cudf.Dataframe"),     # case counts
    (frame_of("\udcff", "Frame"), "\udcff.Frame"),           # a name without a UTF-8 form is still reported
])
def test_get_eng_of_other_objects(obj, full_name):
    with pytest.raises(AttributeError) as e:
        KVREng.get_eng(obj)
    assert str(e.value) == (f"DataFrame type {full_name} unknown.\nPlease use Pandas, DASK, RAPIDS (cudf), "
                            "RAPIDS+DASK (dask_cudf) or Spark (Pandas compatible) DataFrames")


def test_full_class_name():
    assert KVREng.full_class_name(1) == "int"
    assert KVREng.full_class_name(pd.DataFrame()) == "pandas.core.frame.DataFrame"
    assert KVREng.full_class_name(type("X", (), {"__module__": None})()) == "X"


class Other(Enum):
    P = "pandas"


@pytest.mark.parametrize("value, member", [
    ("dask", KVREng.DASK), ("Pandas", KVREng.PANDAS), (KVREng.SPARK, KVREng.SPARK), (Other.P, KVREng.PANDAS),
])
def test_engine_from_value(value, member):
    assert KVREng.from_value(value) is member


@pytest.mark.parametrize("value, text", [(" dask", " dask"), (None, "None"), ("CUDF", "CUDF")])
def test_engine_from_value_rejects(value, text):
    with pytest.raises(ValueError) as e:
        KVREng.from_value(value)
    assert str(e.value) == f"{text} is not a valid <enum 'KVREng'>"


@pytest.mark.parametrize("name, kind", [
    ("  INT ", "Integer"), ("str", "Text"), ("float", "Decimal"), ("Bool", "Boolean"), ("Datetime", "DateTime"),
    ("date", "Any"), ("list", "Any"), ("\ud800", "Any"),   # text without a UTF-8 form is just not a type name
])
def test_python_to_kvr_type(name, kind):
    assert KVRCoreType.python_to_kvr_type(name) == kind


def test_python_to_kvr_type_needs_text():
    with pytest.raises(AttributeError):
        KVRCoreType.python_to_kvr_type(None)


# --- KVRConn -------------------------------------------------------------------

NOT_RELATIONAL = {"HOMESHELF", "WORKER_FILE", "S3", "IN_MEMORY"}
EXTENSION = {"ATHENA", "HIVE", "ELASTICSEARCH", "OPENSEARCH", "HANA", "TERADATA", "DB2", "DYNAMODB",
             "COCKROACHDB", "CLOUDERA"}


def test_connection_kinds_and_sets():
    assert len(KVRConn) == 24 and all(m.value == m.name for m in KVRConn)
    assert {m.value for m in KVRConn if not m.is_relational} == NOT_RELATIONAL
    assert {m.value for m in KVRConn if m.is_extension} == EXTENSION
    assert KVRConn.CUSTOM_DB.is_relational and not KVRConn.POSTGRESQL.is_extension
    assert KVRConn.COCKROACHDB.extension_name == "cockroachdb"
    assert KVRConn.HOMESHELF.extension_name == "homeshelf"
    assert f"{KVRConn.DB2}" == str(KVRConn.DB2) == "DB2"
    with pytest.raises(AttributeError):
        KVRConn.S3.is_relational = True


@pytest.mark.parametrize("value", ["postgresql", "PostgreSQL", KVRConn.POSTGRESQL])
def test_connection_from_value(value):
    assert KVRConn.from_value(value) is KVRConn.POSTGRESQL


def test_connection_from_value_rejects():
    with pytest.raises(ValueError, match=r"^postgres is not a valid <enum 'KVRConn'>$"):
        KVRConn.from_value("postgres")


def test_names_and_icons_cover_every_kind():
    assert [k for k, _ in KVRConnNames.name_list] and {k for k, _ in KVRConnNames.name_list} == set(KVRConn)
    assert {k for k, _ in KVRConnIcons.icon_path} == set(KVRConn)
    assert all(type(k) is KVRConn for k, _ in KVRConnNames.name_list + KVRConnIcons.icon_path)


@pytest.mark.parametrize("call, arg, result", [
    (KVRConnNames.get_name, KVRConn.MSSQL, "SQL Server"),
    (KVRConnNames.get_name, "MSSQL", "SQL Server"),
    (KVRConnNames.get_name, KVRConn.HIVE, "Hive (Hadoop)"),
    (KVRConnNames.get_name_with_str, "mssql", "SQL Server"),
    (KVRConnNames.get_name_with_str, "MsSqL", "SQL Server"),
    (KVRConnNames.get_name_with_str, "custom_db", "Other DB"),
    (KVRConnIcons.get_icon_path, KVRConn.IN_MEMORY, ":/rc/img/explorer_types/laptop.png"),
    (KVRConnIcons.get_icon_path, KVRConn.HOMESHELF, ":/rc/img/explorer_types/laptop.png"),
    (KVRConnIcons.get_icon_path, KVRConn.POSTGRESQL, ":/rc/img/explorer_types/postgresql.svg"),
])
def test_name_and_icon_lookups(call, arg, result):
    assert call(arg) == result


@pytest.mark.parametrize("call, arg, exc, text", [
    (KVRConnNames.get_name, "mssql", ValueError, "mssql is not a valid connection type"),
    (KVRConnNames.get_name_with_str, "SQL Server", ValueError, "SQL Server is not a valid connection type"),
    (KVRConnIcons.get_icon_path, "s3", ValueError, "s3 is not a valid connection type"),
    (KVRConnNames.get_name, None, AssertionError, ""),
    (KVRConnNames.get_name_with_str, "", AssertionError, ""),
    (KVRConnIcons.get_icon_path, None, AssertionError, ""),
    (KVRConnNames.get_name_with_str, 5, AttributeError, None),
])
def test_lookup_errors(call, arg, exc, text):
    with pytest.raises(exc) as e:
        call(arg)
    if text is not None:
        assert str(e.value) == text


def test_lookup_of_none_with_assertions_off(run_py_optimized):
    out = run_py_optimized("""
        from kelvaracore.baseglyphs import KVRConnNames
        try:
            KVRConnNames.get_name(None)
        except ValueError as e:
            print(e)
    """)
    assert out.stdout == "None is not a valid connection type\n", out.stderr


def test_lookups_read_the_class_table(monkeypatch):
    monkeypatch.setattr(KVRConnNames, "name_list", [(KVRConn.S3, "Buckets")])
    assert KVRConnNames.get_name(KVRConn.S3) == "Buckets"


# --- KVRFileType ---------------------------------------------------------------

@pytest.mark.parametrize("path, kind", [
    ("/no/such/dir/data.csv", KVRFileType.CSV),
    ("part-0001.part", KVRFileType.PART),
    ("s3://b/x.parquet", KVRFileType.PARQUET),
    ("data.csv.part", KVRFileType.PART),
    ("DATA.CSV", None), ("data.csv ", None), ("data.txt", None), ("", None),
])
def test_file_type_from_path(path, kind):
    assert KVRFileType.from_path(path) is kind


@pytest.mark.parametrize("path, exc", [(None, AttributeError), (Path("a.csv"), AttributeError),
                                       (b"a.csv", TypeError)])
def test_file_type_from_path_needs_text(path, exc):
    with pytest.raises(exc):
        KVRFileType.from_path(path)


def test_file_type_members():
    assert KVRFileType.PARQUET == "PARQUET" and KVRFileType("CSV") is KVRFileType.CSV
    assert [m.value for m in KVRFileType] == ["CSV", "PART", "PARQUET"]


# --- ModelType and ModelAlgorithm ----------------------------------------------

def test_model_type_text_and_equality():
    assert [m.value for m in ModelType] == ["CLASSIFICATION", "REGRESSION", "ANOMALY", "CLUSTERING",
                                            "TIME_SERIES"]
    assert str(ModelType.TIME_SERIES) == "TIME_SERIES"
    assert ModelType.REGRESSION == "REGRESSION" and "REGRESSION" == ModelType.REGRESSION
    assert ModelType.REGRESSION != "regression"
    assert ModelType.REGRESSION != ModelType.CLASSIFICATION
    assert not (ModelType.REGRESSION != ModelType.REGRESSION)
    with pytest.raises(TypeError):
        hash(ModelType.ANOMALY)
    assert ModelType("ANOMALY") is ModelType.ANOMALY and ModelType["CLUSTERING"] is ModelType.CLUSTERING


@pytest.mark.parametrize("text, member", [
    ("binary classification", ModelType.CLASSIFICATION),
    ("anomaly_detection", ModelType.ANOMALY),
    ("clustering", ModelType.CLUSTERING),
    ("timeseries", ModelType.TIME_SERIES),
    ("time regression", ModelType.REGRESSION),
    (ModelType.REGRESSION, ModelType.REGRESSION),
])
def test_model_type_from_text(text, member):
    assert ModelType.get_from_str(text) is member


def test_model_type_from_text_passes_errors_on():
    # An error raised while the text is searched reaches the caller as it is.
    class Boom:
        def __contains__(self, word):
            raise LookupError("search failed")

    class Text(str):
        def upper(self):
            return Boom()

    class Arg:
        def __str__(self):
            return Text("regression")

    with pytest.raises(LookupError, match="search failed"):
        ModelType.get_from_str(Arg())


@pytest.mark.parametrize("text, shown", [("forecasting", "FORECASTING"), (None, "NONE")])
def test_model_type_from_unknown_text(text, shown):
    with pytest.raises(NotImplementedError) as e:
        ModelType.get_from_str(text)
    assert str(e.value) == f"Unknown model type {shown}"


@pytest.mark.parametrize("short, kind, long", [
    ("LR", ModelType.REGRESSION, "Linear Regression"),
    ("lr", ModelType.CLASSIFICATION, "Logistic Regression"),
    ("lr", "REGRESSION", "Linear Regression"),
    ("knn", ModelType.ANOMALY, "K-Nearest Neighbors Detector"),
    ("rbfsvm", ModelType.CLASSIFICATION, "SVM - Radial Kernel"),
    ("dbscan", ModelType.CLUSTERING, "Density-Based Spt. Cls."),
    ("lightgbm_cds_dt", ModelType.TIME_SERIES, "Light Gradient Boosting w/ Cond. Deseasonalize & Detrending"),
])
def test_find_algorithm(short, kind, long):
    a = ModelAlgorithm.find(short, kind)
    assert (type(a), a.short_name, a.long_name) == (ModelAlgorithm, short.lower(), long)
    assert ModelAlgorithm.find(short, kind) is not a


@pytest.mark.parametrize("short, kind", [(" lr", ModelType.REGRESSION), ("lr", ModelType.CLUSTERING)])
def test_find_unknown_algorithm(short, kind):
    assert ModelAlgorithm.find(short, kind) is None


@pytest.mark.parametrize("kind", [None, "regression", 3])
def test_find_with_unknown_model_type(kind):
    with pytest.raises(TypeError) as e:
        ModelAlgorithm.find("lr", kind)
    assert str(e.value) == f"model_type: {kind} not found"


@pytest.mark.parametrize("name, count", [
    ("MODEL_REGRESSION_ALGO_LIST", 25), ("MODEL_CLASSIFICATION_ALGO_LIST", 18),
    ("MODEL_ANOMALY_DETECTION_ALGO_LIST", 12), ("MODEL_CLUSTERING_ALGO_LIST", 9),
    ("MODEL_TIME_SERIES_ALGO_LIST", 31),
])
def test_algorithm_lists_are_well_formed(name, count):
    entries = getattr(Baseglyphs, name)
    assert len(entries) == count
    shorts = [e.split(" - ", 1)[0] for e in entries]
    assert len(set(shorts)) == count
    assert all(s == s.lower() and "-" not in s and " " not in s for s in shorts)
