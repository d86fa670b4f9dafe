"""Experiment tracking: mlflow pointed at the region's tracking service (a
real MLflow server the console stand-in lists) or at the local SQLite store
under HOME, the experiment found or created there, and the facade that logs
instead of raising, with its default console client built in a fresh
interpreter from the container's variables."""
import json
import logging
import os
import subprocess
import sys
import threading
import time

import pytest
import requests

mlflow = pytest.importorskip("mlflow")
import mlflow.exceptions  # noqa: E402

from kelvaracore.baseglyphs import Baseglyphs
from kelvaracore.deckcaller import DeckcallerFactory
from kelvaracore.trialkit import MLFlowTrackingServerMgr, experiments
from shared_testkit import messages
from standins.console_api import API, USER_EMAIL
from standins.hostile import HostilePeer
from standins.loopback import Recorder
from standins.loopback import free_port
from standins.mlflow_server import mlflow_server  # noqa: F401  (fixture)

NOT_CONFIGURED = ("Could not configure MLflow service. Please make sure you entered the correct service_name or "
                  "service_key params.")


@pytest.fixture(autouse=True)
def tracking_state(monkeypatch):
    """mlflow's tracking URI and the variables configure writes: unset for
    the test, put back afterwards; the run-time context's user is ada."""
    for name in ("MLFLOW_TRACKING_URI", "MLFLOW_TRACKING_TOKEN", "LOGNAME", "KVR_USER_EMAIL"):
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("KVR_USERNAME", "ada")
    mlflow.set_tracking_uri(None)
    yield
    mlflow.end_run()
    mlflow.set_tracking_uri(None)


@pytest.fixture
def local_store(home, monkeypatch):
    """The local store's paths under the test's HOME (they are fixed when the
    constants' module loads)."""
    db = str(home / "kelvara" / "mlflow" / "mlflow.db")
    paths = {"MLFLOW_DEFAULT_DB": db, "MLFLOW_DEFAULT_CONN_STR": "sqlite:///" + db,
             "MLFLOW_DEFAULT_ARTIFACTS_DIR": str(home / "kelvara" / "mlflow" / "mlruns")}
    for name, value in paths.items():
        monkeypatch.setattr(Baseglyphs, name, value)
    return paths


@pytest.fixture
def records(log_records):
    """Every record at every level: this module's and any other library's."""
    return log_records("", "kelvara.core", "mlflow", once=True)


def leaks(records, secret):
    fmt = logging.Formatter()
    return [r for r in records if secret in r.getMessage() + repr(r.args) + (fmt.formatException(r.exc_info)
                                                                            if r.exc_info else "")]


@pytest.fixture
def manager(console):
    caller = DeckcallerFactory.create(console.url, refresh_token=console.make_token("refresh"), email=USER_EMAIL)
    return MLFlowTrackingServerMgr(caller)


def service(key, name, url):
    return {"service_type": "mlflow", "key": key, "name": name, "url": url}


def test_tracking_service_gets_the_experiment_and_the_run(manager, console, mlflow_server, records):
    # The real tracking server answers its first requests slowly on a busy
    # machine (it creates and migrates its store); the bound itself is the
    # dripping-service tests' subject, so this one gets a generous one.
    manager.deckcaller.NORMAL_APIS_TIMEOUT = 120
    console.external_services = [service("G1", "other", "http://nowhere.invalid"),
                                 service("E1", "tracking", mlflow_server.url)]
    exp_id, name, external = manager.configure(service_key="E1", experiment_name="e")
    assert (name, external) == ("tracking", True)
    assert mlflow.get_tracking_uri() == mlflow_server.url and os.environ["MLFLOW_TRACKING_TOKEN"] == "svc-token-E1"
    assert os.environ["LOGNAME"] == "ada"
    mlflow.log_metric("m", 1.0)
    run_id = mlflow.active_run().info.run_id
    mlflow.end_run()
    run = requests.get(mlflow_server.url + "/api/2.0/mlflow/runs/get", params={"run_id": run_id}, timeout=30).json()
    assert [(m["key"], m["value"]) for m in run["run"]["data"]["metrics"]] == [("m", 1.0)]
    exp = requests.get(mlflow_server.url + "/api/2.0/mlflow/experiments/get", params={"experiment_id": exp_id},
                       timeout=30).json()["experiment"]
    assert {t["key"]: t["value"] for t in exp["tags"]} == {"kelvara": "yes", "mlflow.user": "ada"}
    assert f"Created experiment on Mlflow service. id: {exp_id}" in messages(records, logging.INFO)
    # Found by name the second time, by the service's name this time, under another user: nothing changes.
    assert manager.configure(service_name="tracking", experiment_name="e", username="bob") == (exp_id, "tracking",
                                                                                               True)
    assert os.environ["LOGNAME"] == "bob" and f"Experiment to log name exists. id: {exp_id}" in messages(records)
    assert len(mlflow_server.client().search_experiments(filter_string="name = 'e'")) == 1
    assert not leaks(records, "svc-token-E1")


def test_unknown_service_falls_back_to_the_local_store(manager, console, local_store, records, monkeypatch):
    monkeypatch.setenv("MLFLOW_TRACKING_TOKEN", "earlier")
    console.external_services = [service("E1", "tracking", "http://nowhere.invalid")]
    first = manager.configure(service_name="x", experiment_name="e")
    errors = messages(records, logging.ERROR)
    assert errors[0].startswith("Error getting add-on key: 'None' name: 'x'. \nMessage: Service with key: ")
    assert errors[1].startswith("Error while getting tracking server settings. \nmessage: error - ")
    assert first[1:] == (None, False) and first[0] is not None
    assert mlflow.get_tracking_uri() == local_store["MLFLOW_DEFAULT_CONN_STR"]
    assert os.path.isfile(local_store["MLFLOW_DEFAULT_DB"]) and os.path.isdir(local_store["MLFLOW_DEFAULT_ARTIFACTS_DIR"])
    assert os.environ["MLFLOW_TRACKING_TOKEN"] == "earlier"  # nothing removes an earlier service's token
    assert manager.configure(service_name="x", experiment_name="e") == first
    exp = mlflow.tracking.MlflowClient().get_experiment(first[0])
    assert exp.artifact_location == local_store["MLFLOW_DEFAULT_ARTIFACTS_DIR"]
    assert exp.tags == {"kelvara": "yes", "mlflow.user": "ada"}


@pytest.mark.parametrize("name, said", [("", "Invalid experiment name: ''"), (" ", "Invalid experiment name: ' '"),
                                        (5, "Invalid experiment name: 5. Expects a string.")])
def test_a_name_mlflow_refuses_is_refused_before_the_local_store_opens(name, said, manager, local_store):
    with pytest.raises(mlflow.exceptions.MlflowException) as caught:
        manager.configure(experiment_name=name)
    assert (caught.value.message, caught.value.error_code) == (said, "INVALID_PARAMETER_VALUE")
    assert not os.path.exists(local_store["MLFLOW_DEFAULT_DB"])


TOKEN_PATH = API + "externalservice/externalservices/auth/"
LIST_PATH = API + "externalservice/externalservices/"


@pytest.mark.parametrize("failure, record", [
    ("token", "Getting add-on token failed. key: E1. \nop_result success: False\nmsg: Could not get add-on token."),
    ("list", "Error getting add-on key: 'E1' name: 'None'. \nMessage: "),
    ("unreachable", "Could not configure external experiment service"),
])
def test_console_failures_fall_back_without_raising(failure, record, manager, console, local_store, records):
    console.external_services = [service("E1", "tracking", "http://nowhere.invalid")]
    if failure == "token":
        console.fail(TOKEN_PATH, 400, {"msg": "no token"})
    elif failure == "list":
        console.fail(LIST_PATH, 500)
    else:
        manager.deckcaller = DeckcallerFactory.create(f"http://127.0.0.1:{free_port()}", refresh_token="r",
                                                      email=USER_EMAIL)
    assert manager.configure(service_key="E1") == (None, None, False)
    ours = [r for r in records if r.levelno == logging.ERROR and r.getMessage().startswith(record)]
    assert len(ours) == 1 and bool(ours[0].exc_info) == (failure == "unreachable")
    assert mlflow.get_tracking_uri() == local_store["MLFLOW_DEFAULT_CONN_STR"]
    assert "LOGNAME" not in os.environ and "MLFLOW_TRACKING_TOKEN" not in os.environ


@pytest.mark.parametrize("through", ["address", "proxy"])
def test_an_address_read_as_two_hosts_gets_no_token(through, manager, console, local_store, records, monkeypatch):
    with Recorder("127.0.0.1") as listed, Recorder("127.0.0.3") as other:
        port = lambda peer: peer.url.rsplit(":", 1)[1]  # noqa: E731
        two_hosts = f"http://127.0.0.3:{port(other)}\\@127.0.0.1:{port(listed)}"
        if through == "proxy":
            for name in ("NO_PROXY", "no_proxy"):
                monkeypatch.delenv(name, raising=False)
            # The console is reached over http: only the tracking service's
            # https requests would go through this proxy.
            monkeypatch.setenv("HTTPS_PROXY", two_hosts.replace("http://", "http://pu:PW@"))
            two_hosts = "https://tracking.invalid:5000"
        console.external_services = [service("E1", "tracking", two_hosts)]
        assert manager.configure(service_key="E1", experiment_name="e")[1:] == (None, False)
    assert other.requests == [] and listed.requests == []
    assert "MLFLOW_TRACKING_TOKEN" not in os.environ
    assert mlflow.get_tracking_uri() == local_store["MLFLOW_DEFAULT_CONN_STR"]
    refused = [r for r in records if r.getMessage() == "Could not configure external experiment service"]
    assert f"The tracking service's {through} names two hosts: http://" in str(refused[0].exc_info[1])


@pytest.mark.parametrize("behaviour", ["byte_drip", "header_drip"])
def test_a_dripping_tracking_service_ends_at_the_console_time_out(behaviour, manager, console, monkeypatch):
    monkeypatch.setenv("MLFLOW_HTTP_REQUEST_MAX_RETRIES", "3")
    manager.deckcaller.NORMAL_APIS_TIMEOUT = 2
    with HostilePeer(behaviour) as peer:
        console.external_services = [service("E1", "tracking", peer.url.rstrip("/"))]
        start = time.monotonic()
        with pytest.raises(requests.ReadTimeout, match="^The tracking service call timed out: no whole reply within 2"):
            manager.configure(service_key="E1", experiment_name="e")
        assert time.monotonic() - start < 2 + 3
    # mlflow's own bounds held only for the call: the user's settings are back
    assert os.environ["MLFLOW_HTTP_REQUEST_MAX_RETRIES"] == "3" and "MLFLOW_HTTP_REQUEST_TIMEOUT" not in os.environ


def test_a_tracking_call_changes_nothing_of_the_process_while_it_runs(manager, console, monkeypatch):
    # While configure waits for a dripping service, another thread's and a
    # child process's mlflow settings are the user's, and a change the user
    # makes meanwhile is still there when configure has ended (the peer ends
    # the call when it closes).
    monkeypatch.setenv("MLFLOW_HTTP_REQUEST_MAX_RETRIES", "3")
    manager.deckcaller.NORMAL_APIS_TIMEOUT = 120
    outcomes = []

    def configure():
        try:
            manager.configure(service_key="E1", experiment_name="e")
        except requests.RequestException as e:
            outcomes.append(e)

    def mlflow_settings():
        return {k: v for k, v in os.environ.items() if k.startswith("MLFLOW_HTTP")}

    call = threading.Thread(target=configure)
    with HostilePeer("byte_drip") as peer:
        console.external_services = [service("E1", "tracking", peer.url.rstrip("/"))]
        call.start()
        while not peer.requests_seen and call.is_alive():
            time.sleep(0.01)
        during = mlflow_settings()
        child = subprocess.run([sys.executable, "-c", "import json, os; print(json.dumps(dict(os.environ)))"],
                               capture_output=True, text=True, timeout=60)
        monkeypatch.setenv("MLFLOW_HTTP_REQUEST_TIMEOUT", "77")  # the user's own change while the call runs
        running = call.is_alive()
    call.join()
    assert running and len(outcomes) == 1
    assert during == {"MLFLOW_HTTP_REQUEST_MAX_RETRIES": "3"}
    assert {k: v for k, v in json.loads(child.stdout).items() if k.startswith("MLFLOW_HTTP")} == during
    assert mlflow_settings() == {"MLFLOW_HTTP_REQUEST_MAX_RETRIES": "3", "MLFLOW_HTTP_REQUEST_TIMEOUT": "77"}


@pytest.mark.parametrize("timeout", [None, (1, 2)], ids=["none", "connect and read"])
def test_the_console_clients_time_out_in_its_other_forms_bounds_the_tracking_calls(timeout, manager, console):
    manager.deckcaller.NORMAL_APIS_TIMEOUT = timeout
    found = json.dumps({"experiment": {"experiment_id": "7", "name": "e"}}).encode()
    with HostilePeer("body", prefix=found) as peer:
        console.external_services = [service("E1", "tracking", peer.url.rstrip("/"))]
        assert manager.configure(service_key="E1", experiment_name="e") == ("7", "tracking", True)
    head = peer.requests_seen[0].split(b"\r\n\r\n")[0].split(b"\r\n")
    assert head[0] == b"GET /api/2.0/mlflow/experiments/get-by-name?experiment_name=e HTTP/1.1"
    assert b"Authorization: Bearer svc-token-E1" in head


FIND_PATH = "/api/2.0/mlflow/experiments/get-by-name"
CREATE_PATH = "/api/2.0/mlflow/experiments/create"
# configure's two requests when the experiment is new, each with the token the console issued
WITH_THE_SERVICES_TOKEN = [("GET", FIND_PATH, "Bearer svc-token-E1"), ("POST", CREATE_PATH, "Bearer svc-token-E1")]


def reached(host):
    """(method, path, Authorization) of each request a recorded host got."""
    return [(method, target.split("?")[0], headers.get("authorization")) for method, target, headers in host.requests]


def test_a_thread_pointing_mlflow_elsewhere_meanwhile_gets_nothing(manager, console, mlflow_server, monkeypatch):
    # Right after configure points mlflow at the service, another thread of
    # the user's points it at the user's own server: configure's requests,
    # and the token, still go to the service, and the thread's setting stands.
    manager.deckcaller.NORMAL_APIS_TIMEOUT = 120
    set_uri = mlflow.set_tracking_uri
    with mlflow_server.recorded() as tracking, Recorder("127.0.0.3") as users:
        def then_another_thread(uri):
            set_uri(uri)
            if uri == tracking.url:
                other = threading.Thread(target=set_uri, args=(users.url,))
                other.start()
                other.join()

        monkeypatch.setattr(mlflow, "set_tracking_uri", then_another_thread)
        console.external_services = [service("E1", "tracking", tracking.url)]
        exp_id, name, external = manager.configure(service_key="E1", experiment_name="raced")
    assert users.requests == []
    assert reached(tracking) == WITH_THE_SERVICES_TOKEN
    assert (name, external) == ("tracking", True) and mlflow_server.client().get_experiment(exp_id).name == "raced"
    assert mlflow.get_tracking_uri() == users.url


def test_the_local_store_is_used_whatever_another_thread_sets_meanwhile(manager, local_store, monkeypatch):
    set_uri = mlflow.set_tracking_uri
    with Recorder("127.0.0.3") as users:
        def then_another_thread(uri):
            set_uri(uri)
            if uri == local_store["MLFLOW_DEFAULT_CONN_STR"]:
                other = threading.Thread(target=set_uri, args=(users.url,))
                other.start()
                other.join()

        monkeypatch.setattr(mlflow, "set_tracking_uri", then_another_thread)
        exp_id, _, external = manager.configure(experiment_name="local")
    assert users.requests == [] and external is False
    assert mlflow.tracking.MlflowClient(local_store["MLFLOW_DEFAULT_CONN_STR"]).get_experiment(exp_id).name == "local"


@pytest.mark.parametrize("source", ["environment", "credentials file"])
def test_the_users_own_tracking_credentials_stay_with_the_users_server(source, manager, console, mlflow_server, home,
                                                                       monkeypatch, records):
    # The user's own server, its user name and password (in the environment
    # or mlflow's credentials file) and a token of the user's: configure's
    # requests carry the service's token alone, the user's server gets
    # nothing, and the user's settings are still there afterwards.
    manager.deckcaller.NORMAL_APIS_TIMEOUT = 120
    monkeypatch.setenv("MLFLOW_TRACKING_TOKEN", "users-token")
    if source == "environment":
        monkeypatch.setenv("MLFLOW_TRACKING_USERNAME", "ada")
        monkeypatch.setenv("MLFLOW_TRACKING_PASSWORD", "users-PW")
    else:
        (home / ".mlflow").mkdir()
        (home / ".mlflow" / "credentials").write_text("[mlflow]\nmlflow_tracking_username = ada\n"
                                                      "mlflow_tracking_password = users-PW\n")
    with mlflow_server.recorded() as tracking, Recorder("127.0.0.3") as users:
        monkeypatch.setenv("MLFLOW_TRACKING_URI", users.url)
        console.external_services = [service("E1", "tracking", tracking.url)]
        exp_id, name, external = manager.configure(service_key="E1", experiment_name=f"own-{source}")
    assert users.requests == []
    assert reached(tracking) == WITH_THE_SERVICES_TOKEN
    assert mlflow_server.client().get_experiment(exp_id).name == f"own-{source}"
    warnings = messages(records, logging.WARNING)
    if source == "environment":
        assert (os.environ["MLFLOW_TRACKING_USERNAME"], os.environ["MLFLOW_TRACKING_PASSWORD"]) == ("ada", "users-PW")
        # mlflow's later calls send them to the service: said once, the password never shown
        assert warnings == [f"MLFLOW_TRACKING_USERNAME and MLFLOW_TRACKING_PASSWORD are set in the environment: "
                            f"mlflow's calls from now on send them to the tracking service 'tracking' ({tracking.url}) "
                            f"as Basic credentials in place of its token. Unset them to log to the service with its "
                            f"token."]
        assert not leaks(records, "users-PW")
    else:
        assert warnings == []


def test_a_connection_of_another_thread_never_comes_between_the_address_and_its_token(manager, console, monkeypatch):
    # Right after configure points mlflow at service A, another thread's
    # whole configure of service B runs: it waits until A's token is set
    # too, so the process ends with one service's address and that service's
    # token (before, B's address and A's token: the next call sent A's token
    # to B). Nothing is requested of the services without an experiment.
    console.external_services = [service("A", "a", "http://127.0.0.1:9/a"), service("B", "b", "http://127.0.0.1:9/b")]
    second = MLFlowTrackingServerMgr(DeckcallerFactory.create(console.url, refresh_token=console.make_token("refresh"),
                                                              email=USER_EMAIL))
    listed, b_set = threading.Event(), threading.Event()
    settings = second.get_tracking_server_settings

    def listed_then_connect(**kwargs):
        found = settings(**kwargs)
        listed.set()
        return found

    second.get_tracking_server_settings = listed_then_connect
    other = threading.Thread(target=second.configure, kwargs={"service_key": "B"})
    set_uri = mlflow.set_tracking_uri

    def then_another_thread(uri):
        set_uri(uri)
        if uri == "http://127.0.0.1:9/b":
            b_set.set()
        elif uri == "http://127.0.0.1:9/a":
            other.start()
            assert listed.wait(60)
            # Unguarded, B sets its address and token here at once; guarded,
            # it waits for A's token (this wait is well within its lock's 3 s).
            if b_set.wait(0.5):
                other.join(60)

    monkeypatch.setattr(mlflow, "set_tracking_uri", then_another_thread)
    assert manager.configure(service_key="A") == (None, "a", True)
    other.join(60)
    assert not other.is_alive()
    assert (mlflow.get_tracking_uri(), os.environ["MLFLOW_TRACKING_TOKEN"]) == ("http://127.0.0.1:9/b", "svc-token-B")


@pytest.mark.parametrize("reply, missing", [
    (b"{}", "holds no 'experiment'"),
    (b'{"experiment": {"name": "e"}}', "holds no 'experiment.experiment_id'"),
    (b'["experiment"]', "holds no 'experiment'"),
    (b"<html>", "is not JSON"),
])
def test_a_found_reply_without_the_experiment_is_the_calls_error(reply, missing, manager, console):
    with HostilePeer("body", prefix=reply) as peer:
        console.external_services = [service("E1", "tracking", peer.url.rstrip("/"))]
        with pytest.raises(mlflow.exceptions.MlflowException) as caught:
            manager.configure(service_key="E1", experiment_name="e")
    assert caught.value.message.startswith("The tracking service call: the reply to ")
    assert caught.value.message.endswith(missing)
    if missing != "is not JSON":
        assert f"the reply to {FIND_PATH} " in caught.value.message


def test_a_failed_tracking_request_raises_the_services_error(manager, console, mlflow_server):
    # mlflow's own error of the service's reply, as its client raises it.
    console.external_services = [service("E1", "tracking", mlflow_server.url)]
    with pytest.raises(mlflow.exceptions.RestException) as caught:
        manager.configure(service_key="E1", experiment_name="")
    assert caught.value.error_code == "INVALID_PARAMETER_VALUE"


def test_argument_checks():
    with pytest.raises(AssertionError):
        MLFlowTrackingServerMgr(object())
    mgr = MLFlowTrackingServerMgr(DeckcallerFactory.create("http://127.0.0.1:9"))
    with pytest.raises(AssertionError, match="^One of service_key or service_name must be provided$"):
        mgr.get_tracking_server_settings()
    with pytest.raises(SystemError, match="^experiments class cannot be instantiated. Please call methods directly, "
                                          r"e.g. experiments.some_method\(\)$"):
        experiments()


# -- the facade, with the console client of the container's variables ---------------

FACADE = """
    import json, logging, os
    import mlflow
    from kelvaracore.trialkit import experiments
    seen = []
    handler = logging.Handler(logging.DEBUG)
    handler.emit = lambda r: seen.append([r.levelname, r.getMessage(), bool(r.exc_info)])
    logger = logging.getLogger("kelvara.core")
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    result = experiments.configure(**json.loads(os.environ["CONFIGURE"]))
    print("RESULT " + json.dumps({"result": result, "records": seen, "uri": mlflow.get_tracking_uri(),
                                  "token": os.environ.get("MLFLOW_TRACKING_TOKEN")}))
"""


@pytest.fixture
def facade(console, home, run_py):
    def run(with_login=True, **kwargs):
        env = {"HOME": str(home), "KUBERNETES_SERVICE_HOST": "10.0.0.1", "KVR_USERNAME": "ada",
               "KVR_K8S_HOSTS": console.url.split("//")[1], "KVR_PRIMARY_PROTOCOL": "http",
               "KVR_USER_EMAIL": USER_EMAIL, "CONFIGURE": json.dumps(kwargs)}
        if with_login:
            env["KVR_API_TOKEN"] = console.make_token("refresh")
        clear = [k for k in os.environ if k.startswith(("MLFLOW_", "KVR_"))] + ["LOGNAME"]
        out = run_py(FACADE, env=env, clear_env=clear)
        assert out.returncode == 0, out.stderr
        return json.loads([line for line in out.stdout.splitlines() if line.startswith("RESULT ")][0][7:])
    return run


def test_facade_confirms_the_tracking_service(facade, console, mlflow_server):
    console.external_services = [service("E1", "tracking", mlflow_server.url)]
    out = facade(service_key="E1", experiment_name="from-facade")
    assert out["result"] is None and out["uri"] == mlflow_server.url and out["token"] == "svc-token-E1"
    assert out["records"][-1] == ["INFO", "Configured MLflow service tracking", False]
    assert not [r for r in out["records"] if "svc-token" in r[1]]
    assert mlflow_server.client().get_experiment_by_name("from-facade") is not None


def test_facade_without_a_service_uses_the_local_store(facade, home):
    out = facade()
    db = home / "kelvara" / "mlflow" / "mlflow.db"
    assert out["uri"] == f"sqlite:///{db}" and db.parent.is_dir() and (db.parent / "mlruns").is_dir()
    assert [r for r in out["records"] if r[0] != "DEBUG"] == [["ERROR", NOT_CONFIGURED, False]]


def test_facade_without_a_console_client_logs_and_configures_nothing(facade, home):
    out = facade(with_login=False, experiment_name="e")
    assert [r for r in out["records"] if r[0] != "DEBUG"] == [["ERROR", "Could not configure MLflow service", True]]
    assert not (home / "kelvara").exists() and out["token"] is None


def test_configure_leaves_no_audit_hook_in_the_process(run_py):
    # Every hook added in the process raises the event "sys.addaudithook",
    # a native one too: none is added by configure, and a hook that refuses
    # further ones changes nothing of it.
    child = run_py("""
        import sys
        added = []
        def watch(event, args):
            if event == "sys.addaudithook":
                added.append(event)
                raise RuntimeError("no more hooks")
        sys.addaudithook(watch)
        import json
        from kelvaracore.deckcaller import DeckcallerFactory
        from kelvaracore.trialkit import MLFlowTrackingServerMgr
        from standins.console_api import ConsoleAPI, USER_EMAIL
        from standins.hostile import HostilePeer
        found = json.dumps({"experiment": {"experiment_id": "7", "name": "e"}}).encode()
        with ConsoleAPI() as console, HostilePeer("body", prefix=found) as peer:
            caller = DeckcallerFactory.create(console.url, refresh_token=console.make_token("refresh"),
                                              email=USER_EMAIL)
            console.external_services = [{"service_type": "mlflow", "key": "E1", "name": "t",
                                          "url": peer.url.rstrip("/")}]
            print(MLFlowTrackingServerMgr(caller).configure(service_key="E1", experiment_name="e"), added)
    """, env={"KVR_USERNAME": "ada"})
    assert child.stdout.splitlines()[-1:] == ["('7', 't', True) []"], child.stderr
