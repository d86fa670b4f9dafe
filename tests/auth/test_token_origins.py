"""Credentials kept to an origin, against addresses that the URL parser and
the HTTP client could read as two hosts: a model API session token, a
console redirect, a worker handshake redirect, an app page's sign-in origin,
a workflow run's region and an add-on's key. Two loopback servers on
different ports play the region and another host; whatever form an address
takes, nothing of the region's login reaches the other host, and no request
at all when the address is read two ways."""
import base64
import sys
import types

import pytest

from kelvaracore import stagekit, zonewarden
from kelvaracore.api_def import PingRequest
from kelvaracore.baseglyphs import OPResult
from kelvaracore.basescene import basescene_glbl
from kelvaracore.chainkit import AirflowHelper
from kelvaracore.deckcaller import Deckcaller
from kelvaracore.wirecaller import WebSocketClient
from shared_testkit import CONTEXT_VARIABLES, State
from standins.console_api import API, ISSUER, USER_EMAIL, USER_PASSWORD, ConsoleAPI
from standins.loopback import Recorder
from standins.worker import WorkerStandin

REGION, TWO, OTHER, UNSENDABLE = "region", "two hosts", "other", "unsendable"

# (form, how the HTTP client reads it over http, how the websocket client
# reads it over ws/wss). {R} and {O} are the region's and the other host's
# "127.0.0.1:port", {rport} the region's port; {s} the scheme, {S} in upper case.
FORMS = [
    ("backslash", "{s}://{O}\\@{R}", TWO, REGION),
    ("two backslashes", "{s}://{O}\\\\@{R}", TWO, REGION),
    ("quoted backslash", "{s}://{O}%5C@{R}", REGION, REGION),
    ("backslash then tab", "{s}://{O}\\\t@{R}", TWO, REGION),
    ("tab then backslash", "{s}://{O}\t\\@{R}", UNSENDABLE, REGION),
    ("tab in the user", "{s}://{O}\t@{R}", REGION, REGION),
    ("tab in the host", "{s}://127.0.\t0.1:{rport}", UNSENDABLE, REGION),
    ("user of the other host", "{s}://{O}@{R}", REGION, REGION),
    ("user of the region", "{s}://{R}@{O}", OTHER, OTHER),
    ("upper-case scheme", "{S}://{R}", REGION, UNSENDABLE),  # the websocket client knows "ws"/"wss" only
    ("the other host", "{s}://{O}", OTHER, OTHER),
]
HTTP_FORMS = [pytest.param(form, reading, id=name) for name, form, reading, _ in FORMS]
WS_FORMS = [pytest.param(form, reading, id=name) for name, form, _, reading in FORMS]


def address(form, scheme, region_url, other_url):
    r, o = region_url.split("://")[1], other_url.split("://")[1]
    return form.format(s=scheme, S=scheme.upper(), R=r, O=o, rport=r.rsplit(":", 1)[1])


def two_hosts_message(what, region_url, other_url):
    return (f"{what} names two hosts: {region_url} as written and {other_url} where a request goes; "
            "nothing was sent.")


@pytest.fixture(autouse=True)
def _no_login_in_the_environment(monkeypatch):
    for name in CONTEXT_VARIABLES:
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def other():
    """The other host: records whatever reaches it."""
    with Recorder() as server:
        yield server


def bearers(requests):
    """The requests that carried a bearer token (an address's own user and
    password may go as Basic credentials: they are no token of the region)."""
    return [h for _, _, h in requests if h.get("authorization", "").startswith("Bearer")]


# -- a model API session token --------------------------------------------------------

@pytest.mark.parametrize("form, reading", HTTP_FORMS)
def test_model_session_token(stack, other, tmp_path, form, reading):
    (tmp_path / "model.py").write_text("def predict(df): return df\n")
    _, version_url, _ = stack.region.deploy_model("dk", "p1", "m1", str(tmp_path))
    path = version_url[len(stack.url):]
    stack.model_host.model_ids[path] = next(iter(stack.console.models))
    asked = len(stack.model_host.api_requests)
    api_url = address(form, "http", stack.url, other.url) + path
    if reading == REGION:
        assert stack.region.get_model_api_session_token(api_url, retry=0)
        assert len(stack.model_host.api_requests) == asked + 1
        if "@" not in form:  # (a user in the address goes as Basic credentials in place of the token)
            assert stack.model_host.api_requests[-1]["authorization"] == "Bearer " + stack.region.refresh_token
    else:
        with pytest.raises(ValueError) as e:  # refused here, by the HTTP client, or no model id found
            stack.region.get_model_api_session_token(api_url, retry=0)
        assert len(stack.model_host.api_requests) == asked
        if reading == TWO:
            assert str(e.value) == two_hosts_message("The API URL", stack.url, other.url)
    assert bearers(other.requests) == []
    assert len(other.requests) == (1 if reading == OTHER else 0)  # asked there without credentials


# -- a redirect answering a console call ---------------------------------------------

@pytest.fixture
def console_client(console, tuning):
    from kelvaracore.skyframe import K8sRegion
    return Deckcaller(K8sRegion(tuning.get_k8s_config_list()[0]))


@pytest.mark.parametrize("form, reading", HTTP_FORMS)
def test_console_redirect(console, console_client, other, form, reading):
    path = API + "auth/change/"
    console.fail(path, 307, "", headers={"Location": address(form, "http", console.url, other.url) + path})
    res = console_client.change_password(USER_PASSWORD, "New-pass-1!")
    assert ("Refused a redirect" in (res.details or "")) is (reading != REGION)
    if form == "{S}://{R}":
        assert res.status == "success"  # an upper-case scheme is the same origin
    assert other.requests == []


# -- a redirect answering the worker handshake -------------------------------------------

class Tokens:
    def __init__(self, token):
        self.token = token

    def get_access_token(self, validity=None):
        return self.token


@pytest.fixture
def workers(console, monkeypatch):
    """Worker stand-ins over TLS on two loopback ports, the region's worker
    and another host, each checking the bearer token. Certificates are not
    checked, so only the origin rule keeps the token from the other host."""
    from kelvaracore import wirecaller
    monkeypatch.setattr(wirecaller, "basetuning_glbl", types.SimpleNamespace(
        network__bypass_ssl_verification=True, proxy_enabled=False))
    key = console.public_key_pem
    with WorkerStandin(process=3, tls=True, instance_id="I", public_key=key, host="127.0.0.1") as first, \
            WorkerStandin(process=3, tls=True, instance_id="I", public_key=key, host="127.0.0.1") as second:
        yield first, second


@pytest.mark.parametrize("form, reading", WS_FORMS)
def test_worker_handshake_redirect(console, workers, form, reading):
    first, second = workers
    first.redirect(address(form, "wss", f"wss://127.0.0.1:{first.port}", f"wss://127.0.0.1:{second.port}")
                   + "/wn/I/w3/")
    token = console.make_token()
    op = WebSocketClient(first.k8s_node(Tokens(token)), 3, 5).api_get_op_result(PingRequest())
    assert second.connections == []
    if reading == REGION:
        assert op.success and len(first.connections) == 2
        assert first.connections[1].headers["authorization"] == "Bearer " + token
    elif reading == OTHER:
        assert op.error and len(first.connections) == 1
        assert f"Refused the worker's redirect to another host: wss://127.0.0.1:{second.port}" in op.details


# -- the Origin of an app page, which receives the browser's refresh token ----------------

@pytest.fixture
def page(monkeypatch, console):
    """An app page on an app host whose region is the console stand-in."""
    st = types.ModuleType("streamlit")
    st.session_state = State()
    st.context = types.SimpleNamespace(headers={}, cookies={})
    monkeypatch.setitem(sys.modules, "streamlit", st)
    monkeypatch.setenv("KVR_APP_ID", "7")
    monkeypatch.setenv("KVR_JWT_PUBLIC_KEY", base64.b64encode(console.public_key_pem.encode()).decode())
    monkeypatch.setenv("KVR_JWT_ISSUER", ISSUER)
    monkeypatch.setenv("KVR_PRIMARY_PROTOCOL", "http")
    monkeypatch.setattr(basescene_glbl, "_jwt_public_key", None)
    monkeypatch.setattr(basescene_glbl, "k8s_host_list", [console.url.split("://")[1]])
    console.groups[USER_EMAIL] = ["sales"]
    return st


@pytest.mark.parametrize("form, reading", HTTP_FORMS)
def test_app_page_origin(page, console, other, form, reading):
    origin = address(form, "http", console.url, other.url)
    page.context.headers = {"Origin": origin}
    page.context.cookies = {"refresh_token": console.make_token("refresh")}
    if form == "{S}://{R}":  # an Origin as a browser writes it, in any letter case
        assert stagekit.StHelper.get_user_groups() == ["sales"]
    else:  # a user, a backslash, a tab or another host: not a host of the region
        with pytest.raises(SystemError, match="is not a host of this app's region"):
            stagekit.StHelper.get_user_groups()
        assert console.requests == []
    assert other.requests == []


# -- a workflow run's region --------------------------------------------------------------

STORED_TOKEN = "stored-refresh-token-0123456789"


def run_config(monkeypatch, tmp_path, stored_url, params):
    stored = {"service_url": stored_url, "worker_size": "Small", "worker_image": "reg/w:1",
              "email": USER_EMAIL, "refresh_token": STORED_TOKEN}
    monkeypatch.setattr(AirflowHelper, "_read_cloud_worker_config_from_airflow_global",
                        staticmethod(lambda: dict(stored)))
    return AirflowHelper._generate_worker_config(str(tmp_path), "t", params, runtime_env_variables=None)


@pytest.mark.parametrize("own_login", [False, True])
@pytest.mark.parametrize("form, reading", HTTP_FORMS)
def test_workflow_run_region(monkeypatch, tmp_path, form, reading, own_login):
    region, elsewhere = "http://127.0.0.1:8001", "http://127.0.0.1:8002"
    params = {"service_url": address(form, "http", region, elsewhere) + "/"}
    if own_login:
        params.update(email="eve@example.net", refresh_token="eves-token")
    if reading == TWO:
        with pytest.raises(ValueError) as e:
            run_config(monkeypatch, tmp_path, region, params)
        assert str(e.value) == two_hosts_message("The service_url of this run", region, elsewhere)
    elif reading == REGION or own_login:
        d = run_config(monkeypatch, tmp_path, region, params)
        assert d["refresh_token"] == ("eves-token" if own_login else STORED_TOKEN)
    else:
        with pytest.raises(ValueError, match="^The service_url of this run differs from the configured one"):
            run_config(monkeypatch, tmp_path, region, params)


@pytest.mark.parametrize("stored, run", [
    ("https://kvr.example.com", "HTTPS://KVR.Example.COM:443/x"),
    ("https://[::1]", "https://[::1]:443/"),
    ("http://[2001:db8::1]:8000", "HTTP://[2001:DB8::1]:8000"),
    ("wss://kvr.example.com", "wss://KVR.example.com:443"),
    ("https://bücher.example", "https://xn--bcher-kva.example:443/"),  # sent IDNA-encoded
    ("https://xn--bcher-kva.example", "https://BÜCHER.example/"),
])
def test_normal_forms_of_the_region_keep_the_stored_login(monkeypatch, tmp_path, stored, run):
    assert run_config(monkeypatch, tmp_path, stored, {"service_url": run})["refresh_token"] == STORED_TOKEN


# -- an add-on's key, named by the host of its URL ----------------------------------------

@pytest.mark.parametrize("url, key", [
    ("https://grafana.addons.example\\@notebook.addons.example/", None),  # read two ways: no key
    ("https://user@Notebook.addons.example:8443/x", "notebook"),
    ("https://grafana.addons.example%5C@notebook.addons.example/", "notebook"),
])
def test_addon_key_is_the_host_requests_reach(url, key):
    asked = []
    r = zonewarden.Region("https://region.example", refresh_token="r")
    r._console_client = types.SimpleNamespace(
        get_external_service_token=lambda k: asked.append(k) or ("svc-" + k, OPResult(success=True)))
    if key is None:
        with pytest.raises(ValueError, match="^Could not parse url="):
            r.get_addon_session_token(url=url)
        assert asked == []
    else:
        r.get_addon_session_token(url=url)
        assert asked == [key]
