"""CSV and JSON exports of the current frame, and the worker's profile request."""
import json

import pandas as pd
import pytest

from kelvaracore.api_base import S3ConnConf
from kelvaracore.leafwarden import WorksheetManager
from worksheet_manager.conftest import activity_texts

KINDS = [("export_to_csv", "csv"), ("export_to_json", "json")]


@pytest.fixture
def manager():
    m = WorksheetManager()
    m.load_df(pd.DataFrame({"a": [1, 2], "b": ["x", None]}))
    return m


def test_csv_export(manager, tmp_path):
    path = tmp_path / "out.csv"
    (tmp_path / "out.csv.tmp").write_text("stale")  # overwritten, then moved
    result = manager.export_to_csv(str(path))
    assert (result.status, result.msg) == ("success", "Completed saving to csv")
    assert path.read_text(encoding="utf-8") == "a,b\n1,x\n2,\n"
    assert not (tmp_path / "out.csv.tmp").exists()
    assert activity_texts(manager) == [("SUCCESSFUL", f"Saving csv to {path}")]


def test_json_export(manager, tmp_path):
    path = tmp_path / "out.json"
    result = manager.export_to_json(str(path))
    assert (result.status, result.msg) == ("success", "Completed saving to json")
    assert json.loads(path.read_text()) == {"a": {"0": 1, "1": 2}, "b": {"0": "x", "1": None}}
    assert activity_texts(manager) == [("SUCCESSFUL", f"Saving json to {path}")]


@pytest.mark.parametrize("method, kind", KINDS)
def test_export_into_a_missing_folder(manager, tmp_path, method, kind):
    result = getattr(manager, method)(str(tmp_path / "nope" / "out"))
    assert result.error and result.msg.startswith(f"Could not save to {kind}\n\n")
    assert len(activity_texts(manager)) == 1  # the opening entry stays


@pytest.mark.parametrize("method, kind", KINDS)
def test_export_without_frame_or_text_path(manager, tmp_path, method, kind):
    manager.leafbook.df = None
    result = getattr(manager, method)(str(tmp_path / "x"))
    assert result.error and result.msg.startswith(f"Could not save to {kind}\n\nAssertionError occurred")
    result = getattr(manager, method)(42)
    assert result.error and "TypeError occurred" in result.msg
    manager.leafbook = None
    assert getattr(manager, method)(str(tmp_path / "x")).error


def test_profile_request(worker0, frame, api_calls):
    worker0.load_script = {"df": frame}
    m = WorksheetManager(node=worker0.local_node())
    assert m.load(S3ConnConf()).success
    result = m.create_profile(m.wirecaller, "p-1", "Sales")
    assert result.success and result.msg == "Profile Sales created"
    (req,) = worker0.processes[1].state["profiles"]
    assert (req["profile_uuid"], req["title"], req["compare_to_original"]) == ("p-1", "Sales", False)
    assert api_calls[-1][0] == "get_op_result" and api_calls[-1][1]["wirecaller"] is m.wirecaller
    m.create_profile(wirecaller=m.wirecaller, profile_uuid="p-2", profile_title="T", compare_to_original=True)
    assert worker0.processes[1].state["profiles"][1]["compare_to_original"] is True
    log = activity_texts(m)
    with pytest.raises(AssertionError):
        m.create_profile(None, "p", "t")
    assert activity_texts(m) == log
