"""Worker services in the browser against the worker stand-in: the start
request, the service URLs (served on port 80 of the pod's loopback address,
named in /etc/hosts), the token put into the notebook URL, the browser as a
recorder script named by $BROWSER, and the workspace wait."""
import os

import pytest

from kelvaracore import burrowline, crewwarden
from kelvaracore.crewwarden import Worker
from standins.sshd import DOMAIN, hosts_file  # noqa: F401  (fixture)
from standins.worker import serve_services
from workers_testkit import IID, Region, lines, make_node

TOKEN = "svc-token-5f1e"


@pytest.fixture
def svc(pod, region, hosts_file, monkeypatch):  # noqa: F811
    """A handle on the pod, whose node's address is a name for the pod's
    loopback address, with its services answering on port 80."""
    try:
        services = serve_services(pod, 80)
    except OSError as e:
        pytest.skip(f"port 80 of a loopback address is not available: {e}")
    dns = "svc-" + pod.host.replace(".", "-") + "." + DOMAIN
    for name in (dns, f"vscode-wn-{IID}.{dns}", f"wsp-{IID}.{dns}"):
        hosts_file(name, pod.host)
    pod.ext_svc = {"options": {"token": TOKEN}, "fail": None}
    monkeypatch.delenv("KUBERNETES_SERVICE_HOST", raising=False)
    monkeypatch.setattr(burrowline, "_sleep", lambda s: None)
    w = Worker(Region())
    w.assign_node(make_node(region, dns))
    w.dns = dns
    yield w
    services.shutdown()


@pytest.fixture
def browser(tmp_path, monkeypatch):
    """The URLs the browser was asked to open ($BROWSER names a recorder script)."""
    record = tmp_path / "opened.txt"
    script = tmp_path / "browser.sh"
    script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$1" >> "{record}"\n')
    script.chmod(0o755)
    monkeypatch.setenv("BROWSER", str(script))
    return lambda: record.read_text().splitlines() if record.exists() else []


def starts(pod):
    return [f.request for f in pod.frames if (f.request or {}).get("meta", {}).get("meta_name") == "StartExtSvc"]


def no_secret_in(records, *secrets):
    for r in records:
        text = r.getMessage() + repr(r.args)
        assert not any(s in text for s in secrets), text


def test_notebook_url_only(svc, pod, browser, wlog, capsys):
    url = svc.open_notebook(get_url_only=True)
    assert url == f"http://{svc.dns}/wn/{IID}/jupyter/?token={TOKEN}"
    [req] = starts(pod)
    assert (req["svc_name"], req["dark_mode"], req["auto_start_after_failure"], req["singleton_service_per_node"]) \
        == ("jupyter_lab", True, False, True)
    assert browser() == []
    assert lines(wlog, level="INFO")[0] == f"Preparing notebook server on w1 (instance_id: {IID})."
    no_secret_in(wlog, TOKEN)
    assert TOKEN not in capsys.readouterr().out


def test_notebook_in_the_browser(svc, pod, browser, wlog, capsys):
    url = svc.open_notebook(dark_mode=False)
    assert browser() == [url] and url.endswith("?token=" + TOKEN)
    assert starts(pod)[0]["dark_mode"] is False
    no_secret_in(wlog, TOKEN)
    assert TOKEN not in capsys.readouterr().out  # handed to the browser without printing it


def test_code_editor(svc, pod, browser, wlog):
    assert svc.open_vscode(get_url_only=True) == (f"http://vscode-wn-{IID}.{svc.dns}/", TOKEN)
    assert browser() == []
    url, token = svc.open_vscode()
    assert browser() == [url] and token == TOKEN
    assert [r["svc_name"] for r in starts(pod)] == ["vscode", "vscode"]
    assert lines(wlog, level="INFO")[0] == "Preparing VS Code on w1."
    no_secret_in(wlog, TOKEN)


@pytest.mark.parametrize("options", [None, {}, {"other": "x"}])
def test_no_token_from_the_worker(svc, pod, browser, options):
    pod.ext_svc = {"options": options, "fail": None}
    with pytest.raises(ConnectionError, match="^Could not receive a token for Notebook$"):
        svc.open_notebook(get_url_only=True)
    with pytest.raises(ConnectionError, match="^Could not receive a token for VS Code$"):
        svc.open_vscode(get_url_only=True)
    assert browser() == []


def test_a_refused_start_passes_through(svc, pod):
    pod.ext_svc = {"options": None, "fail": ("No GPU", "driver missing")}
    with pytest.raises(ConnectionError, match="Could not connect Worker jupyter_lab endpoint"):
        svc.open_notebook()


def test_workspace_answering_after_two_tries(svc, pod, browser, monkeypatch, wlog):
    pauses = []
    monkeypatch.setattr(crewwarden, "_sleep", pauses.append)
    pod.service_statuses[:] = [503, 502]
    url = svc.open_workspace()
    assert url == f"http://wsp-{IID}.{svc.dns}/" and browser() == [url]
    assert pauses == [1, 1] and starts(pod) == []
    assert lines(wlog, level="INFO") == ["Opening w1.", f"Waiting for w1 to be responsive: {url}"]


def test_workspace_that_never_answers(svc, pod, browser, monkeypatch, wlog):
    pauses = []
    monkeypatch.setattr(crewwarden, "_sleep", pauses.append)
    pod.service_statuses[:] = [503] * 61
    url = svc.open_workspace()
    assert url == f"http://wsp-{IID}.{svc.dns}/" and browser() == []
    assert pauses == [1] * 60 and len(pod.service_requests) == 60
    assert lines(wlog, level="ERROR") == ["Timed out waiting for w1 to be responsive."]
    assert sum(m.startswith("Waiting for") for m in lines(wlog)) == 1


def test_workspace_url_only_at_the_first_answer(svc, browser, monkeypatch):
    pauses = []
    monkeypatch.setattr(crewwarden, "_sleep", pauses.append)
    assert svc.open_workspace(get_url_only=True) == f"http://wsp-{IID}.{svc.dns}/"
    assert pauses == [] and browser() == []


def test_workspace_credentials_go_only_to_the_caller(region, pod, wlog):
    user = Region()
    w = Worker(user)
    w.assign_node(make_node(region, pod.host, state=crewwarden.NodeState.TERMINATED))
    assert w.get_workspace_credentials() == ("ada", "s3cret-pass")
    assert user.credential_requests == [IID]
    no_secret_in(wlog, "s3cret-pass")
    with pytest.raises(AssertionError, match="^Could not locate instance_id$"):
        Worker(user).get_workspace_credentials()


def test_terminating_refusals_come_before_the_tunnel_module_is_loaded(run_py):
    r = run_py("""
        import sys
        from kelvaracore.crewwarden import Worker
        from kelvaracore.skyframe import CloudRegion, K8sSkyberth, NodeState
        region = CloudRegion("k8s", "standin", "Stand-in region", "standin")
        w = Worker(None)
        w.assign_node(K8sSkyberth(region, "i-1", None, "u", "w1", "h", None, state=NodeState.SHUTTING_DOWN))
        for call in (w.open_notebook, w.open_vscode, w.open_workspace):
            try:
                call()
            except ConnectionError as e:
                print(e)
        print("kelvaracore.burrowline" in sys.modules, "kelvaracore.util" in sys.modules)
        w2 = Worker(None)
        try:
            w2.open_notebook()
        except AssertionError as e:
            print(e)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-5:] == [
        "This worker is terminated. Please create a new worker.",
        "This worker is terminated. Please create a new worker.",
        "This workspace is terminated. Please create a new workspace.",
        "False True",  # the typed list of the process record came from the helper module
        "No Worker internal object located"]


def test_the_browser_helper_honours_browser(tmp_path, monkeypatch, browser, capsys):
    from kelvaracore.util import BrowserHelper
    assert BrowserHelper.smart_open("http://a.example/x") is True
    assert BrowserHelper.smart_open(url="http://b.example/y", print_url=False) is True
    assert browser() == ["http://a.example/x", "http://b.example/y"]
    assert capsys.readouterr().out == "http://a.example/x\n"
    record = tmp_path / "line.txt"
    monkeypatch.setenv("BROWSER", f"sh -c 'echo \"$0\" > {record}' %s" + os.pathsep + "ignored")
    BrowserHelper.smart_open("http://c.example/z", print_url=False)
    assert record.read_text().strip() == "http://c.example/z"
