"""The configuration centre base: background jobs run the object's own
configure on a real thread."""
import inspect
import threading

import pytest

from kelvaracore.tunehub import ConfigCenter
from kelvaracore.tuneglyphs import KVREnvironment
from shared_testkit import WAIT


class Recorder(ConfigCenter):
    def __init__(self, hold=None):
        super().__init__()
        self.calls = []
        self.hold = hold
        self.started = threading.Semaphore(0)

    def configure(self, wait_before_running_in_secs=None):
        self.calls.append((wait_before_running_in_secs, threading.current_thread()))
        self.started.release()
        if self.hold:
            self.hold.wait(WAIT)


def joined_threads(before):
    for t in threading.enumerate():
        if t not in before and t is not threading.current_thread():
            t.join(WAIT)


def test_base_does_nothing():
    c = ConfigCenter()
    assert list(vars(c)) == ["_basetuning", "logger"]
    from kelvaracore.basetuning import basetuning_glbl
    assert c._basetuning is basetuning_glbl and c.logger.name == "kelvara.core"
    assert c._environment() is KVREnvironment.APP
    assert c.configure() is None
    before = set(threading.enumerate())
    assert c.configure_async(3) is None
    joined_threads(before)


def test_refresh_runs_the_override_on_another_thread():
    release = threading.Event()
    r = Recorder(hold=release)
    assert r.refresh_async(5) is None
    assert r.started.acquire(timeout=WAIT)
    wait, thread = r.calls[0]
    assert wait == 5 and thread is not threading.current_thread()
    assert thread.name.startswith("Thread-") and thread.daemon is threading.current_thread().daemon
    release.set()
    thread.join(WAIT)


def test_two_jobs_run_at_once():
    release = threading.Event()
    r = Recorder(hold=release)
    r.configure_async()
    r.configure_async()
    assert r.started.acquire(timeout=WAIT) and r.started.acquire(timeout=WAIT)
    assert [c[0] for c in r.calls] == [None, None] and r.calls[0][1] is not r.calls[1][1]
    release.set()
    for _, t in r.calls:
        t.join(WAIT)


def test_job_errors_go_to_the_thread_hook(monkeypatch):
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(args.exc_type))

    class Failing(ConfigCenter):
        def configure(self, wait_before_running_in_secs=None):
            raise RuntimeError("job failed")

    before = set(threading.enumerate())
    assert Failing().configure_async() is None
    joined_threads(before)
    assert seen == [RuntimeError]


def test_marks_and_signatures():
    assert ConfigCenter.configure.__isabstractmethod__ and ConfigCenter._environment.__isabstractmethod__
    assert str(inspect.signature(ConfigCenter.configure_async)) == \
        "(self, wait_before_running_in_secs: 'Optional[int]' = None) -> 'None'"
    assert [n for n in vars(ConfigCenter) if not n.startswith("__")] == \
        ["_environment", "refresh_async", "configure_async", "configure"]


def test_job_thread_takes_the_daemon_flag_of_its_starter():
    r = Recorder()
    starter = threading.Thread(target=r.configure_async, args=(1,), daemon=True)
    starter.start()
    starter.join(WAIT)
    assert r.started.acquire(timeout=WAIT)
    wait, thread = r.calls[0]
    assert wait == 1 and thread.daemon is True
    thread.join(WAIT)


def test_refresh_goes_through_configure_async_once():
    calls = []

    class Counting(ConfigCenter):
        def configure_async(self, wait_before_running_in_secs=None):
            calls.append(wait_before_running_in_secs)

    assert Counting().refresh_async(7) is None and calls == [7]
