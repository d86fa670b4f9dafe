"""Worker pods of a Kubernetes region, each served by a worker stand-in on
process 0 at the pod's address (the console client's port 80 of a login
without TLS), reached through `Ingress`:

    def test_x(pods):
        pods(answering=["i-1"], silent=["i-2"])   # pods the console lists as running
        pods.launched()                           # and one per pod the console launches
        pods.launched(silent=True)                # ... that never answer

A silent pod accepts connections and messages but never replies."""
import pytest

from .server import WorkerStandin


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
        for prefix, (host, target) in list(self.routes.items()):
            if url.startswith(prefix):
                url = target + url[len(host):]
                break
        return self._real.create_connection(url, **kw)


@pytest.fixture
def pods(console, region, monkeypatch):
    """pods(answering=[ids], silent=[ids], records=None): worker stand-ins for
    those pods on process 0 at their Kubernetes address, listed by the console
    (as `pod` records, or the given records by instance id); pods.launched(silent=False):
    a stand-in for every pod the console launches from then on."""
    from kelvaracore import wirecaller
    ingress = Ingress(wirecaller.websocket)
    monkeypatch.setattr(wirecaller, "websocket", ingress)
    started = []
    host = f"ws://{region.k8s_config.host_dns}:80"

    def start(instance_id, silent):
        w = WorkerStandin(process=0, instance_id=instance_id)
        w.pod_address = True
        w.silent = silent
        w.start()
        started.append(w)
        ingress.routes[f"{host}/wn/{instance_id}/"] = (host, f"ws://{w.host}:{w.port}")
        return w

    def serve(answering=(), silent=(), records=None):
        for instance_id in [*answering, *silent]:
            start(instance_id, instance_id in silent)
            console.pods.append((records or {}).get(instance_id) or pod(instance_id))
        return {w.instance_id: w for w in started}

    def launched(silent=False):
        console.launch_hooks.append(lambda record: start(record["instance_id"], silent))

    serve.ingress = ingress
    serve.launched = launched
    serve.started = started
    yield serve
    for w in started:
        w.stop()
