"""Processes on a worker: real `Process` handles loading a CSV from object
storage into processes of the worker stand-in, the worker's record of them,
kills, and what a termination does to their heartbeats."""
import logging
import threading

import pandas as pd
import pytest

from kelvaracore.api_manager import api_manager_glbl
from kelvaracore.baseglyphs import Baseglyphs
from kelvaracore.crewwarden import Worker
from kelvaracore.util import KvrList
from standins.object_storage import moto_server, s3, sales_csv  # noqa: F401  (fixtures)
from workers_testkit import Region, lines, make_node
from shared_testkit import WAIT


@pytest.fixture
def csv_conf(sales_csv):  # noqa: F811
    return sales_csv


@pytest.fixture
def loaded(worker, csv_conf, monkeypatch):
    """The worker after two loads; whatever is left alive is killed at the end."""
    monkeypatch.setattr(Baseglyphs, "PROC_HEART_BEAT_SEC", 0.2)
    procs = [worker.load(csv_conf), worker.load(csv_conf, engine="PANDAS")]
    yield procs
    quiet = logging.getLogger("kelvara.core.process")
    quiet.disabled, old = True, quiet.disabled
    try:
        for p in procs:
            try:
                p.kill()
            except Exception:  # noqa: BLE001
                pass
    finally:
        quiet.disabled = old


def heartbeats(p):
    return [t for t in threading.enumerate() if getattr(getattr(t, "_target", None), "__self__", None) is p]


def kills():
    return [kw for name, kw in api_manager_glbl.calls if name == "kill_process"]


def test_loads_show_in_the_list_and_kill_all_empties_it(worker, pod, loaded, wlog):
    first, second = loaded
    assert worker.proc_list == [first, second] and type(worker.proc_list) is KvrList
    assert all(p.alive and p.worker is worker for p in loaded)
    assert {first.proc_id, second.proc_id} == {n for n in pod.processes if n > 0}
    assert list(first.get_df_copy()["a"]) == [3, 1, 2]
    worker.kill_all_procs()
    assert worker.proc_list == [] and not first.alive and not second.alive
    assert sorted(k["process_id"] for k in kills()) == sorted([first.proc_id, second.proc_id])
    assert not pod.processes[first.proc_id].alive and not pod.processes[second.proc_id].alive
    assert lines(wlog, level="INFO")[-1] == "Killed all processes"
    worker.kill_all_procs()
    assert lines(wlog, level="INFO")[-1] == "No process found"


def test_the_list_handed_out_is_a_copy(worker, loaded):
    copy = worker.proc_list
    copy.clear()
    copy.append("x")
    assert worker.proc_list == loaded


def test_kill_one_process(worker, pod, loaded, wlog):
    first, second = loaded
    worker.kill_proc(second.proc_id)
    assert worker.proc_list == [first] and [k["process_id"] for k in kills()] == [second.proc_id]
    worker.kill_proc(42)
    assert lines(wlog, level="INFO")[-1] == "Could not locate process id: 42"
    assert worker.proc_list == [first]


def test_a_failed_load_is_not_recorded(worker, pod, csv_conf):
    pod.load_script = {"fail": "Out of memory", "df": pd.DataFrame({"a": [1]})}
    with pytest.raises(Exception, match="Out of memory"):
        worker.load(csv_conf)
    with pytest.raises(ValueError, match="^Wrong connection. Please provide a dict, json string or path to a json "
                                         "file, or a ConnConf instance$"):
        worker.load(5)
    assert worker.proc_list == []


class Fake:
    """A process handle as the record sees it: its id, and its kill."""

    def __init__(self, worker, proc_id):
        self.worker, self.proc_id, self.killed = worker, proc_id, 0

    def kill(self):
        self.killed += 1
        self.worker.remove_proc_from_cache(self.proc_id)


def test_processes_sharing_an_id(worker):
    a, b, c, d = Fake(worker, 5), Fake(worker, 5), Fake(worker, 7), Fake(worker, -1)
    worker._Worker__proc_list.extend([a, b, c, d])
    worker.remove_proc_from_cache(99)
    assert worker.proc_list == [a, b, c, d]
    worker.kill_proc(5)  # the older one is killed; its removal drops both of that id
    assert (a.killed, b.killed) == (1, 0) and worker.proc_list == [c, d]
    worker.remove_proc_from_cache(-1)
    assert worker.proc_list == [c]


def test_a_terminating_worker_refuses_process_work(pod, region, csv_conf, wlog):
    from kelvaracore.skyframe import NodeState
    w = Worker(Region())
    w.assign_node(make_node(region, pod.host, state=NodeState.SHUTTING_DOWN))
    fake = Fake(w, 3)
    w._Worker__proc_list.append(fake)
    for call in (lambda: w.load(csv_conf), lambda: w.kill_proc(3), w.kill_all_procs):
        with pytest.raises(ConnectionError, match="^This worker is terminated. Please create a new worker.$"):
            call()
    assert w.proc_list == [fake] and fake.killed == 0 and lines(wlog) == []
    w.remove_proc_from_cache(3)
    assert w.proc_list == []
    with pytest.raises(AssertionError, match="No Worker internal object located"):
        Worker(Region()).load(csv_conf)


def test_a_process_whose_heartbeat_gave_up_is_still_killed_and_removed(worker, pod, loaded):
    first, second = loaded
    worker.kill_proc(second.proc_id)  # one beating process: the scripted failures are all its own
    api_manager_glbl.calls.clear()
    pod.heartbeat_plan = ["fail"] * 11
    n = first.proc_id
    for t in heartbeats(first):
        t.join(WAIT)
    assert not first.alive and worker.proc_list == [first]
    worker.kill_proc(n)
    assert [k["process_id"] for k in kills()] == [n] and worker.proc_list == []
    assert not pod.processes[n].alive


def test_a_process_whose_heartbeat_gave_up_is_not_killed_after_a_terminate(worker, pod, loaded, console):
    first, second = loaded
    worker.kill_proc(second.proc_id)
    pod.heartbeat_plan = ["fail"] * 11
    for t in heartbeats(first):
        t.join(WAIT)
    assert not first.alive
    worker.terminate()
    api_manager_glbl.calls.clear()
    first.kill()  # the worker is gone, and its processes with it
    assert kills() == [] and worker.proc_list == [first]


def test_terminate_ends_the_heartbeats_and_keeps_the_list(worker, pod, loaded, console, wlog):
    threads = [t for p in loaded for t in heartbeats(p)]
    assert len(threads) == 2
    worker.terminate()
    for t in threads:
        t.join(WAIT)
    assert not any(t.is_alive() for t in threads)
    assert worker.proc_list == loaded and not any(p.alive for p in loaded)
    # The processes count as dead: a later kill sends nothing.
    api_manager_glbl.calls.clear()
    proc_log = []
    handler = logging.Handler()
    handler.emit = proc_log.append
    logging.getLogger("kelvara.core.process").addHandler(handler)
    try:
        for p in loaded:
            p.kill()
    finally:
        logging.getLogger("kelvara.core.process").removeHandler(handler)
    assert kills() == [] and [r.getMessage() for r in proc_log] == ["Process is already dead"] * 2
    with pytest.raises(ConnectionError, match="This worker is terminated"):
        worker.kill_all_procs()


def test_after_terminate_no_beat_is_sent_and_the_threads_end_at_once(worker, pod, csv_conf):
    procs = [worker.load(csv_conf)]  # the full 60-second period
    [thread] = heartbeats(procs[0])
    worker.terminate()
    thread.join(WAIT)
    assert not thread.is_alive()
    assert not [f for f in pod.frames if (f.request or {}).get("meta", {}).get("meta_name") == "HeartBeat"]
