"""Fixtures of the worker handle tests: a worker pod of a Kubernetes region
served by the worker stand-in (process 0 and the processes it makes), the
region's console stand-in (termination), a recorder in place of the user's
region, the worker's log records and a fake clock for the fixed pauses."""
import pytest

from kelvaracore import crewwarden
from kelvaracore.api_k8s import K8sConfig
from kelvaracore.api_manager import api_manager_glbl
from kelvaracore.crewwarden import Worker
from kelvaracore.skyframe import K8sRegion
from standins.console_api import USER_EMAIL, USERNAME, ConsoleAPI
from standins.worker import WorkerStandin
from workers_testkit import IID, Clock, Region, make_node


@pytest.fixture
def user_region():
    return Region()


@pytest.fixture
def console():
    with ConsoleAPI() as api:
        yield api


@pytest.fixture
def k8s_region(console, home):
    """The Kubernetes region of a login saved in ~/.kelvara/core.conf."""
    from kelvaracore.basetuning import Basetuning
    login = K8sConfig(host_url=console.url, email=USER_EMAIL, username=USERNAME,
                      refresh_token=console.make_token("refresh"))
    Basetuning().save_k8s_config_list([login])
    return K8sRegion(Basetuning().get_k8s_config_list()[0])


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
def worker(pod, k8s_region, console, user_region):
    """A `Worker` on the stand-in pod, listed by the console as running."""
    console.pods.append({"name": "w1", "wn_type": {"name": "Medium", "cpu_cores": 4, "memory_gb": 16},
                         "service_type": "cloud_worker", "container_image": "team/worker:2.0", "instance_id": IID,
                         "state": "RUNNING", "ready": True, "creation_time": "2026-12-16T10:00:00Z"})
    w = Worker(user_region)
    w.assign_node(make_node(k8s_region, pod.host))
    api_manager_glbl.calls.clear()
    return w


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(crewwarden, "_sleep", c.sleep)
    monkeypatch.setattr(crewwarden, "_now", c.read)
    return c


@pytest.fixture
def wlog(log_records):
    """Records of every logger at every level while the test runs (the
    handle's own lines are on "kelvara.core.worker")."""
    import kelvaracore.chronwarden  # noqa: F401  (its configuration first)
    return log_records("", "kelvara.core", "kelvara.core.worker", "kelvara.core.sdk", "kelvara.core.websocket",
                       once=True)
