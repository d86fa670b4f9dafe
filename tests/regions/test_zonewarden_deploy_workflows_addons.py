"""Workflow deployment into a real git server through the console stand-in,
and the add-on lookups and add-on session tokens."""
import pytest

from kelvaracore import util
from regions_testkit import messages
from standins.console_api import API, USERNAME
from standins.git_server import TOKEN, USER, git_server  # noqa: F401  (fixture)

TOKEN_PATH = API + "externalservice/externalservices/auth/"


@pytest.fixture
def service(console, git_server, home, monkeypatch):  # noqa: F811
    """The workflow service "svc": an empty repository on the git server, its meta on the console."""
    monkeypatch.setenv("GIT_CONFIG_NOSYSTEM", "1")
    git_server.create_repo("workflows", {"README.md": "workflows\n"})
    console.deployment_meta["svc"] = {"git": {"url": git_server.repo_url("workflows"), "token": TOKEN,
                                              "username": USER}}
    return git_server


@pytest.fixture
def dag_folder(tmp_path):
    d = tmp_path / "dags"
    d.mkdir()
    (d / "my_dag_dag.py").write_text("dag = 1\n")
    return d


def test_workflow_is_pushed_under_the_user_and_dag_key(default_region, service, dag_folder, records):
    assert default_region.deploy_workflow("svc", "my_dag", str(dag_folder)) is None
    assert service.log("workflows")[0] == f"Workflow for {USERNAME}/my_dag"
    assert service.files("workflows")[f"{USERNAME}/my_dag/my_dag_dag.py"] == b"dag = 1\n"
    assert messages(records, "WARNING") == []


def test_misspelt_keyword_is_warned_and_the_working_folder_deployed(default_region, service, dag_folder, tmp_path,
                                                                    monkeypatch, records):
    here = tmp_path / "here"
    here.mkdir()
    (here / "other.py").write_text("x = 1\n")
    monkeypatch.chdir(here)
    default_region.deploy_workflow("svc", "my_dag", files_pth=str(dag_folder))
    deployed = service.files("workflows")
    assert f"{USERNAME}/my_dag/other.py" in deployed and f"{USERNAME}/my_dag/my_dag_dag.py" not in deployed
    warnings = messages(records, "WARNING")
    assert "files_pth" in warnings[0] and warnings[1].startswith(f"Default DAG file {here}/my_dag_dag.py was not")
    assert messages(records, "DEBUG")[0] == f"Defaulting files_path to {here}"


@pytest.mark.parametrize("dag_key", ["1bad", "my-dag", "class", ""])
def test_invalid_dag_key_fails_before_any_request(default_region, console, dag_key):
    before = len(console.requests)
    with pytest.raises(ValueError, match="^Invalid DAG key, please use letters, numbers"):
        default_region.deploy_workflow("svc", dag_key)
    assert len(console.requests) == before


def test_failed_deployment_raises(default_region, service, dag_folder):
    service.reject_pushes("workflows")
    with pytest.raises(SystemError, match="^Could not deploy workflow files. \nCould not deploy workflow."):
        default_region.deploy_workflow("svc", "my_dag", str(dag_folder))


@pytest.fixture
def addons(console):
    console.external_services = [{"service_type": t, "key": k, "name": k, "url": f"https://{k}.addons.example/"}
                                 for t, k in [("grafana", "g1"), ("airflow", "Key-1"), ("mlflow", "g1")]]
    return console


def test_get_and_open_addon(default_region, addons, monkeypatch, records):
    opened = []
    monkeypatch.setattr(util.BrowserHelper, "smart_open", staticmethod(lambda url, print_url=True: opened.append(url)))
    first = default_region.get_addon("g1")
    assert first.external_service.service_type.value == "grafana" and default_region.get_addon("key-1") is None
    default_region.open_addon("Key-1")
    default_region.open_addon("nope")
    assert opened == ["https://Key-1.addons.example/"]
    assert messages(records, "WARNING") == ["Could not locate Addon nope"]
    addons.external_services.append({"service_type": "grafana", "key": "bare", "name": "bare", "url": None})
    default_region.reload_addon_list()
    with pytest.raises(ValueError, match="has no URL to open"):
        default_region.open_addon("bare")
    assert len(opened) == 1


@pytest.mark.parametrize("kwargs, key", [
    ({"url": "https://Key-1.x.y:9/"}, "key-1"),
    ({"url": "http://user:pw@MiXeD.Host.example:8080/path?q=1"}, "mixed"),
    ({"url": "https://single/"}, "single"),
    ({"key": "given", "url": "not a url", "addon": "ignored"}, "given"),
    ({"url": "https://from-url.x/", "addon": "addon"}, "Key-1"),
])
def test_addon_session_token_key(default_region, addons, kwargs, key):
    if kwargs.get("addon") == "addon":
        kwargs["addon"] = default_region.get_addon("Key-1")
    assert default_region.get_addon_session_token(**kwargs) == "svc-token-" + key
    assert addons.requests[-1].body == f"ext_svc_key={key}".encode()


@pytest.mark.parametrize("kwargs, message", [
    ({"url": "host.example/path"}, "^Could not parse url='host.example/path' Please use url='http(s)://"),
    ({}, "^One of url, key or addon must be provided.$"),
])
def test_addon_session_token_without_a_key(default_region, addons, kwargs, message):
    before = addons.count(TOKEN_PATH)
    with pytest.raises(ValueError, match=message.replace("(s)", r"\(s\)")):
        default_region.get_addon_session_token(**kwargs)
    assert addons.count(TOKEN_PATH) == before


def test_addon_session_token_reuse_and_failure(default_region, addons, records):
    held = addons.make_token(None, exp_in=600)
    assert default_region.get_addon_session_token(token=held) == held and addons.count(TOKEN_PATH) == 0
    assert messages(records, "DEBUG")[-1] == f"Reusing existing token ..{held[-4:]} since it is not expired."
    addons.fail(TOKEN_PATH, 500, {"msg": "vault sealed"})
    with pytest.raises(SystemError, match="^Could not get session token for Add-on with key 'g1'. "):
        default_region.get_addon_session_token(key="g1", token="garbage-abcd")
    assert messages(records, "ERROR") == ["Error parsing existing JWT token: ..abcd. Will get a new one."]
