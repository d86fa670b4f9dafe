"""Heartbeat and kill against the worker stand-in: the real heartbeat thread
with a short period, the kill request and the handle's removal, and how a
handle ends in `with` blocks and at interpreter exit."""
import functools
import logging
import threading

import pytest

from kelvaracore import taskwarden
from kelvaracore.api_manager import api_manager_glbl
from kelvaracore.api_def import PingRequest
from processes.conftest import WorkerRecorder, heartbeat_threads, requests_of
from shared_testkit import WAIT, wait_for


# polls every 0.01 s; a time-out raises AssertionError
wait_until = functools.partial(wait_for, step=0.01, what="condition")


def beats(worker):
    return len(requests_of(worker, "HeartBeat"))


def kills():
    return [kw for name, kw in api_manager_glbl.calls if name == "kill_process"]


def test_load_starts_one_plain_heartbeat_thread(proc):
    [t] = heartbeat_threads(proc)
    assert proc.alive and t.is_alive() and not t.daemon  # started from the main thread: not a daemon
    assert t.name.startswith("Thread-")


def test_daemon_status_follows_the_starting_thread(worker0, csv_conf, handles):
    p = handles(worker0.local_node())
    starter = threading.Thread(target=p.load, args=(csv_conf,), daemon=True)
    starter.start()
    starter.join()
    [t] = heartbeat_threads(p)
    assert t.daemon


class _Through:
    """An object standing in for `real` (the request manager, a worksheet
    manager): what a subclass does not define is read from `real`."""

    def __init__(self, real):
        self.real = real

    def __getattr__(self, name):
        return getattr(self.real, name)


def test_no_beat_while_the_user_sends(period, proc, worker0, monkeypatch):
    # Each heartbeat cycle reads the manager's client only once the user's
    # thread has just sent a request on it, so no scheduling delay can open a
    # quiet period.
    client = proc.leafwarden.wirecaller
    checking, sent = threading.Semaphore(0), threading.Semaphore(0)
    gated = [True]

    class GatedManager(_Through):
        @property
        def wirecaller(self):
            if gated[0]:
                checking.release()
                sent.acquire(timeout=WAIT)
            return self.real.wirecaller

    monkeypatch.setattr(proc, "leafwarden", GatedManager(proc.leafwarden))
    try:
        for _ in range(5):
            assert checking.acquire(timeout=WAIT)
            assert api_manager_glbl.get_op_result(wirecaller=client, request=PingRequest()).success
            sent.release()
        assert checking.acquire(timeout=WAIT)  # the sixth cycle: five went by without a beat
        assert beats(worker0) == 0 and proc._heart_beat_failure_count == 0
    finally:
        gated[0] = False
        sent.release()
    wait_until(lambda: beats(worker0) >= 1)  # once the user is quiet, it beats
    assert proc.alive


def test_heartbeat_gives_up_after_eleven_failures_and_kill_still_ends_the_process(period, proc, worker0, proc_log):
    api_manager_glbl.calls.clear()
    worker0.heartbeat_plan = ["fail"] * 11
    n = proc.proc_id
    wait_until(lambda: not proc.alive)
    wait_until(lambda: not heartbeat_threads(proc))
    assert proc._heart_beat_failure_count == 11 and beats(worker0) == 11
    assert [r.getMessage() for r in proc_log if r.levelno == logging.DEBUG] == \
        ["Process heartbeat failed too many times. Quitting heartbeat."]
    assert proc.worker.processes == [proc]  # still listed: its worker process still runs
    assert worker0.processes[n].alive

    proc.kill()
    assert len(kills()) == 1 and kills()[0]["process_id"] == n
    assert list(vars(proc)) == ["worker", "leafwarden", "async_op_issue_list", "alive", "_heart_beat_failure_count",
                                "_Process__create_model_response"]
    assert not worker0.processes[n].alive and proc.worker.processes == [] and proc.worker.removed == [n]
    proc_log.clear()
    proc.kill()
    assert len(kills()) == 1 and [r.getMessage() for r in proc_log] == ["Process is already dead"]


def test_a_good_beat_wipes_out_earlier_failures(period, proc, worker0):
    worker0.heartbeat_release = threading.Event()
    worker0.heartbeat_plan = ["fail"] * 10 + ["ok"] + ["fail"] * 10 + ["hold"]
    wait_until(lambda: beats(worker0) == 22)
    try:
        assert proc._heart_beat_failure_count == 10 and proc.alive and heartbeat_threads(proc)
    finally:
        worker0.heartbeat_release.set()


def test_kill_wakes_the_heartbeat_which_ends_without_another_beat(proc, worker0):
    [t] = heartbeat_threads(proc)  # the full 60-second period
    proc.kill()
    t.join(WAIT)
    assert not t.is_alive() and beats(worker0) == 0


def test_kill_while_a_beat_is_in_flight(period, proc, worker0):
    # The worker holds the beat's answer: kill does not wait for it, ends the
    # process (which fails the beat), and the heartbeat ends with it.
    worker0.heartbeat_release = threading.Event()
    worker0.heartbeat_plan = ["hold"]
    wait_until(lambda: beats(worker0) == 1)
    [t] = heartbeat_threads(proc)
    n = proc.proc_id
    try:
        proc.kill()
    finally:
        worker0.heartbeat_release.set()
    t.join(WAIT)
    assert not t.is_alive() and beats(worker0) == 1 and proc._heart_beat_failure_count == 1
    assert not proc.alive and proc.worker.removed == [n] and not worker0.processes[n].alive


class _BeatRacingKill(_Through):
    """The request manager, holding the first beat just before it is sent
    until the kill racing it has sent its request and, for half a second,
    until kill has returned; `after_kill` lists the beats sent after that."""

    def __init__(self, real):
        super().__init__(real)
        self.beat_due, self.kill_sent, self.kill_returned = (threading.Event() for _ in range(3))
        self.after_kill = []

    def kill_process(self, **kw):
        try:
            return self.real.kill_process(**kw)
        finally:
            self.kill_sent.set()

    def get_response(self, **kw):
        if type(kw.get("request")).__name__ == "HeartBeatRequest" and not self.beat_due.is_set():
            self.beat_due.set()
            self.kill_sent.wait(WAIT)
            if self.kill_returned.wait(0.5):
                self.after_kill.append(kw["request"])
        return self.real.get_response(**kw)


def test_a_beat_past_its_checks_as_kill_begins_is_not_sent_after_kill_returns(period, proc, worker0, monkeypatch):
    api_manager_glbl.calls.clear()
    manager = _BeatRacingKill(api_manager_glbl)
    monkeypatch.setattr(taskwarden, "api_manager_glbl", manager)
    [t] = heartbeat_threads(proc)
    client = proc.leafwarden.wirecaller
    assert manager.beat_due.wait(WAIT)  # the beat's thread has read the kill's event, not yet set
    proc.kill()
    manager.kill_returned.set()
    t.join(WAIT)
    assert not t.is_alive() and manager.after_kill == []
    assert client.webs is None or not client.webs.connected  # nothing opened it again
    assert not proc.alive and len(kills()) == 1


class _FirstKillWaits(_Through):
    """The request manager, holding the first kill request until `others`
    is set (the kills racing it have returned)."""

    def __init__(self, real):
        super().__init__(real)
        self.first_in, self.others = threading.Event(), threading.Event()

    def kill_process(self, **kw):
        if not self.first_in.is_set():
            self.first_in.set()
            self.others.wait(WAIT)
        return self.real.kill_process(**kw)


def test_kills_racing_on_several_threads_send_one_kill_request(period, proc, worker0, proc_log, monkeypatch):
    api_manager_glbl.calls.clear()
    manager = _FirstKillWaits(api_manager_glbl)
    monkeypatch.setattr(taskwarden, "api_manager_glbl", manager)
    n, pid = proc.proc_id, proc.os_pid
    first = threading.Thread(target=proc.kill)
    first.start()
    assert manager.first_in.wait(WAIT)
    others = [threading.Thread(target=proc.kill) for _ in range(2)]
    for t in others:
        t.start()
    for t in others:
        t.join(WAIT)
    manager.others.set()
    first.join(WAIT)
    assert not first.is_alive() and not any(t.is_alive() for t in others)
    assert len(kills()) == 1 and proc.worker.removed == [n] and not proc.alive
    assert sorted(r.getMessage() for r in proc_log) == \
        [f"Killed worker process id: {n} (OS pid: {pid})"] + ["Process is already dead"] * 2


def test_kill_ends_the_worker_process_and_closes_its_socket(proc, worker0):
    n, client = proc.proc_id, proc.leafwarden.wirecaller
    api_manager_glbl.get_op_result(wirecaller=client, request=PingRequest())
    proc.kill()
    assert not worker0.processes[n].alive
    # The worker shuts its connections down as it ends; each connection's own
    # thread then lets go of its socket, soon after on a busy machine.
    wait_until(lambda: not worker0.processes[n].sockets)
    assert client.webs is None or not client.webs.connected
    assert (proc.proc_id, proc.alive) == (n, False)  # the last client's numbers stay


class _Boom(_Through):
    def kill_process(self, **kw):
        raise ConnectionError("worker gone")


@pytest.mark.parametrize("case", ["success", "refused", "raises", "no-node"])
def test_kill_outcomes_all_end_the_handle(proc, worker0, proc_log, monkeypatch, case):
    n, pid = proc.proc_id, proc.os_pid
    if case == "refused":
        worker0.kill_process(n)  # already gone on the worker: the kill request fails
    elif case == "raises":
        monkeypatch.setattr(taskwarden, "api_manager_glbl", _Boom(api_manager_glbl))
    elif case == "no-node":
        proc.leafwarden.node = None
    proc_log.clear()
    proc.kill(True)
    msgs = [(r.levelno, r.getMessage()) for r in proc_log]
    expected = {
        "success": (logging.INFO, f"Killed worker process id: {n} (OS pid: {pid})"),
        "refused": (logging.WARNING, f"Could not kill worker process id: {n}. No running process {n}"),
        "raises": (logging.WARNING, f"Could not kill worker process id: {n}"),
        "no-node": (logging.WARNING, f"Could not kill worker process id: {n}. Have missing params"),
    }[case]
    assert msgs == [expected]
    if case == "raises":
        assert proc_log[0].exc_info[0] is ConnectionError
    assert not proc.alive and proc.worker.removed == [n]


def test_a_kill_interrupted_before_the_handle_is_dead_is_done_whole_by_the_next(proc, worker0, monkeypatch):
    class Interrupted(_Boom):
        def kill_process(self, **kw):
            raise KeyboardInterrupt

    api_manager_glbl.calls.clear()
    n = proc.proc_id
    monkeypatch.setattr(taskwarden, "api_manager_glbl", Interrupted(api_manager_glbl))
    with pytest.raises(KeyboardInterrupt):
        proc.kill()
    assert proc.alive and proc.worker.removed == []
    monkeypatch.setattr(taskwarden, "api_manager_glbl", api_manager_glbl)
    proc.kill()
    assert len(kills()) == 1 and not worker0.processes[n].alive
    assert not proc.alive and proc.worker.removed == [n]


def test_kill_async_is_handed_on(proc):
    api_manager_glbl.calls.clear()
    proc.kill(kill_async=True)
    assert kills()[0]["kill_async"] is True


def test_never_loaded_handle_is_already_dead(handles, worker0, proc_log):
    api_manager_glbl.calls.clear()
    p = handles(worker0.local_node())
    with p:
        pass
    assert kills() == [] and [r.getMessage() for r in proc_log] == ["Process is already dead"]
    assert p.worker.removed == []


def test_with_block_kills_once_and_lets_the_error_through(worker0, csv_conf, handles):
    api_manager_glbl.calls.clear()
    w = WorkerRecorder()
    with pytest.raises(KeyError):
        with handles(worker0.local_node(), w) as p:
            p.load(csv_conf)
            raise KeyError("inside")
    assert len(kills()) == 1 and not p.alive and w.removed == [p.proc_id]
    p.__del__()  # the later finalisation only finds it dead
    assert len(kills()) == 1


SCRIPT = """
import sys
from standins.worker import WorkerStandin
from kelvaracore.taskwarden import Process
from kelvaracore.baseglyphs import Baseglyphs

class W:
    region = None
    def remove_proc_from_cache(self, proc_id):
        pass

w = WorkerStandin(process=0).start()
import pandas as pd
w.load_script = {"df": pd.DataFrame({"a": [1], "b": [2]})}
conf = {"conn_type": "S3", "s3_bucket": "b", "file_path": "d.csv"}
MODE
"""


@pytest.mark.parametrize("mode", [
    "with Process(node=w.local_node(), worker=W()) as p:\n    p.load(conf)\n",
    "p = Process(node=w.local_node(), worker=W())\np.load(conf)\np.kill()\nq = Process(node=w.local_node(), worker=W())\n",
])
def test_script_ends_at_once_with_nothing_on_stderr(run_py, mode):
    r = run_py(SCRIPT.replace("MODE", mode))
    assert r.returncode == 0 and r.stderr == ""


class _GatedCycle(_Through):
    """The worksheet manager, holding the heartbeat's first read of its client
    (the read right after the pause) until `go` is set."""

    def __init__(self, real):
        super().__init__(real)
        self.reading, self.go = threading.Event(), threading.Event()

    @property
    def wirecaller(self):
        if threading.current_thread() is not threading.main_thread() and not self.reading.is_set():
            self.reading.set()
            self.go.wait(WAIT)
        return self.real.wirecaller


def test_a_handle_its_worker_marks_dead_ends_its_heartbeat(proc, worker0, proc_log):
    [t] = heartbeat_threads(proc)
    proc.alive = False  # what a terminated worker does to its processes
    t.join(WAIT)
    assert not t.is_alive()
    api_manager_glbl.calls.clear()
    proc_log.clear()
    proc.kill()
    assert kills() == [] and [r.getMessage() for r in proc_log] == ["Process is already dead"]


def test_a_handle_marked_dead_after_its_beat_passed_the_pause_sends_no_beat(period, proc, worker0, monkeypatch):
    [t] = heartbeat_threads(proc)
    gated = _GatedCycle(proc.leafwarden)
    monkeypatch.setattr(proc, "leafwarden", gated)
    assert gated.reading.wait(WAIT)  # the cycle's pause is over, its client not yet read
    proc.alive = False
    gated.go.set()
    t.join(WAIT)
    assert not t.is_alive() and beats(worker0) == 0
