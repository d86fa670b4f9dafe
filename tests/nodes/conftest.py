"""Fixtures of the worker node management tests (the console stand-in and
the region of its login come from the shared fixtures): worker pods served
by worker stand-ins; nodes whose deep copy can be slowed down."""
import copy
import time

import pytest

from kelvaracore.skyframe import K8sSkyberth, NodeState
from standins.worker import WorkerStandin

RUNNING = NodeState.RUNNING


@pytest.fixture
def cm():
    """A cloud manager of its own (the process-wide one is tested apart)."""
    from kelvaracore.skyberth import CloudManager
    return CloudManager()


def pod(instance_id, state="RUNNING", name=None, service_type="cloud_worker", ready=False):
    """A pod record as the console lists it."""
    return {"name": name or "wn-" + instance_id, "wn_type": {"name": "Small", "cpu_cores": 2, "memory_gb": 8},
            "service_type": service_type, "container_image": "reg/worker:2.0", "instance_id": instance_id,
            "state": state, "ready": ready, "creation_time": "2026-12-16T10:00:00Z"}


class Ingress:
    """Name resolution of the region's worker address: a pod is reached at
    ws://{console host}:80/wn/{instance id}/w0/ (the console client's port of a
    login without TLS); each pod's connection goes to the stand-in serving it,
    with the path the client built."""

    def __init__(self, real):
        self._real = real
        self.routes = {}
        self.urls = []

    def __getattr__(self, name):
        return getattr(self._real, name)

    def create_connection(self, url, **kw):
        self.urls.append(url)
        for prefix, (host, target) in self.routes.items():
            if url.startswith(prefix):
                url = target + url[len(host):]
                break
        return self._real.create_connection(url, **kw)


@pytest.fixture
def pods(console, region, monkeypatch):
    """pods(answering=[ids], silent=[ids]): worker stand-ins for those pods on
    process 0 at their Kubernetes address, listed by the console as running."""
    from kelvaracore import wirecaller
    ingress = Ingress(wirecaller.websocket)
    monkeypatch.setattr(wirecaller, "websocket", ingress)
    started = []

    def serve(answering=(), silent=()):
        for instance_id in [*answering, *silent]:
            w = WorkerStandin(process=0, instance_id=instance_id)
            w.pod_address = True
            w.silent = instance_id in silent
            w.start()
            started.append(w)
            host = f"ws://{region.k8s_config.host_dns}:80"
            ingress.routes[f"{host}/wn/{instance_id}/"] = (host, f"ws://{w.host}:{w.port}")
            console.pods.append(pod(instance_id))
        return {w.instance_id: w for w in started}

    serve.ingress = ingress
    yield serve
    for w in started:
        w.stop()


class SlowCopy(K8sSkyberth):
    """A node whose deep copy takes `copy_delay` seconds (its copies copy at once)."""
    copy_delay = 0.0

    def __deepcopy__(self, memo):
        time.sleep(self.copy_delay)
        new = SlowCopy.__new__(SlowCopy)
        memo[id(self)] = new
        new.__dict__.update(copy.deepcopy(self.__dict__, memo))
        new.copy_delay = 0.0
        return new


def node(region, instance_id="i-1", name=None, service_type="cloud_worker", ready=None, state=RUNNING,
         uuid=None, cls=K8sSkyberth):
    n = cls(region, instance_id, None, uuid or "u-" + instance_id, name if name is not None else "n-" + instance_id,
            "w.example.com", None, state=state, service_type=service_type, ready=ready)
    return n
