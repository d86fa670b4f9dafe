"""Fixtures of the process handle tests: a worker stand-in serving process 0
(which makes the processes), small recorders for the `Worker` and its
region, a loaded process, the shared fake clock driving the handle's hooked
pauses and clock readings, and a short heartbeat period."""
import datetime
import gc
import logging
import threading

import pandas as pd
import pytest

from kelvaracore import taskwarden
from kelvaracore.api_manager import api_manager_glbl
from kelvaracore.baseglyphs import Baseglyphs
from kelvaracore.skyframe import LocalSkyberth
from standins.object_storage import moto_server, s3  # noqa: F401
from standins.worker import WorkerStandin, worker0  # noqa: F401
from shared_testkit import WAIT


class RegionRecorder:
    """The worker's region: records the session token requests and answers
    `token` (or raises `error`)."""

    def __init__(self):
        self.calls = []
        self.token = "session-token"
        self.error = None

    def get_model_api_session_token(self, **kwargs):
        self.calls.append(kwargs)
        if self.error:
            raise self.error
        return self.token


class WorkerRecorder:
    """The `Worker` a process points back to: its process list and region."""

    def __init__(self):
        self.region = RegionRecorder()
        self.processes = []
        self.removed = []

    def remove_proc_from_cache(self, proc_id):
        self.removed.append(proc_id)
        self.processes = [p for p in self.processes if p.proc_id != proc_id]


@pytest.fixture
def frame():
    return pd.DataFrame({"a": [3, 1, 2], "b": ["x", "y", "z"]})


@pytest.fixture
def csv_conf(s3, frame):
    """A connection to a CSV object in object storage, which the worker loads."""
    s3.client.put_object(Bucket=s3.bucket, Key="sales.csv", Body=frame.to_csv(index=False).encode())
    return {"conn_type": "S3", "s3_bucket": s3.bucket, "file_path": "sales.csv", "aws_region": "us-east-1",
            "aws_access_key_id": "testing", "aws_secret_access_key": "testing"}


class Recorder:
    """Takes the place of `run_step` on a handle: records the steps (the
    `rec` fixture gives a handle with one)."""

    def __init__(self):
        self.steps = []

    def __call__(self, step, record_step=True):
        self.steps.append(step)
        return "ignored"


@pytest.fixture
def rec(handles):
    p = handles(LocalSkyberth())
    r = Recorder()
    p.run_step = r
    return p, r


def params(step):
    """(kind, [(parameter name, value), ...]) of a recorded step."""
    return step.step_type.value, [(k.value, v) for k, v in step.step_params.items()]


@pytest.fixture
def handles():
    """Makes handles on nodes; every handle made is killed (quietly) when the
    test ends, so no heartbeat outlives its test."""
    made = []

    def make(node, worker=None):
        p = taskwarden.Process(node=node, worker=worker or WorkerRecorder())
        made.append(p)
        return p

    yield make
    quiet = logging.getLogger("kelvara.core.process")
    old = quiet.disabled
    quiet.disabled = True
    try:
        for p in made:
            try:
                p.kill()
            except Exception:
                pass
        # The handles are finalised here, while their logger is quiet: a
        # heartbeat thread holds its handle until it ends, and a handle
        # finalised later logs "Process is already dead" into another test.
        beats = [t for t in threading.enumerate()
                 if any(getattr(getattr(t, "_target", None), "__self__", None) is p for p in made)]
        for t in beats:
            t.join(timeout=WAIT)
        made.clear()
        gc.collect()
    finally:
        quiet.disabled = old


@pytest.fixture
def proc(worker0, csv_conf, handles):
    """A process loaded from the CSV connection, listed by its worker."""
    w = WorkerRecorder()
    p = handles(worker0.local_node(), w)
    p.load(csv_conf)
    w.processes.append(p)
    return p


@pytest.fixture
def clock_hooks():
    """The clock drives the process handle's pauses and readings; a reading
    takes a millisecond."""
    return taskwarden, datetime.timedelta(milliseconds=1)


@pytest.fixture
def period(monkeypatch):
    """A heartbeat period of 0.2 seconds."""
    monkeypatch.setattr(Baseglyphs, "PROC_HEART_BEAT_SEC", 0.2)
    return 0.2


@pytest.fixture
def proc_log(log_records):
    """Records of the process logger at every level."""
    import kelvaracore.chronwarden  # noqa: F401  (its configuration first)
    return log_records("kelvara.core.process")


def requests_of(worker, kind):
    """The requests of one kind that reached the stand-in, in order."""
    return [f.request for f in list(worker.frames)
            if isinstance(f.request, dict) and (f.request.get("meta") or {}).get("meta_name") == kind]


def sent_steps(worker):
    """(step_type, step_params) of every step sent in a RunSteps request."""
    out = []
    for r in requests_of(worker, "RunSteps"):
        for d in r.get("step_dict_list") or []:
            out.append((d["step_type"], d["step_params"]))
    return out


def heartbeat_threads(p):
    """The running heartbeat threads of handle p."""
    return [t for t in threading.enumerate()
            if getattr(getattr(t, "_target", None), "__self__", None) is p]
