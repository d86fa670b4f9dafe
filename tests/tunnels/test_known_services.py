"""Known services of a worker: start requests through the request manager to
the worker stand-in, and real HTTP checks of the service URLs, which the
stand-in serves on port 80 of a loopback address named in /etc/hosts."""
import pytest

from kelvaracore import burrowline
from kelvaracore.burrowline import BurrowlineManager
from standins.sshd import DOMAIN
from standins.worker import WorkerStandin, serve_services

IID = "inst-1"
PORT = 50000  # the port of a local worker's node record (its process server)


@pytest.fixture(scope="module")
def svc_worker(hosts_file):
    w = WorkerStandin(process=0, instance_id=IID).start()
    try:
        services = serve_services(w, 80)
    except OSError as e:
        w.stop()
        pytest.skip(f"port 80 of a loopback address is not available: {e}")
    w.dns = "svc-" + w.host.replace(".", "-") + "." + DOMAIN
    for name in [w.dns] + [f"{p}-wn-{IID}.{w.dns}" for p in ("vscode", "mlflow", "streamlit")]:
        hosts_file(name, w.host)
    yield w
    services.shutdown()
    w.stop()


@pytest.fixture
def worker(svc_worker, monkeypatch):
    w = svc_worker
    w.frames.clear()
    w.service_requests.clear()
    w.service_statuses[:] = []
    w.ext_svc = {"options": {"token": "svc-token"}, "fail": None}
    monkeypatch.delenv("KUBERNETES_SERVICE_HOST", raising=False)
    monkeypatch.setattr(burrowline, "_sleep", lambda s: None)
    return w


def starts(w):
    return [f.request for f in w.frames if (f.request or {}).get("meta", {}).get("meta_name") == "StartExtSvc"]


def local_node(w, cls=None):
    from kelvaracore.skyframe import LocalSkyberth
    return (cls or LocalSkyberth)(instance_id=IID, dns_address=w.dns)


class Tokens:
    def __init__(self, token="tok-123", error=None):
        self.token, self.error = token, error

    def get_access_token(self, token_validity_sec=None):
        if self.error:
            raise self.error
        return self.token


def k8s_node(w, tokens):
    from kelvaracore.skyframe import CloudRegion, K8sSkyberth
    region = CloudRegion("k8s", "standin", "Stand-in region", "standin")
    return K8sSkyberth(region, IID, None, "u-" + IID, "w-standin", w.dns, tokens, port=80)


def test_jupyter_lab_is_started_once_then_awaited(worker):
    worker.service_statuses[:] = [503, 502]
    result = BurrowlineManager().get_or_start_known_service("jupyter_lab", local_node(worker))
    assert result == (True, PORT, {"token": "svc-token"})
    [req] = starts(worker)
    assert (req["svc_name"], req["port"], req["dark_mode"], req["auto_start_after_failure"],
            req["singleton_service_per_node"]) == ("jupyter_lab", 9000, True, False, True)
    assert [r["path"] for r in worker.service_requests] == [f"/wn/{IID}/jupyter/"] * 3
    assert {r["host"] for r in worker.service_requests} == {worker.dns}
    assert {r["authorization"] for r in worker.service_requests} == {None}


def test_vscode_checks_carry_the_workers_token(worker):
    from kelvaracore.skyframe import LocalSkyberth

    class LocalWithToken(LocalSkyberth):
        def get_jwt_access_token(self, token_validity_sec=None):
            return "tok-local"
    worker.service_statuses[:] = [401]  # asks for credentials: up
    assert BurrowlineManager(dark_mode=False).get_or_start_known_service("vscode", local_node(worker, LocalWithToken)) \
        == (True, PORT, {"token": "svc-token"})
    assert starts(worker)[0]["dark_mode"] is False and starts(worker)[0]["port"] == 8080
    assert BurrowlineManager().is_svc_connection_healthy("vscode", k8s_node(worker, Tokens())) == (True, 80)
    assert [(r["host"], r["authorization"]) for r in worker.service_requests] == [
        (f"vscode-wn-{IID}.{worker.dns}", "Bearer tok-local"), (f"vscode-wn-{IID}.{worker.dns}", "Bearer tok-123")]


def test_service_that_answers_is_not_started(worker):
    assert BurrowlineManager().get_or_start_known_service("mlflow", k8s_node(worker, Tokens())) == (True, 80, None)
    assert starts(worker) == [] and len(worker.service_requests) == 1


def test_self_starting_service_is_never_started(worker, core_log):
    worker.service_statuses[:] = [503]
    m = BurrowlineManager()
    assert m.get_or_start_known_service("streamlit", local_node(worker)) == (False, -1, None)
    assert m.start_known_service("sparkui", local_node(worker)) == (-1, None)
    assert starts(worker) == []
    assert [r.getMessage() for r in core_log].count(
        "Skipping to start service sparkui on Worker since we expect it running already") == 1


def test_failed_start_is_a_connection_error(worker):
    worker.ext_svc["fail"] = ("x", "y")
    worker.service_statuses[:] = [503]
    with pytest.raises(ConnectionError) as e:
        BurrowlineManager().get_or_start_known_service("mlflow", local_node(worker))
    assert str(e.value) == "Could not connect Worker mlflow endpoint.\nx\ny"


def test_service_that_never_answers_times_out_without_error(worker, clock):
    worker.service_statuses[:] = [503] * 1000
    assert BurrowlineManager().get_or_start_known_service("jupyter_lab", local_node(worker)) \
        == (False, PORT, {"token": "svc-token"})
    # after the start, checked every 3 s until more than the 60 s limit has
    # passed: a check before each pause, the last at 60 s
    assert clock.sleeps == [3] * 21
    assert len(starts(worker)) == 1 and len(worker.service_requests) == 21


def test_node_kinds_and_names_refused_before_sending(worker):
    from kelvaracore.skyframe import LocalSkyberth

    class Plain:
        is_aws_ami = is_local_container = is_k8s = False
    m = BurrowlineManager()
    with pytest.raises(NotImplementedError, match="^Using service on this type of Worker is not supported yet$"):
        m.start_known_service("vscode", Plain())
    with pytest.raises(KeyError):
        m.get_or_start_known_service("JupyterLab", k8s_node(worker, Tokens()))
    assert starts(worker) == [] and worker.service_requests == []

    class AwsLike(LocalSkyberth):
        is_aws_ami = True
    # the retired kind: the worker is asked, then its key file cannot be had
    with pytest.raises(NotImplementedError, match="^Kelvara AI is sunsetting AWS AMI workers. Please use Kubernetes$"):
        m.start_known_service("jupyter_lab", local_node(worker, AwsLike))
    assert len(starts(worker)) == 1 and m.burrowline_list == []


def test_token_source_failure_and_fixed_answers(worker):
    m = BurrowlineManager()
    assert m.is_svc_connection_healthy("vscode", k8s_node(worker, Tokens(error=RuntimeError("no login")))) \
        == (False, -1)
    assert m.is_svc_connection_healthy("vllm", local_node(worker)) == (False, -1)
    assert worker.service_requests == []
    assert [BurrowlineManager.get_default_port(n) for n in ("JupyterLab", "MLflow-server")] == [8888, 5000]
    with pytest.raises(NotImplementedError, match="^Unknown service vscode$"):
        BurrowlineManager.get_default_port("VSCode")
    with pytest.raises(NotImplementedError):
        m.stop_known_service("jupyter_lab", local_node(worker))

