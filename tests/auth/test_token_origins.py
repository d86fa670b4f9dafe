"""Credentials kept to an origin, against addresses that the URL parser and
the HTTP client could read as two hosts: a model API session token, a
console redirect, a worker handshake redirect, an app page's sign-in origin,
a workflow run's region and an add-on's key. Two loopback servers on
different ports play the region and another host; whatever form an address
takes, nothing of the region's login reaches the other host, and no request
at all when the address is read two ways."""
import base64
import re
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

# (form, how the HTTP client reads it over http, how the websocket opening
# reads it over ws/wss: as the library reads it and as the HTTP client reads
# it over https, refused where the two differ). {R} and {O} are the region's and the other host's
# "127.0.0.1:port", {rport} the region's port; {s} the scheme, {S} in upper case.
FORMS = [
    ("backslash", "{s}://{O}\\@{R}", TWO, TWO),
    ("two backslashes", "{s}://{O}\\\\@{R}", TWO, TWO),
    ("quoted backslash", "{s}://{O}%5C@{R}", REGION, REGION),
    ("backslash then tab", "{s}://{O}\\\t@{R}", TWO, TWO),
    ("tab then backslash", "{s}://{O}\t\\@{R}", UNSENDABLE, TWO),  # a redirect is joined: the tab goes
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
        assert op.success and len(first.connections) == 2, op.details
        assert first.connections[1].headers["authorization"] == "Bearer " + token
    elif reading == TWO:
        assert op.error and len(first.connections) == 1
        assert "The worker's redirect names two hosts: " in op.details and "nothing was sent" in op.details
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
    elif reading == UNSENDABLE:
        # The HTTP client cannot send such an address, and whether the
        # package's second reading of it (the client's own parser) names
        # another host differs between releases of the client: either way the
        # stored login stays home, refused with nothing sent, or the run keeps
        # its own login.
        try:
            d = run_config(monkeypatch, tmp_path, region, params)
        except ValueError as e:
            assert re.match(r"The service_url of this run (differs from the configured one"
                            r"|names two hosts: .* where a request goes; nothing was sent\.$)", str(e)), str(e)
        else:
            assert own_login and d["refresh_token"] == "eves-token"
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


# -- every credential flow against the address forms, peers on two loopback addresses ---

SECRET = "s3cret-credential-0123456789"
UNSENT = "nothing sent"  # the client cannot send to it, or nothing listens there
# {R} the region "127.0.0.1:port", {O} the other host "127.0.0.2:port", {rport} the region's port.
ADDRESS_FORMS = [
    ("backslash", "http://{O}\\@{R}", TWO),
    ("backslash, the region first", "http://{R}\\@{O}", TWO),
    ("fullwidth slash", "http://{O}\uff0f@{R}", UNSENT),  # no host to the URL parser: refused
    ("quoted backslash", "http://{O}%5C@{R}", REGION),
    ("quoted backslash, the region first", "http://{R}%5C@{O}", OTHER),
    ("fullwidth backslash", "http://{O}\uff3c@{R}", UNSENT),  # a user name that no header can carry
    ("@ in the user", "http://a@b@{R}", REGION),
    ("@ in the password", "http://u:p@ss@{R}", REGION),
    ("the other host as a password", "http://u:{O}@{R}", REGION),
    ("# before @", "http://{O}#@{R}", OTHER),
    ("? before @", "http://{O}?@{R}", OTHER),
    ("tab", "http://{O}\t@{R}", REGION),
    ("line feed", "http://{O}\n@{R}", REGION),
    ("carriage return", "http://{O}\r@{R}", REGION),
    ("fullwidth dots", "http://127\uff0e0\uff0e0\uff0e1:{rport}", UNSENT),
    ("ideographic dots", "http://127\u30020\u30020\u30021:{rport}", UNSENT),
    ("fullwidth letters (IDNA)", "http://\uff4c\uff4f\uff43\uff41\uff4c\uff48\uff4f\uff53\uff54:{rport}", UNSENT),
    ("IPv6 with a zone", "http://[::1%25lo]:{rport}", UNSENT),
    ("a leading zero in the port", "http://127.0.0.1:0{rport}", REGION),
    ("//host", "//{O}", UNSENT),
    ("no scheme", "{O}", UNSENT),
]


def login_flow(url, ctx):
    from kelvaracore.badgewarden import K8sTokenManager
    return K8sTokenManager(url, email="eve@example.net", password=SECRET).get_access_token()


def refresh_flow(url, ctx):
    from kelvaracore.badgewarden import K8sTokenManager
    return K8sTokenManager(url, refresh_token=SECRET).get_access_token()


def console_flow(url, ctx):
    client = Deckcaller(ctx.region)
    client._get_console_api_url = lambda path: url + "/console/api/" + path
    client._get_auth_header = lambda: {"Authorization": "Bearer " + SECRET}
    return client.create_or_update_secret("name", SECRET)


def chat_flow(url, ctx):
    from kelvaracore.museforge import OpenAIHelper
    return OpenAIHelper.chat([{"role": "user", "content": "hi"}], "m", SECRET, None, timeout_sec=10, api_url=url)


def openapi_flow(url, ctx):
    from kelvaracore.museforge import OpenAPISpecHelper
    return OpenAPISpecHelper.load_spec_online(url + "/api/x", SECRET)


CREDENTIAL_FLOWS = {"login": login_flow, "refresh": refresh_flow, "console": console_flow, "chat": chat_flow,
                    "openapi": openapi_flow}


@pytest.fixture
def two_peers():
    """Recording peers on two loopback addresses: the region and another host."""
    with Recorder("127.0.0.1") as region_peer, Recorder("127.0.0.2") as other_peer:
        yield region_peer, other_peer


def outcome_text(call):
    try:
        return repr(call())
    except Exception as e:  # any error: its text is read
        return f"{type(e).__name__}: {e}"


@pytest.mark.parametrize("form, reading", [pytest.param(f, r, id=n) for n, f, r in ADDRESS_FORMS])
@pytest.mark.parametrize("flow", CREDENTIAL_FLOWS)
def test_credential_flows_reach_only_the_host_the_address_plainly_names(two_peers, region, form, reading, flow):
    region_peer, other_peer = two_peers
    r, o = region_peer.url.split("://")[1], other_peer.url.split("://")[1]
    url = form.format(R=r, O=o, rport=r.rsplit(":", 1)[1])
    text = outcome_text(lambda: CREDENTIAL_FLOWS[flow](url, types.SimpleNamespace(region=region)))
    if reading == TWO:
        assert "names two hosts" in text and "nothing was sent" in text, text
    if reading in (TWO, UNSENT):
        assert region_peer.requests == [], text
    if reading == REGION:
        assert region_peer.requests, text
    if reading != OTHER:
        assert other_peer.requests == [], text
    assert SECRET not in text


@pytest.mark.parametrize("flow", CREDENTIAL_FLOWS)
def test_a_redirect_to_an_address_read_as_two_hosts_sends_nothing_there(region, flow):
    """A flow's host answering with a 307 whose Location the HTTP client reads
    as that host itself and the URL parser as another host
    ("http://<host>:P\\@<other>:Q/x"): the gateway refuses it before the body
    (a password, a secret's value) or a token is sent anywhere."""
    from standins.hostile import HostilePeer
    with Recorder("127.0.0.2") as other_peer, HostilePeer("redirect", status=307) as peer:
        here = peer.url.split("://")[1].rstrip("/")
        peer.location = f"http://{here}\\@{other_peer.url.split('://')[1]}/x"
        text = outcome_text(lambda: CREDENTIAL_FLOWS[flow](peer.url.rstrip("/"), types.SimpleNamespace(region=region)))
        assert other_peer.requests == [], text
        assert peer.requests == 1, text
    assert "Refused a redirect" in text or flow in ("login", "refresh"), text  # token calls follow no redirect


# -- a proxy of the environment -------------------------------------------------------

@pytest.mark.parametrize("client", ["blocking", "async"])
@pytest.mark.parametrize("form, reading", HTTP_FORMS)
def test_a_proxy_of_the_environment_is_read_once(other, monkeypatch, form, reading, client):
    """HTTP_PROXY naming the region's loopback server (as the proxy) in every
    form: a form read as two hosts is refused before anything is sent, with
    the proxy's password and the chat's key; every other reaches at most the
    host both readers read, never the other."""
    import asyncio

    from kelvaracore.museforge import OpenAIHelper
    from standins.hostile import proxy_environment
    key = "chat-key-0123456789"
    target = "http://127.0.0.1:9/"  # reached only through the proxy
    with Recorder() as proxy:
        with proxy_environment(monkeypatch, address(form, "http", proxy.url, other.url)):
            monkeypatch.setattr(OpenAIHelper, "OPENAI_GPT_COMPLETION_URL", target)
            messages = [{"role": "user", "content": "hi"}]
            try:
                if client == "blocking":
                    OpenAIHelper.chat(messages, "m", key, None, timeout_sec=5, api_url=target)
                else:
                    asyncio.run(OpenAIHelper.chat_async(messages, "m", key, "org", timeout_sec=5))
                text = ""
            except Exception as e:  # a refusal, or the stand-in's empty answer
                text = f"{type(e).__name__}: {e}"
    if reading == TWO:
        assert proxy.requests == [], text
        if "\t" not in form or client == "blocking":  # (the asynchronous client refuses a tab itself)
            assert text == "ValueError: " + two_hosts_message("The chat call's proxy", proxy.url, other.url)
    if reading != REGION:
        assert proxy.requests == [], text
    if reading != OTHER:
        assert other.requests == [], text
    assert key not in text
