"""Save and join steps: local CSV files (replaced whole), in-memory
connections, the refusal of worker connections, join kinds and suffixes."""
import os

import pandas as pd
import pytest

from kelvaracore.api_base import HomeshelfConnConf, InMemoryConnConf, S3ConnConf
from kelvaracore.shapewright import ShapewrightC
from kelvaracore.steps import Step, StepParam, StepType


def save_step(conf):
    return Step(StepType.SAVE, {StepParam.CONN_CONF: conf})


def join_step(right, technique="left", summary=False, suffix="_r", left="k", right_key="k"):
    return Step(StepType.JOIN, {StepParam.CONN_CONF: InMemoryConnConf(df=right) if right is not None else right,
                                StepParam.LEFT_KEY_COLUMN_NAME: left, StepParam.RIGHT_KEY_COLUMN_NAME: right_key,
                                StepParam.JOIN_TECHNIQUE: technique, StepParam.JOIN_SUFFIX_FOR_OVERLAP: suffix,
                                StepParam.JOIN_SUMMARY_COLUMN: summary})


@pytest.fixture
def left():
    return pd.DataFrame({"k": [1, 2, 3], "v": ["a", "b", "c"]})


@pytest.fixture
def right():
    return pd.DataFrame({"k": [2, 3, 4], "v": ["B", "C", "D"], "w": [20, 30, 40]})


# --- Save ----------------------------------------------------------------------

def test_save_to_memory_keeps_a_copy(left):
    conf = InMemoryConnConf()
    out = ShapewrightC().run_step(left, save_step(conf))
    assert out is left
    assert conf.df is not left and conf.df.equals(left)
    left.loc[0, "v"] = "changed"
    assert conf.df.loc[0, "v"] == "a"


def test_save_creates_and_replaces_a_csv_file(left, tmp_path):
    folder = tmp_path / "data"
    folder.mkdir()
    path = folder / "out.csv"
    ShapewrightC().run_step(left, save_step(HomeshelfConnConf(file_path=str(path))))
    assert path.read_text(encoding="utf-8") == "k,v\n1,a\n2,b\n3,c\n"
    ShapewrightC().run_step(left.head(1).assign(v="é"), save_step(HomeshelfConnConf(file_path=str(path))))
    assert path.read_text(encoding="utf-8") == "k,v\n1,é\n"
    assert [p.name for p in folder.iterdir()] == ["out.csv"]


def test_save_to_a_path_in_the_home_folder(left, home):
    ShapewrightC().run_step(left, save_step(HomeshelfConnConf(file_path="~/out.csv")))
    assert (home / "out.csv").read_text(encoding="utf-8") == "k,v\n1,a\n2,b\n3,c\n"


def test_failed_write_keeps_the_old_file(left, tmp_path, monkeypatch):
    folder = tmp_path / "data"
    folder.mkdir()
    path = folder / "out.csv"
    path.write_text("old,content\n")

    def half_write(self, target, **kwargs):
        with open(target, "w") as f:
            f.write("half")
        raise OSError("disk full")

    monkeypatch.setattr(pd.DataFrame, "to_csv", half_write)
    with pytest.raises(OSError, match="disk full"):
        ShapewrightC._step_save(left, save_step(HomeshelfConnConf(file_path=str(path))))
    assert path.read_text() == "old,content\n"
    assert [p.name for p in folder.iterdir()] == ["out.csv"]


def test_save_into_a_missing_folder_fails(left, tmp_path):
    with pytest.raises(FileNotFoundError):
        ShapewrightC._step_save(left, save_step(HomeshelfConnConf(file_path=str(tmp_path / "no" / "x.csv"))))


def test_save_without_file_path_is_an_assertion(left):
    with pytest.raises(AssertionError):
        ShapewrightC._step_save(left, save_step(HomeshelfConnConf(file_path="")))


def test_save_to_other_connections_needs_a_worker(left):
    with pytest.raises(SystemError, match="^Saving to S3 can only happen on Worker$"):
        ShapewrightC._step_save(left, save_step(S3ConnConf(aws_access_key_id="id")))


def test_dask_save_writes_as_dask_does(left, tmp_path):
    dd = pytest.importorskip("dask.dataframe")
    path = tmp_path / "parts-*.csv"
    ShapewrightC._step_save(dd.from_pandas(left, npartitions=2), save_step(HomeshelfConnConf(file_path=str(path))))
    back = pd.concat(pd.read_csv(tmp_path / p) for p in sorted(os.listdir(tmp_path)) if p.startswith("parts-"))
    assert back.reset_index(drop=True).equals(left)


# --- Join -------------------------------------------------------------------------

@pytest.mark.parametrize("technique, keys", [
    ("Left", [1, 2, 3]), ("inner", [2, 3]), ("OUTER", [1, 2, 3, 4]), ("right", [2, 3, 4])])
def test_join_kinds_are_lower_cased(left, right, technique, keys):
    out = ShapewrightC().run_step(left, join_step(right, technique))
    assert out["k"].tolist() == keys
    assert list(out.columns) == ["k", "v", "v_r", "w"]


def test_overlapping_right_columns_get_the_suffix(left, right):
    out = ShapewrightC().run_step(left, join_step(right.rename(columns={"k": "key"}), right_key="key", suffix="_x"))
    assert list(out.columns) == ["k", "v", "key", "v_x", "w"]
    assert out["v_x"].tolist()[1:] == ["B", "C"]


@pytest.mark.parametrize("summary", [True, False])
def test_summary_column(left, right, summary):
    out = ShapewrightC().run_step(left, join_step(right, summary=summary))
    assert "_merge" not in out.columns
    assert ("_join_summary" in out.columns) is summary
    if summary:
        assert out["_join_summary"].astype(str).tolist() == ["left_only", "both", "both"]


def test_cross_join(left, right, capsys):
    out = ShapewrightC().run_step(left, join_step(right, "CROSS", left="nope", right_key="nope"))
    assert len(out) == 9
    assert capsys.readouterr().out == ""


def test_dask_cross_join_warns_then_runs_as_dask_can(left, right, capsys):
    dd = pytest.importorskip("dask.dataframe")
    with pytest.raises(ValueError, match="cross"):
        ShapewrightC().run_step(dd.from_pandas(left, npartitions=1),
                                join_step(dd.from_pandas(right, npartitions=1), "cross"))
    assert capsys.readouterr().out == "Cross join is experimental and might not work.\n"


def test_dask_join_with_summary(left, right):
    dd = pytest.importorskip("dask.dataframe")
    out = ShapewrightC().run_step(dd.from_pandas(left, npartitions=1),
                                  join_step(dd.from_pandas(right, npartitions=1), "inner", summary=True))
    got = out.compute()
    assert got["k"].tolist() == [2, 3] and got["_join_summary"].astype(str).tolist() == ["both", "both"]


def test_join_input_is_unchanged_and_errors(left, right):
    before = left.copy()
    ShapewrightC().run_step(left, join_step(right))
    pd.testing.assert_frame_equal(left, before)
    with pytest.raises(KeyError):
        ShapewrightC().run_step(left, join_step(right, left="missing"))
    with pytest.raises(AssertionError, match="^Local kelvaracore can only join in memory. Use Node for other"):
        ShapewrightC()._step_join(left, Step(StepType.JOIN, {
            **join_step(right).step_params, StepParam.CONN_CONF: HomeshelfConnConf(file_path="x.csv")}))
