"""Loading data into a process, saving its data and its worksheet, and its
activity log and issues."""
import datetime
import json
import logging
import textwrap

import pandas as pd
import pytest

from kelvaracore import taskwarden
from kelvaracore.api_base import ConnConfFactory, EngConf, HomeshelfConnConf, S3ConnConf
from kelvaracore.baseglyphs import OPResult
from kelvaracore.exceptions import ProcessExecutionError
from kelvaracore.leafbook import ActivityLog, ActivityState
from kelvaracore.skyframe import LocalSkyberth
from processes.conftest import heartbeat_threads, requests_of

Process = taskwarden.Process


class LoadSpy:
    """Stands in for the manager's load: records its arguments and answers `result`."""

    def __init__(self, result, df_meta=None):
        self.calls, self.result, self.df_meta = [], result, df_meta

    def bind(self, manager):
        def load(**kwargs):
            self.calls.append(kwargs)
            manager.df_meta = self.df_meta
            return self.result
        manager.load = load
        return self


def test_load_makes_the_process_alive(proc, worker0, frame, csv_conf):
    assert proc.alive and heartbeat_threads(proc)
    assert proc.proc_id >= 1 and worker0.processes[proc.proc_id].alive
    assert proc.leafwarden.leafbook.sampling_settings.run_steps_only_on_cloud is True
    assert proc.conn_conf.s3_bucket == csv_conf["s3_bucket"] and proc.conn_info == proc.conn_conf.friendly_long_desc
    assert str(proc) == f"{proc.proc_id},{proc.os_pid},True,{proc.conn_info},{proc.worker_name}"
    [load] = requests_of(worker0, "Load")
    assert load["conn_conf"]["sample_size_app"] == 5


@pytest.mark.parametrize("form", ["dict", "json", "file"])
def test_connection_forms_give_one_configuration(handles, tmp_path, form):
    conf = {"conn_type": "S3", "s3_bucket": "b", "file_path": "k.csv"}
    if form == "json":
        arg = json.dumps(conf)
    elif form == "file":
        arg = str(tmp_path / "conn.json")
        (tmp_path / "conn.json").write_text(json.dumps(conf))
    else:
        arg = conf
    p = handles(LocalSkyberth())
    spy = LoadSpy(OPResult(success=True)).bind(p.leafwarden)
    p.load(arg)
    [call] = spy.calls
    assert isinstance(call["conn_conf"], S3ConnConf) and call["conn_conf"].s3_bucket == "b"
    assert call["conn_conf"].sample_size_app == 5 and call["conn_conf"].leafbook_name == "S3 connection"
    assert isinstance(call["node_eng_conf"], EngConf) and call["node_eng_conf"].eng_type == "AUTO"
    assert (call["encoding"], call["estimated_row_count"], call["pool"]) == ("utf-8", 0, False)


@pytest.mark.parametrize("size,name,expected", [(None, "", (5, "S3 connection")), (0, "mine", (0, "mine"))])
def test_load_fills_only_missing_settings_of_the_callers_configuration(handles, size, name, expected):
    conf = ConnConfFactory.create_or_get({"conn_type": "S3", "s3_bucket": "b"})
    conf.sample_size_app, conf.leafbook_name = size, name
    p = handles(LocalSkyberth())
    spy = LoadSpy(OPResult(success=True)).bind(p.leafwarden)
    p.load(conf, "PANDAS")
    assert spy.calls[0]["conn_conf"] is conf and (conf.sample_size_app, conf.leafbook_name) == expected
    assert spy.calls[0]["node_eng_conf"].eng_type == "PANDAS"


@pytest.mark.parametrize("arg,error,text", [
    (None, ValueError, "Wrong connection. Please provide a dict, json string or path to a json file, or a ConnConf "
                       "instance"),
    ("[1, 2]", ValueError, "Wrong connection. Please provide a dict, json string or path to a json file, or a "
                           "ConnConf instance"),
    (42, ValueError, "Wrong connection"),
])
def test_load_refuses_other_forms(handles, arg, error, text):
    p = handles(LocalSkyberth())
    with pytest.raises(error) as e:
        p.load(arg)
    assert str(e.value).startswith(text) and not p.alive


def test_load_needs_a_worker_node_first(handles):
    with pytest.raises(ConnectionError, match=r"^load\(\) requires a Worker and no Worker defined. To load "):
        handles(None).load(None)


def test_failed_load_leaves_the_process_dead(handles):
    p = handles(LocalSkyberth())
    LoadSpy(OPResult(error=True, msg="no such bucket")).bind(p.leafwarden)
    with pytest.raises(SystemError) as e:
        p.load({"conn_type": "S3", "s3_bucket": "b"})
    assert str(e.value) == "Couldn't load data. Error: no such bucket None"
    assert not p.alive and heartbeat_threads(p) == []


@pytest.mark.parametrize("df_meta,lines", [
    ({"DF_DTYPE": {"a": "int64"}}, ["Completed loading S3 connection", None, "Columns: {'a': 'int64'}"]),
    (None, ["Completed loading S3 connection", None]),
])
def test_load_summary(handles, proc_log, df_meta, lines):
    p = handles(LocalSkyberth())
    LoadSpy(OPResult(success=True), df_meta).bind(p.leafwarden)
    p.load({"conn_type": "S3", "s3_bucket": "b"})
    [info] = [r.getMessage() for r in proc_log if r.levelno == logging.INFO]
    got = info.split("\n")
    assert len(got) == len(lines) and got[1].startswith("Sampling: ")
    assert [g for g, want in zip(got, lines) if want is not None] == [w for w in lines if w is not None]


def test_unreadable_metadata_never_fails_the_load(handles, proc_log):
    p = handles(LocalSkyberth())
    LoadSpy(OPResult(success=True), 5).bind(p.leafwarden)
    assert p.load({"conn_type": "S3", "s3_bucket": "b"}) is None and p.alive
    [warning] = [r for r in proc_log if r.levelno == logging.WARNING]
    assert warning.getMessage() == "Could not parse metadata after load" and warning.exc_info[0] is TypeError


def test_show_head_prints_the_client_sample(proc, capsys, frame):
    proc.show_head()
    assert capsys.readouterr().out.strip() == str(frame.head()).strip()


# -- files found beside the calling code -----------------------------------------------

def _module(folder, name, body):
    import importlib.util
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / f"{name}.py"
    path.write_text(textwrap.dedent(body))
    spec = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def test_file_lookup_searches_the_direct_caller_first(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    inner = _module(tmp_path / "inner", "inner_finder", """
        from kelvaracore.taskwarden import Process
        def find(name):
            return Process.get_file_path_in_caller_stack(name)
    """)
    outer = _module(tmp_path / "outer", "outer_finder", """
        def find(finder, name):
            return finder(name)
    """)
    for folder in ("inner", "outer"):
        (tmp_path / folder / "conf.json").write_text("{}")
    (tmp_path / "outer" / "only_outer.json").write_text("{}")
    assert outer.find(inner.find, "conf.json") == str(tmp_path / "inner" / "conf.json")
    assert outer.find(inner.find, "only_outer.json") == str(tmp_path / "outer" / "only_outer.json")
    (tmp_path / "conf.json").write_text("{}")
    assert outer.find(inner.find, "conf.json") == "conf.json"  # the working folder wins


def test_file_lookup_failures():
    with pytest.raises(FileNotFoundError) as e:
        Process.get_file_path_in_caller_stack("no/such/file.json")
    assert str(e.value) == "no/such/file.json could not be located in any directory in the caller stack"
    with pytest.raises(AssertionError, match="^No file name provided to find in caller stack$"):
        Process.get_file_path_in_caller_stack(None)


# -- saving ------------------------------------------------------------------------------

def test_save_writes_the_worker_data_to_its_destination(proc, worker0, clock, tmp_path, frame):
    proc.filter("a > 1")
    out = tmp_path / "out" / "sales.csv"
    assert proc.save(json.dumps({"conn_type": "HOMESHELF", "file_path": str(out)})) is None
    assert pd.read_csv(out).equals(frame[frame.a > 1].reset_index(drop=True))
    kinds = [f.request["meta"]["meta_name"] for f in worker0.frames if f.request and f.process == proc.proc_id]
    assert kinds[-3:] == ["GetLEAFBOOKState", "ExportData", "GetLEAFBOOKState"]
    [export] = requests_of(worker0, "ExportData")
    assert export["conn_conf"]["file_path"] == str(out)
    assert not {"source_conn_conf", "eng_conf", "step_dict_list"} & set(export)


def test_failed_export(proc, clock, tmp_path):
    with pytest.raises(SystemError) as e:
        proc.save({"conn_type": "S3", "s3_bucket": "b"})
    assert str(e.value) == "Couldn't save data. Error: Cannot export to S3\nDetails: unsupported destination"


def test_save_waits_for_the_worker_and_sends_nothing_after_a_time_out(proc, worker0, clock, tmp_path):
    worker0.leafbook_busy = [True] * 40
    with pytest.raises(TimeoutError):
        proc.save({"conn_type": "HOMESHELF", "file_path": str(tmp_path / "x.csv")}, 1)
    assert requests_of(worker0, "ExportData") == []


@pytest.mark.parametrize("node,connection,error,text", [
    (None, None, ConnectionError, "save() requires a Worker and no Worker defined."),
    ("w", None, ValueError, "Please provide a connection to save"),
    ("w", HomeshelfConnConf(file_path="/x"), ValueError,
     "Wrong connection. Please provide a dict, json string or path to a json file"),
    ("w", "[1]", ValueError, "Wrong connection. Please provide a dict, json string or path to a json file"),
])
def test_save_refusals_come_before_any_wait(handles, clock, node, connection, error, text):
    p = handles(LocalSkyberth() if node else None)
    with pytest.raises(error) as e:
        p.save(connection)
    assert str(e.value) == text and clock.sleeps == []


class SaveSpy:
    def __init__(self, result):
        self.calls, self.result = [], result

    def __call__(self, dest):
        self.calls.append(dest)
        return self.result


@pytest.mark.parametrize("args,expected", [((), ("TOP", 1000)), ((None, None), (None, None)), (("RANDOM", 5), ("RANDOM", 5))])
def test_save_leafbook_destination(handles, tmp_path, args, expected):
    p = handles(LocalSkyberth())
    spy = p.leafwarden.save_leafbook = SaveSpy(OPResult(success=True))
    assert p.save_leafbook(str(tmp_path / "w.kvr"), *args) is None
    [dest] = spy.calls
    assert isinstance(dest, HomeshelfConnConf) and (dest.sampling_method, dest.sample_size) == expected
    assert dest.file_path == str(tmp_path / "w.kvr")


def test_failed_worksheet_save_raises(handles, tmp_path):
    p = handles(LocalSkyberth())
    p.leafwarden.save_leafbook = SaveSpy(OPResult(error=True, msg="Could not save", details="disk full"))
    with pytest.raises(SystemError) as e:
        p.save_leafbook(str(tmp_path / "w.kvr"))
    assert str(e.value) == "Couldn't save worksheet. Error: Could not save\nDetails: disk full"


def test_save_leafbook_writes_the_worksheet_file(proc, tmp_path):
    path = tmp_path / "sheets" / "sales.kvr"
    proc.save_leafbook(str(path))
    assert path.is_file() and path.stat().st_size > 0


# -- activity log and issues --------------------------------------------------------------

def _entry(state, text, when):
    e = ActivityLog(state, text)
    e.log_time = when
    return e


def test_activity_log_views(handles, proc_log):
    p = handles(LocalSkyberth())
    when = datetime.datetime(2025, 3, 1, 9, 30, 0, 250000)
    p.leafwarden.leafbook.activity_log_list = [
        _entry(ActivityState.SUCCESSFUL, "loaded", when), _entry(ActivityState.WARNING, "slow", when),
        _entry(ActivityState.IN_PROGRESS, "saving", when), _entry(ActivityState.ERROR, "failed\\nbadly", when)]
    assert "failed\nbadly" in p.get_leafbook_activity_log()
    p.show_logs()
    assert [(r.levelno, r.getMessage()) for r in proc_log] == [
        (logging.INFO, "Displaying worker activity"),
        (logging.INFO, "loaded (2025-03-01 09:30:00.250000)"),
        (logging.WARNING, "slow (2025-03-01 09:30:00.250000)"),
        (logging.ERROR, "Still in progress: saving (2025-03-01 09:30:00.250000)"),
        (logging.ERROR, "failed\\nbadly (2025-03-01 09:30:00.250000)"),
    ]


def test_issues(handles, proc_log):
    p = handles(LocalSkyberth())
    p.show_issues()
    assert proc_log == []
    p.async_op_issue_list.extend([OPResult(error=True, msg="one"), OPResult(error=True, msg="two", details="d")])
    p.show_issues(False)
    expected = [(logging.INFO, "Showing issues:"), (logging.ERROR, "one"), (logging.ERROR, "two\nDetails: d")]
    assert [(r.levelno, r.getMessage()) for r in proc_log] == expected
    proc_log.clear()
    with pytest.raises(ProcessExecutionError) as e:
        p.show_logs()
    assert str(e.value) == "" and [(r.levelno, r.getMessage()) for r in proc_log][-3:] == expected
    p.show_logs(False)  # never raises with the flag off
