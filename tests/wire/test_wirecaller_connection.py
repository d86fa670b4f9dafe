"""WebSocketClient: construction, connection URL, time-out, TLS, proxy and
bearer header choice, connect/disconnect against the worker stand-in."""
import datetime
import ssl
import uuid

import pytest
import websocket
from cryptography.hazmat.primitives.asymmetric import rsa

from kelvaracore import wirecaller
from kelvaracore.api_def import PingRequest
from kelvaracore.skyframe import CloudRegion, K8sSkyberth, LocalSkyberth
from kelvaracore.wirecaller import WebSocketClient
from standins.worker import WorkerStandin, worker, ws_log  # noqa: F401

REGION = CloudRegion("k8s", "east", "East Region", "east")


class Tokens:
    """A node's token source."""

    def __init__(self, token):
        self.token = token
        self.calls = 0

    def get_access_token(self, validity=None):
        self.calls += 1
        return self.token


def k8s_node(token="tok", port=443, dns="w1.example.com", instance="I"):
    return K8sSkyberth(REGION, instance, None, "u", "n", dns, Tokens(token), port=port)


@pytest.fixture
def opened(monkeypatch):
    """Calls of websocket.create_connection, answered with a stand-in object."""
    calls = []

    class Conn:
        connected = True

        def close(self):
            self.connected = False

        def shutdown(self):
            self.connected = False

    def create_connection(url, **kw):
        calls.append((url, kw))
        return Conn()

    monkeypatch.setattr(websocket, "create_connection", create_connection)
    return calls


@pytest.fixture
def conf(monkeypatch):
    """The client's user configuration, with settable network keys."""

    class Conf:
        network__bypass_ssl_verification = False
        proxy_enabled = False
        network__proxy_host = "proxy.example.com"
        network__proxy_port = "3128"
        network__proxy_user = ""
        network__proxy_pwd = "secret"

    c = Conf()
    monkeypatch.setattr(wirecaller, "basetuning_glbl", c)
    return c


def test_new_client_state():
    node = LocalSkyberth(dns_address="127.0.0.5")
    a, b = WebSocketClient(node), WebSocketClient(node)
    assert list(vars(a)) == ["uuid", "node", "ping_last_result_sec", "basetuning", "refresh_system_stat_lock",
                             "_certificates_location", "process_id", "os_pid", "client_timeout_sec",
                             "last_request_time", "webs", "multi_part_app_to_node", "multi_part_node_to_app",
                             "multi_part_node_to_app_receive_handler", "_local_dir_to_download_files",
                             "_node_path_to_cut_for_download"]
    assert uuid.UUID(a.uuid).version == 4 and a.uuid != b.uuid
    assert a.node is node and a.basetuning is wirecaller.basetuning_glbl
    assert (a.process_id, a.os_pid, a.client_timeout_sec, a.ping_last_result_sec, a.webs) == (0, -1, None, -1.0, None)
    assert (a.multi_part_app_to_node, a.multi_part_node_to_app) == (False, False)
    assert a.multi_part_node_to_app_receive_handler is None
    assert a._certificates_location == wirecaller.basescene_glbl.certificates_location
    assert isinstance(a.last_request_time, datetime.datetime)
    assert a.refresh_system_stat_lock is not b.refresh_system_stat_lock
    assert a.refresh_system_stat_lock.acquire(blocking=False)
    assert not a.refresh_system_stat_lock.acquire(blocking=False)  # not reentrant


def test_reset_clears_stream_state():
    c = WebSocketClient(LocalSkyberth(), 2, 5, 77)
    c.multi_part_app_to_node = c.multi_part_node_to_app = True
    c.multi_part_node_to_app_receive_handler = print
    c._local_dir_to_download_files = c._node_path_to_cut_for_download = "/x"
    assert c.reset_multi_part_state() is None
    assert (c.multi_part_app_to_node, c.multi_part_node_to_app, c.multi_part_node_to_app_receive_handler,
            c._local_dir_to_download_files, c._node_path_to_cut_for_download) == (False, False, None, None, None)
    assert (c.process_id, c.client_timeout_sec, c.os_pid) == (2, 5, 77)


@pytest.mark.parametrize("node, process_id, url", [
    (lambda: LocalSkyberth(dns_address="127.0.0.9"), 3, "ws://127.0.0.9:50003/w3/"),
    (lambda: LocalSkyberth(dns_address="127.0.0.9"), None, "ws://127.0.0.9:50000/w0/"),
    (lambda: LocalSkyberth(dns_address="127.0.0.9"), 0, "ws://127.0.0.9:50000/w0/"),
    (lambda: LocalSkyberth(dns_address="10.0.0.2", port=80, use_proxy=True), 5, "ws://10.0.0.2:80/w5/"),
    (lambda: k8s_node(port=443), 3, "wss://w1.example.com:443/wn/I/w3/"),
    (lambda: k8s_node(port=8443), 1, "wss://w1.example.com:8443/wn/I/w1/"),
    (lambda: k8s_node(port=80), 1, "ws://w1.example.com:80/wn/I/w1/"),
], ids=["local-50003", "local-none", "local-0", "port-80", "k8s-443", "k8s-8443", "k8s-80"])
def test_url_scheme_and_port(opened, conf, node, process_id, url):
    WebSocketClient(node(), process_id).connect()
    assert opened[0][0] == url


def test_bearer_line_only_with_a_token(opened, conf, monkeypatch):
    WebSocketClient(k8s_node("abc")).connect()
    WebSocketClient(k8s_node(None)).connect()
    WebSocketClient(LocalSkyberth(dns_address="127.0.0.9")).connect()
    assert [kw["header"] for _, kw in opened] == [["Authorization: Bearer abc"], [], []]
    # A local worker inside a pod: its path names the instance, no header line.
    monkeypatch.setenv("KUBERNETES_SERVICE_HOST", "10.1.0.1")
    WebSocketClient(LocalSkyberth(dns_address="127.0.0.9", instance_id="pod-1"), 2).connect()
    assert opened[-1][0] == "ws://127.0.0.9:50002/wn/pod-1/w2/" and opened[-1][1]["header"] == []


@pytest.mark.parametrize("given, used", [(None, 7200), (0, 7200), (2, 2)])
def test_timeout(opened, conf, given, used):
    WebSocketClient(LocalSkyberth(), 1, given).connect()
    assert opened[0][1]["timeout"] == used


@pytest.mark.parametrize("bypass", [False, True])
def test_tls_options(opened, conf, bypass):
    conf.network__bypass_ssl_verification = bypass
    off = {"cert_reqs": ssl.CERT_NONE, "check_hostname": False} if bypass else {}
    k = WebSocketClient(k8s_node())
    k.connect()
    WebSocketClient(LocalSkyberth()).connect()
    assert opened[0][1]["sslopt"] == {"ca_certs": k._certificates_location, **off}
    assert opened[1][1]["sslopt"] == off


@pytest.mark.parametrize("enabled, user, node, proxied, auth", [
    (False, "", lambda: k8s_node(), False, None),
    (True, "", lambda: k8s_node(), True, None),
    (True, "bob", lambda: k8s_node(), True, ("bob", "secret")),
    (True, "bob", lambda: k8s_node(dns="192.168.1.4"), False, None),
    (True, "bob", lambda: LocalSkyberth(dns_address="localhost"), False, None),
])
def test_proxy_only_for_remote_nodes(opened, conf, enabled, user, node, proxied, auth):
    conf.proxy_enabled, conf.network__proxy_user = enabled, user
    WebSocketClient(node()).connect()
    kw = opened[0][1]
    assert (kw["http_proxy_host"], kw["http_proxy_port"]) == (("proxy.example.com", "3128") if proxied else (None, None))
    assert kw["http_proxy_auth"] == auth and kw["proxy_type"] == "http"


def test_no_node_fails_before_opening(opened):
    c = WebSocketClient(LocalSkyberth())
    c.node = None
    with pytest.raises(AssertionError) as e:
        c.connect()
    assert str(e.value) == "" and opened == []


def test_token_source_failure_propagates(opened, conf):
    node = k8s_node()
    node.badgewarden = None
    c = WebSocketClient(node)
    with pytest.raises(AssertionError, match="does not have a token manager"):
        c.connect()
    assert opened == [] and c.webs is None


def test_local_process_reached_and_closed(worker):
    c = WebSocketClient(worker.local_node(), 3)
    c.connect()
    assert c.webs.connected and worker.connections[0].path == "/w3/"
    assert worker.url == f"ws://{worker.host}:50003/w3/"
    c.disconnect()
    assert c.webs is not None and not c.webs.connected
    c.disconnect()  # twice: nothing happens


@pytest.mark.parametrize("listed", [None, ""], ids=["no-list", "empty-list"])
def test_a_local_process_is_reached_without_the_environment_proxy(monkeypatch, listed):
    """A proxy of the environment is not asked for a worker at 127.0.0.1 when
    no no_proxy list of the environment says otherwise, whichever release
    of the websocket library is installed; a list of other hosts alone sends
    it through the proxy."""
    from standins.hostile import proxy_environment
    from standins.loopback import Recorder
    with WorkerStandin(host="127.0.0.1") as w, Recorder() as proxy, proxy_environment(monkeypatch, proxy.url):
        if listed is not None:
            monkeypatch.setenv("no_proxy", listed)
        c = WebSocketClient(w.local_node(), 3)
        c.connect()
        assert c.webs.connected and w.connections[0].path == "/w3/"
        c.disconnect()
        monkeypatch.setenv("no_proxy", "other.test")
        with pytest.raises(websocket.WebSocketException):
            WebSocketClient(w.local_node(), 3).connect()
        assert len(w.connections) == 1 and proxy.requests[0][:2] == ("CONNECT", "127.0.0.1:50003")


def test_disconnect_without_connection():
    c = WebSocketClient(LocalSkyberth())
    assert c.disconnect() is None and c.webs is None


def test_second_connect_closes_the_dropped_connection(worker):
    c = WebSocketClient(worker.local_node(), 3)
    c.connect()
    first = c.webs
    c.connect()
    assert c.webs is not first and c.webs.connected
    assert not first.connected and first.sock is None  # closed, not left to the collector


def test_failed_connect_leaves_no_connection():
    with WorkerStandin(process=4) as w:
        node = w.local_node()
    c = WebSocketClient(node, 4)  # the stand-in is gone: refused
    with pytest.raises(ConnectionRefusedError):
        c.connect()
    assert c.webs is None


@pytest.fixture
def tls_worker(console):
    with WorkerStandin(process=3, tls=True, instance_id="I", public_key=console.public_key_pem) as w:
        yield w


def test_kubernetes_worker_over_tls_with_bearer(tls_worker, console, ws_log):
    token = console.make_token()
    node = tls_worker.k8s_node(Tokens(token))
    c = WebSocketClient(node, 3)
    c._certificates_location = str(tls_worker.ca_file)
    op = c.api_get_op_result(PingRequest())
    assert op.success, op.msgs
    conn = tls_worker.connections[0]
    assert conn.path == "/wn/I/w3/" and conn.headers["authorization"] == "Bearer " + token
    assert node.port != 443 and c.webs.sock is None  # closed after the call
    assert not any(token in r.getMessage() for r in ws_log)


def test_tls_refusals(tls_worker, console, conf):
    node = tls_worker.k8s_node(Tokens(console.make_token()))
    c = WebSocketClient(node, 3, 5)
    # Not our CA (the default bundle): the certificate check fails, no retry.
    op = c.api_get_op_result(PingRequest())
    assert op.error and "SSL" in op.details and len(tls_worker.connections) == 0
    conf.network__bypass_ssl_verification = True
    assert c.api_get_op_result(PingRequest()).success
    # A token the console did not sign is refused by the worker.
    node.badgewarden = Tokens(console.make_token(key=rsa.generate_private_key(65537, 2048)))
    op = c.api_get_op_result(PingRequest(), retry_connecting=False)
    assert op.error and "401" in op.details and tls_worker.connections[-1].refused == "unauthorized"


@pytest.mark.parametrize("user, auth", [("", None), ("bob", b"Basic Ym9iOnNlY3JldA==")], ids=["no-user", "user"])
def test_a_kubernetes_worker_through_the_settings_proxy(console, conf, user, auth):
    """The worker's name is named to the proxy only (CONNECT, with the
    proxy's credentials as the library sends them), TLS and the handshake
    run inside the tunnel (which leads to 127.0.0.1, whatever the name)."""
    from standins.hostile import HostilePeer
    token = console.make_token()
    with WorkerStandin(process=3, tls=True, instance_id="I", public_key=console.public_key_pem,
                       host="127.0.0.1") as tls_worker, HostilePeer("tunnel") as proxy:
        conf.proxy_enabled, conf.network__proxy_user, conf.network__bypass_ssl_verification = True, user, True
        conf.network__proxy_host, conf.network__proxy_port = "127.0.0.1", proxy.url.rstrip("/").rsplit(":", 1)[1]
        port = tls_worker.port
        node = k8s_node(token, port=port, dns="worker.example")
        op = WebSocketClient(node, 3, 5).api_get_op_result(PingRequest())
        assert op.success, op.details
        (connect,) = proxy.connects
    head = connect.split(b"\r\n")
    assert head[0].startswith(b"CONNECT worker.example:%d HTTP/1." % port)
    assert [line for line in head if line.lower().startswith(b"proxy-authorization:")] == (
        [b"Proxy-Authorization: " + auth] if auth else [])
    assert tls_worker.connections[0].headers["authorization"] == "Bearer " + token


def test_import_defers_the_websocket_library_and_pandas(run_py):
    r = run_py("""
        import sys
        import kelvaracore.wirecaller as w
        print(sorted(m for m in ("websocket", "pandas", "kelvaracore.skyframe", "kelvaracore.motorkit")
                     if m in sys.modules))
        w.WebSocketClient(None)
        print(w.websocket.__name__, w.pd.__name__)
    """)
    assert r.stdout.split("\n")[:2] == ["[]", "websocket pandas"], r.stderr


@pytest.fixture
def two_hosts(console):
    """Kubernetes worker stand-ins over TLS on two loopback hosts, 127.0.0.1
    and 127.0.0.2, each checking the bearer token."""
    with WorkerStandin(process=3, tls=True, instance_id="I", public_key=console.public_key_pem,
                       host="127.0.0.1") as first, \
            WorkerStandin(process=3, tls=True, instance_id="I", public_key=console.public_key_pem,
                          host="127.0.0.2") as second:
        yield first, second


@pytest.mark.parametrize("where", ["other-host", "other-scheme", "other-port"])
def test_handshake_redirect_to_another_origin_is_refused(two_hosts, console, conf, where):
    first, second = two_hosts
    conf.network__bypass_ssl_verification = True  # the other host's certificate would pass too
    token = console.make_token()
    target = {"other-host": f"wss://127.0.0.2:{second.port}/wn/I/w3/",
              "other-scheme": f"ws://127.0.0.1:{first.port}/wn/I/w3/",
              "other-port": f"wss://127.0.0.1:{second.port}/wn/I/w3/"}[where]
    first.redirect(target)
    c = WebSocketClient(first.k8s_node(Tokens(token)), 3, 5)
    op = c.api_get_op_result(PingRequest())
    assert op.error and "WebSocketException" in op.msg
    origin = target.rsplit("/wn/", 1)[0]
    assert f"Refused the worker's redirect to another host: {origin}" in op.details
    assert [conn.refused for conn in first.connections] == ["redirected"]  # no retry
    assert second.connections == []  # the token never left the worker's origin
    assert token not in op.details


@pytest.mark.parametrize("location", ["", "  "], ids=["empty", "blank"])
def test_handshake_redirect_without_a_place_is_not_followed(two_hosts, console, location):
    first, _ = two_hosts
    first.redirect(location, n=20)
    c = WebSocketClient(first.k8s_node(Tokens(console.make_token())), 3, 5)
    c._certificates_location = str(first.ca_file)
    op = c.api_get_op_result(PingRequest())
    assert op.error and "answered the handshake with a redirect (302) without a location" in op.details
    assert [conn.refused for conn in first.connections] == ["redirected"]  # asked once, not to the hop limit


def test_handshake_redirect_within_the_origin_is_followed(two_hosts, console):
    first, _ = two_hosts
    token = console.make_token()
    first.redirect("/wn/I/w3/")  # same scheme, host and port
    c = WebSocketClient(first.k8s_node(Tokens(token)), 3, 5)
    c._certificates_location = str(first.ca_file)
    assert c.api_get_op_result(PingRequest()).success
    assert [conn.refused for conn in first.connections] == ["redirected", None]
    assert all(conn.headers["authorization"] == "Bearer " + token for conn in first.connections)
