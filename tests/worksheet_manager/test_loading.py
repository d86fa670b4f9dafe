"""Loading into a worksheet: through the manager's own worker process (made
on the first worker load), from local files, frames in memory and
worksheet files, with the LOAD step, timing and activity entries."""
import os

import pandas as pd
import pytest

from kelvaracore.api_base import HomeshelfConnConf, InMemoryConnConf, S3ConnConf, WorkerFileConnConf
from kelvaracore.baseglyphs import OPResult
from kelvaracore.leafwarden import WorksheetManager
from kelvaracore.steps import StepParam, StepType
from worksheet_manager.conftest import activity_texts

CSV = b"a,b,when\n1,2.5,2026-01-02\n3,4.5,2026-02-03\n5,6.5,2026-03-04\n"


@pytest.fixture
def s3_conf(s3):
    s3.client.put_object(Bucket=s3.bucket, Key="in/sales.csv", Body=CSV)
    return S3ConnConf(aws_access_key_id="testing", aws_secret_access_key="s3-secret-key", s3_bucket=s3.bucket)


@pytest.fixture
def manager(worker0):
    return WorksheetManager(node=worker0.local_node())


# -- through the worker --------------------------------------------------------------

def test_worker_load_makes_one_process_and_records_the_load(manager, worker0, s3_conf, api_calls):
    result = manager.load(s3_conf, pool=False)

    assert result.success
    assert result.msg.startswith("Loading S3 connection completed in ") and result.msg.endswith(" seconds")
    assert [c[0] for c in api_calls] == ["create_process", "get_df"]
    assert api_calls[0][1]["pool"] is False and api_calls[0][1]["node"] is manager.node
    assert sorted(worker0.processes) == [0, 1]
    assert manager.wirecaller is not None and manager.wirecaller.process_id == 1
    # Latency entry first, the completion last.
    (s1, latency), (s2, done) = activity_texts(manager)
    assert (s1, s2) == ("SUCCESSFUL", "SUCCESSFUL")
    assert latency.startswith("Created a dedicated Worker for this data tab in ")
    assert f"\nDNS: {worker0.host} Instance id: " in latency
    assert "\nTested network connection quality, API latency is " in latency and latency.endswith(").")
    assert done == result.msg
    # Frame, meta, process identity and row counts.
    assert list(manager.leafbook.df.columns) == ["a", "b", "when"]
    assert manager.leafbook.df["a"].tolist() == [1, 3, 5]
    assert manager.df_meta["DF_WORKER_ROWS"] == 3
    assert manager.process_uuid == worker0.processes[1].state["uuid"]
    settings = manager.leafbook.sampling_settings
    assert (settings.total_rows, settings.total_rows_is_estimated) == (3, False)
    # The LOAD step holds the caller's configuration itself and the frame's types.
    (step,) = manager.leafbook.step_list
    assert step.step_type == StepType.LOAD and step.step_params[StepParam.CONN_CONF] is s3_conf
    # The load request carried the configuration with its secret to the worker only.
    sent = worker0.processes[1].state["load_request"]["conn_conf"]
    assert sent["aws_secret_access_key"] == "s3-secret-key" and sent["s3_bucket"] == s3_conf.s3_bucket


def test_second_worker_load_reuses_the_process(manager, worker0, s3_conf, api_calls):
    assert manager.load(s3_conf, pool=False).success
    client = manager.wirecaller
    assert manager.load(s3_conf, pool=False).success
    assert [c[0] for c in api_calls] == ["create_process", "get_df", "get_df"]
    assert manager.wirecaller is client and sorted(worker0.processes) == [0, 1]
    entries = activity_texts(manager)
    assert len(entries) == 3 and sum("dedicated Worker" in t for _, t in entries) == 1
    assert len(manager.leafbook.step_list) == 2


def test_engine_configuration_goes_into_step_and_request(manager, worker0, s3_conf):
    from kelvaracore.api_base import EngConf
    eng = EngConf(eng_type="PANDAS")
    assert manager.load(s3_conf, node_eng_conf=eng).success
    assert manager.leafbook.step_list[0].step_params[StepParam.NODE_ENG_CONF] is eng
    assert worker0.processes[1].state["load_request"]["eng_conf"] == {"eng_type": "PANDAS"}


def test_refused_process_creation(manager, worker0, s3_conf):
    worker0.refuse_create("No free memory")
    result = manager.load(s3_conf)
    assert result.error
    assert result.msg == "Could not get new process from Worker. Message :  No free memory"
    assert manager.wirecaller is None and manager.leafbook.step_list == []
    assert activity_texts(manager) == [("ERROR", "Loading S3 connection. " + result.msg)]
    # The next load tries again.
    assert manager.load(s3_conf).success and manager.wirecaller is not None


def test_worker_failure_with_a_frame(manager, worker0, s3_conf):
    worker0.load_script = {"df": pd.DataFrame({"x": [1, 2]}), "fail": "Source table is locked"}
    result = manager.load(s3_conf)
    assert result.error
    assert result.msg == "Load had an issue. Message: Source table is locked"
    # The frame and the meta of the reply are applied all the same; no LOAD step.
    assert manager.leafbook.df["x"].tolist() == [1, 2] and manager.df_meta["DF_WORKER_ROWS"] == 2
    assert manager.leafbook.step_list == []
    assert activity_texts(manager)[-1] == ("ERROR", "Loading S3 connection. " + result.msg)


def test_worker_load_failing_on_the_client(manager, monkeypatch, s3_conf):
    from kelvaracore import leafwarden

    class Broken:
        def create_process(self, node=None, pool=True):
            raise ConnectionResetError("link dropped")

    monkeypatch.setattr(leafwarden, "api_manager_glbl", Broken())
    result = manager.load(s3_conf)
    assert result.error
    assert result.msg.startswith("Error while loading from Worker.\n\nConnectionResetError occurred: link dropped")
    assert "Traceback" in result.details
    assert activity_texts(manager) == [("ERROR", "Loading S3 connection. " + result.msg)]


@pytest.mark.parametrize("conf, desc", [(S3ConnConf(), "S3 connection"), (None, "?")])
def test_worker_connection_needs_a_node(conf, desc):
    m = WorksheetManager()
    with pytest.raises(SystemError) as e:
        m.load(conf)
    assert str(e.value) == "Need a Worker for connection: " + (conf.friendly_desc if conf else "?")
    assert activity_texts(m) == [] and m.leafbook.step_list == []


def test_none_configuration_with_a_node(manager):
    with pytest.raises(AssertionError):
        manager.load(None)
    assert activity_texts(manager) == []


# -- latency entry -----------------------------------------------------------------------

class _Client:
    def __init__(self, seconds):
        from kelvaracore.skyframe import LocalSkyberth
        self.ping_last_result_sec = seconds
        self.node = LocalSkyberth(dns_address="10.0.0.7", instance_id="i-42")


@pytest.mark.parametrize("seconds, ms, word", [
    (0.0309, 30, "very fast"), (0.031, 31, "fast"), (0.0505, 50, "fast"), (0.101, 101, "slow"),
    (0.3009, 300, "slow"), (0.301, 301, "very slow"), (0.0001, 0, "very fast"), (0.07, 70, "medium")])
def test_latency_words(seconds, ms, word):
    m = WorksheetManager()
    m._append_latency_activity_log(_Client(seconds))
    ((state, text),) = activity_texts(m)
    assert state == "SUCCESSFUL"
    head, tail = text.split("seconds.\n", 1)
    assert head.startswith("Created a dedicated Worker for this data tab in ")
    assert tail == (f"DNS: 10.0.0.7 Instance id: i-42\nTested network connection quality, "
                    f"API latency is {ms} milliseconds ({word}).")


@pytest.mark.parametrize("seconds", [0.0, -1.0])
def test_no_latency_entry_without_a_ping(seconds):
    m = WorksheetManager()
    m._append_latency_activity_log(_Client(seconds))
    assert activity_texts(m) == []


# -- local loads ------------------------------------------------------------------------

def test_frame_in_memory_without_a_node(frame):
    m = WorksheetManager()
    conf = InMemoryConnConf(df=frame)
    result = m.load(conf)
    assert result.success and result.msg.startswith("Loading IN_MEMORY connection completed in ")
    assert m.leafbook.df is frame and m.wirecaller is None
    assert m.leafbook.step_list[0].step_params[StepParam.CONN_CONF] is conf
    assert activity_texts(m) == [("SUCCESSFUL", result.msg)]


def test_in_memory_without_frame_raises():
    m = WorksheetManager()
    with pytest.raises(AssertionError, match="Dataframe to load = None"):
        m.load(InMemoryConnConf())
    assert m.leafbook.step_list == [] and activity_texts(m) == []


def test_two_local_loads_keep_both_load_steps(tmp_path):
    a, b = tmp_path / "a.csv", tmp_path / "b.csv"
    a.write_text("x\n1\n")
    b.write_text("y\n2\n")
    m = WorksheetManager()
    assert m.load(HomeshelfConnConf(file_path=str(a))).success
    assert m.load(HomeshelfConnConf(file_path=str(b))).success
    paths = [s.step_params[StepParam.CONN_CONF].file_path for s in m.leafbook.step_list]
    assert paths == [str(a), str(b)] and list(m.leafbook.df.columns) == ["y"]


def test_only_the_leading_tilde_is_the_home_folder(home):
    folder = home / "d"
    folder.mkdir()
    (folder / "notes~1.csv").write_text("n\n7\n")
    conf = HomeshelfConnConf(file_path="~/d/notes~1.csv")
    m = WorksheetManager()
    result = m.load(conf)
    assert result.success, result.msgs
    expanded = os.path.expanduser("~") + "/d/notes~1.csv"
    assert conf.file_path == expanded
    assert m.leafbook.step_list[0].step_params[StepParam.CONN_CONF].file_path == expanded
    assert m.leafbook.df["n"].tolist() == [7]


def test_csv_reader_arguments(monkeypatch, tmp_path):
    seen = {}
    m = WorksheetManager()

    def load_csv(file_path, sampling_settings, encoding=None, estimated_row_count=None):
        seen.update(path=file_path, settings=sampling_settings, encoding=encoding, rows=estimated_row_count)
        return pd.DataFrame({"p": [1]})

    monkeypatch.setattr(m.homeshelf, "load_csv", load_csv, raising=False)
    conf = HomeshelfConnConf(file_path=str(tmp_path / "x.part"), sampling_method="top", sample_size=5)
    assert m.load(conf, encoding=None).success
    assert seen["rows"] == 0 and seen["encoding"] is None and seen["path"].endswith("x.part")
    assert (seen["settings"].sampling_method, seen["settings"].sample_size_app) == ("TOP", 5)


@pytest.mark.parametrize("name", ["missing.csv", "upper.CSV"])
def test_local_load_errors(tmp_path, name):
    (tmp_path / "upper.CSV").write_text("a\n1\n")  # an upper-case suffix goes to the non-CSV reader
    m = WorksheetManager()
    result = m.load(HomeshelfConnConf(file_path=str(tmp_path / name)))
    assert result.error and result.msg.startswith("Error while loading file\n\n")
    assert m.leafbook.step_list == []
    assert activity_texts(m) == [("ERROR", "Loading HOMESHELF connection. " + result.msg)]


# -- worksheet files -------------------------------------------------------------------

class FileManager(WorksheetManager):
    """Stands in for the worksheet file reader with a scripted result."""
    outcome = None

    def load_leafbook(self, source_conn_conf):
        self.seen = source_conn_conf
        return self.outcome


@pytest.mark.parametrize("conf", [HomeshelfConnConf(file_path="/w/sheet.kvr"),
                                  WorkerFileConnConf(file_path="/home/ubuntu/sheet.kvr")])
def test_worksheet_file_goes_to_the_file_reader(conf):
    m = FileManager(node=object())
    m.outcome = OPResult(success=True, msg="read")
    result = m.load(conf)
    assert m.seen is conf and result is m.outcome
    assert result.msg.startswith("Worksheet load completed in ") and result.msg.endswith(" seconds")
    assert m.leafbook.step_list == [] and activity_texts(m) == [("SUCCESSFUL", result.msg)]


@pytest.mark.parametrize("msg, entry", [("Could not load Worksheet: bad zip", "Could not load Worksheet: bad zip"),
                                        (None, "?")])
def test_worksheet_file_failure(msg, entry):
    m = FileManager()
    m.outcome = OPResult(error=True, msg=msg)
    result = m.load(HomeshelfConnConf(file_path="/w/sheet.kvr"))
    assert result.msg == msg and activity_texts(m) == [("ERROR", entry)]


def test_failed_load_without_message_writes_empty_text(monkeypatch):
    m = WorksheetManager(node=object())
    monkeypatch.setattr(WorksheetManager, "_load_from_node", lambda self, step, pool=True: OPResult(error=True))
    assert m.load(S3ConnConf()).error
    assert activity_texts(m) == [("ERROR", "Loading S3 connection. ")]


def test_kvr_file_test():
    assert WorksheetManager._conn_conf_is_kvr_file(HomeshelfConnConf(file_path="a.kvr"))
    assert not WorksheetManager._conn_conf_is_kvr_file(WorkerFileConnConf(file_path="a.csv"))
    assert not WorksheetManager._conn_conf_is_kvr_file(S3ConnConf())
    assert not WorksheetManager._conn_conf_is_kvr_file(None)


def test_saved_worksheet_file_loads_back(tmp_path, frame):
    """With the worksheet file members in place: a saved file loads through `load`."""
    saved = WorksheetManager()
    assert saved.load(InMemoryConnConf(df=frame)).success
    path = tmp_path / "sheet.kvr"
    assert saved.save_leafbook_to_local_path(str(path)).success
    m = WorksheetManager()
    result = m.load(HomeshelfConnConf(file_path=str(path)))
    assert result.success and result.msg.startswith("Worksheet load completed in ")
    assert m.leafbook.df["a"].tolist() == [1, 2, 3]
    assert activity_texts(m)[-1] == ("SUCCESSFUL", result.msg)
