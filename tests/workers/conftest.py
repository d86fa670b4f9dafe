"""Fixtures of the worker handle tests: a worker pod of a Kubernetes region
(the shared `region` of the console stand-in's login, which also serves
termination) served by the worker stand-in (process 0 and the processes it
makes), a recorder in place of the user's region, the worker's log records,
and the shared fake clock driving the handle's fixed pauses."""
import datetime

import pytest

from kelvaracore import crewwarden
from kelvaracore.api_manager import api_manager_glbl
from kelvaracore.crewwarden import Worker
from standins.worker import WorkerStandin
from workers_testkit import IID, Region, make_node


@pytest.fixture
def user_region():
    return Region()


class Ingress:
    """The region's ingress: a pod's address ws://{any host}:80/wn/{IID}/w{n}/
    is served by the stand-in on its own port, with the path the client built."""

    def __init__(self, real, host, port):
        self._real, self.host, self.port = real, host, port

    def __getattr__(self, name):
        return getattr(self._real, name)

    def create_connection(self, url, **kw):
        head, sep, rest = url.partition(":80/")
        if url.startswith("ws://") and sep:
            url = f"ws://{self.host}:{self.port}/" + rest
        return self._real.create_connection(url, **kw)


@pytest.fixture
def pod(monkeypatch):
    """The worker stand-in of one pod: process 0 at /wn/{IID}/w0/, further
    processes made on request at /wn/{IID}/w{n}/."""
    from kelvaracore import wirecaller
    w = WorkerStandin(process=0, instance_id=IID)
    w.pod_address = True
    with w:
        monkeypatch.setattr(wirecaller, "websocket", Ingress(wirecaller.websocket, w.host, w.port))
        yield w


@pytest.fixture
def worker(pod, region, console, user_region):
    """A `Worker` on the stand-in pod, listed by the console as running."""
    console.pods.append({"name": "w1", "wn_type": {"name": "Medium", "cpu_cores": 4, "memory_gb": 16},
                         "service_type": "cloud_worker", "container_image": "team/worker:2.0", "instance_id": IID,
                         "state": "RUNNING", "ready": True, "creation_time": "2026-12-16T10:00:00Z"})
    w = Worker(user_region)
    w.assign_node(make_node(region, pod.host))
    api_manager_glbl.calls.clear()
    return w


@pytest.fixture
def clock_hooks():
    """The clock drives the worker handle's pauses and readings."""
    return crewwarden, datetime.timedelta(0)


@pytest.fixture
def wlog(log_records):
    """Records of every logger at every level while the test runs (the
    handle's own lines are on "kelvara.core.worker")."""
    import kelvaracore.chronwarden  # noqa: F401  (its configuration first)
    return log_records("", "kelvara.core", "kelvara.core.worker", "kelvara.core.sdk", "kelvara.core.websocket",
                       once=True)
