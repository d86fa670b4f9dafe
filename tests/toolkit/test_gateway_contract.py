"""The names of urllib3, http.client and requests the gateway rests on that
those packages do not document, each with the shape the gateway uses: a
release that renames or reroutes one fails here, on the upgrade, rather than
in a user's process. The overrides that would fail open (the informational
replies skipped, the proxy's CONNECT answer bounded, each address connected
to) are checked by what they route through, not only by their names.

Below them, every private name of another library the C++ reaches, found by
searching the sources (a new one fails until it has a row), each with a
check of the route the package relies on; the routes of two public names
the gateway sets (a manager's pool classes, a session's redirects); that
no C++ adds an audit hook; and releases simulated to stop routing through a
name, which fail that name's row."""
import _socket
import functools
import http.client
import importlib
import inspect
import io
import re
import socket
import ssl
import threading
import urllib.parse
from pathlib import Path

import pytest
import requests
import urllib3
from requests.adapters import HTTPAdapter
from urllib3.connection import HTTPConnection, HTTPSConnection
from urllib3.connectionpool import HTTPConnectionPool, HTTPSConnectionPool
from urllib3.exceptions import ConnectTimeoutError, NameResolutionError, NewConnectionError
from urllib3.poolmanager import PoolManager, ProxyManager

from shared_testkit import WAIT


def parameters(fn):
    return list(inspect.signature(fn).parameters)


def test_urllib3_is_a_release_the_gateway_was_written_for():
    assert int(urllib3.__version__.split(".")[0]) == 2, urllib3.__version__


@pytest.mark.parametrize("cls", [HTTPConnection, HTTPSConnection])
def test_the_connection_classes_keep_what_the_gateway_overrides_and_reads(cls):
    for method in ("_new_conn", "_tunnel", "connect"):
        assert parameters(getattr(cls, method)) == ["self"], method
    conn = cls("name.test", 80)
    assert conn._dns_host == "name.test" and conn.port == 80
    conn._dns_host = "127.0.0.1"  # set for each address, put back after
    assert conn._dns_host == "127.0.0.1"
    assert issubclass(cls.response_class, http.client.HTTPResponse)


def test_http_client_keeps_the_reply_reading_the_gateway_overrides():
    assert parameters(http.client.HTTPResponse._read_status) == ["self"]
    assert parameters(http.client.parse_headers)[0] == "fp"
    assert parameters(http.client.HTTPResponse.__init__)[:2] == ["self", "sock"]


def test_urllib3_keeps_the_errors_and_pieces_the_gateway_makes_and_reads():
    from urllib3.util import make_headers
    from urllib3.util.connection import allowed_gai_family
    assert allowed_gai_family() in (socket.AF_INET, socket.AF_INET6, socket.AF_UNSPEC)
    conn = HTTPConnection("name.test", 80)
    timeout = ConnectTimeoutError(conn, "Resolving name.test took longer")
    assert timeout.args == (conn, "Resolving name.test took longer")
    failed = NameResolutionError("name.test", conn, socket.gaierror("not answering"))
    assert isinstance(failed, NewConnectionError) and "name.test" in str(failed) and "not answering" in str(failed)
    # the pool managers the gateway gives its pools, by identity
    assert issubclass(ProxyManager, PoolManager)
    pools = PoolManager().pool_classes_by_scheme
    assert set(pools) == {"http", "https"}
    assert pools["http"] is HTTPConnectionPool and pools["https"] is HTTPSConnectionPool
    assert HTTPConnectionPool.ConnectionCls is HTTPConnection and HTTPSConnectionPool.ConnectionCls is HTTPSConnection
    # the Basic form of a proxy's credentials, as requests sends it
    sent = HTTPAdapter().proxy_headers("http://us%C3%A9r:p%40ss@proxy.test:3128")
    assert make_headers(proxy_basic_auth="usér:p@ss") == {"proxy-authorization": sent["Proxy-Authorization"]}


def test_requests_keeps_what_the_gateway_extends_and_fills_in():
    for method, names in [(HTTPAdapter.init_poolmanager, ["self", "connections", "maxsize", "block"]),
                          (HTTPAdapter.proxy_manager_for, ["self", "proxy"])]:
        assert parameters(method)[:len(names)] == names
    session = requests.Session()
    assert callable(session.resolve_redirects) and callable(session.get_redirect_target)
    assert isinstance(session.adapters["http://"].poolmanager, PoolManager)
    assert requests.utils.get_auth_from_url("http://u:p%40@h/") == ("u", "p@")
    # a body put in place: every reader of the reply takes it, none reads further
    reply = requests.Response()
    reply._content, reply._content_consumed, reply.encoding = b'{"a": "\xc3\xa9"}', True, "utf-8"
    reply.raw = io.BytesIO(b"never read")
    assert reply.content == b'{"a": "\xc3\xa9"}' and reply.json() == {"a": "é"} and reply.text == '{"a": "é"}'
    assert b"".join(reply.iter_content(3)) == reply.content


# -- what the overrides route through --------------------------------------------------

class FakeSocket:
    def __init__(self, data):
        self.data = data

    def makefile(self, mode):
        return io.BytesIO(self.data)


class SkippingResponse(http.client.HTTPResponse):
    """The gateway's skip of informational replies, as it overrides it."""
    heads = 0

    def _read_status(self):
        while True:
            SkippingResponse.heads += 1
            status = super()._read_status()
            if status[1] <= 101 or status[1] >= 200:
                return status
            http.client.parse_headers(self.fp)


def test_a_reply_head_is_read_through_read_status_and_an_interim_head_through_parse_headers():
    SkippingResponse.heads = 0
    reply = SkippingResponse(FakeSocket(b"HTTP/1.1 103 Early Hints\r\nLink: </s.css>\r\n\r\n"
                                        b"HTTP/1.1 102 Processing\r\n\r\n"
                                        b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"))
    reply.begin()
    assert (reply.status, reply.read()) == (200, b"ok") and SkippingResponse.heads == 3


def serve_one_tunnel(listener, seen):
    """A proxy that answers CONNECT with 200 and then the request sent
    through the tunnel with "ok"."""
    conn, _ = listener.accept()
    with conn:
        reader = conn.makefile("rb")
        for answer in (b"HTTP/1.1 200 Connection established\r\n\r\n",
                       b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"):
            seen.append(reader.readline().split(b" ")[0])
            while reader.readline() not in (b"\r\n", b""):
                pass
            conn.sendall(answer)


def test_a_connection_opens_through_new_conn_and_tunnels_through_tunnel_with_its_reply_class():
    seen, asked = [], []

    class Reply(http.client.HTTPResponse):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            seen.append(type(self).__name__)

    class TunnelReply(Reply):
        pass

    class Recording(HTTPConnection):
        response_class = Reply

        def _new_conn(self):
            seen.append("_new_conn")
            return super()._new_conn()

        def _tunnel(self):
            seen.append("_tunnel")
            self.response_class = TunnelReply
            try:
                super()._tunnel()
            finally:
                del self.response_class

    with socket.create_server(("127.0.0.1", 0)) as listener:
        server = threading.Thread(target=serve_one_tunnel, args=(listener, asked), daemon=True)
        server.start()
        conn = Recording("127.0.0.1", listener.getsockname()[1], timeout=WAIT)
        conn.set_tunnel("target.test", 80)
        conn.request("GET", "/")
        assert conn.getresponse().data == b"ok"
        conn.close()
        server.join(WAIT)
    assert seen == ["_new_conn", "_tunnel", "TunnelReply", "Reply"] and asked == [b"CONNECT", b"GET"], (seen, asked)


def test_new_conn_connects_to_the_address_in_dns_host():
    with socket.create_server(("127.0.0.1", 0)) as listener:
        conn = HTTPConnection("name.invalid", listener.getsockname()[1], timeout=WAIT)
        conn._dns_host = "127.0.0.1"
        sock = conn._new_conn()
        with sock:
            assert sock.getpeername() == listener.getsockname()


def test_new_conn_connects_to_each_address_it_is_given_in_dns_host():
    # the connection the gateway opens to each address of a name in turn
    with socket.create_server(("127.0.0.1", 0)) as first, socket.create_server(("127.0.0.2", 0)) as second:
        for listener in (first, second):
            conn = HTTPConnection("name.invalid", listener.getsockname()[1], timeout=WAIT)
            conn._dns_host = listener.getsockname()[0]
            with conn._new_conn() as sock:
                assert sock.getpeername() == listener.getsockname()


# -- every private name of another library the package reaches ------------------------
#
# The C++ under src/ is searched for each quoted name that begins with "_" and
# that one of the libraries below also spells: each such name has a row in
# ROUTES, whose check exercises the route the package relies on, or a line in
# OWN (a name of the package's own that only shares its spelling). A name new
# to either side fails test_every_private_name_the_package_reaches_has_a_row
# until it has one. The package adds no audit hook: the events one would
# compare with are found the same way, and none may be.

ROOT = Path(__file__).resolve().parents[2]
LIBRARIES = ("requests", "urllib3", "http", "socket", "_socket", "ssl", "threading", "pandas", "botocore", "boto3",
             "s3transfer", "httpx", "httpcore", "concurrent", "idna", "dask", "pyspark", "websocket")
QUOTED_PRIVATE = re.compile(r'"(_[A-Za-z][A-Za-z0-9_]*)"')
IDENTIFIER = re.compile(r"\b(_[A-Za-z][A-Za-z0-9_]*)\b")
COMPARED_EVENT = re.compile(r'strcmp\(\s*event\s*,\s*"([^"]+)"\s*\)')


def cxx_sources():
    return sorted(p for p in (ROOT / "src").rglob("*") if p.suffix in (".cpp", ".hpp"))


@functools.lru_cache(maxsize=None)
def quoted_private_names() -> dict:
    """Each quoted private name of the C++ and the places (file:line) that spell it."""
    found = {}
    for path in cxx_sources():
        for n, line in enumerate(path.read_text().splitlines(), 1):
            for name in QUOTED_PRIVATE.findall(line):
                if not (name.startswith("__") and name.endswith("__")):
                    found.setdefault(name, []).append(f"{path.relative_to(ROOT)}:{n}")
    return found


@functools.lru_cache(maxsize=None)
def library_private_names() -> frozenset:
    """Every private identifier the libraries' Python sources spell, and the
    names of their native modules' private members."""
    names = set()
    for lib in LIBRARIES:
        try:
            module = importlib.import_module(lib)
        except ImportError:
            continue
        file = getattr(module, "__file__", None)
        if file is None:
            names.update(n for n in dir(module) if n.startswith("_"))
            for member in vars(module).values():
                if isinstance(member, type):
                    names.update(n for n in dir(member) if n.startswith("_"))
            names.add(lib)
            continue
        path = Path(file)
        for source in (path.parent.rglob("*.py") if path.name == "__init__.py" else [path]):
            names.update(IDENTIFIER.findall(source.read_text(errors="replace")))
    return frozenset(names)


@functools.lru_cache(maxsize=None)
def audited_events() -> dict:
    """The audit events a hook of the package compares an event with, and
    where; none when no C++ adds an audit hook."""
    found = {}
    for path in cxx_sources():
        text = path.read_text()
        if "AddAuditHook" not in text and "addaudithook" not in text:
            continue
        for n, line in enumerate(text.splitlines(), 1):
            for event in COMPARED_EVENT.findall(line):
                found.setdefault(event, []).append(f"{path.relative_to(ROOT)}:{n}")
    return found


def reached_private_names() -> dict:
    return {k: v for k, v in quoted_private_names().items() if k in library_private_names()}


# The package's own names that a library spells too: where the package defines each.
OWN = {
    "_buffer": "seerserve's output buffer", "_c": "the column name prefix of unnamed columns (steps)",
    "_cancelled": "courierkit's helper", "_client": "the console client of linkledger's providers",
    "_col": "clipkit's parameter name suffix", "_connected": "burrowline's set of connected tunnels",
    "_default_formatter": "chronwarden's settings", "_fp": "the gateway's bounded head reader (its own class)",
    "_get": "basetuning's store", "_reading": "the websocket opening's handshake socket (its own class)",
    "_sock": "the websocket opening's handshake socket (its own class)", "_get_handler": "parcelwarden's manager", "_get_size": "shelfatlas",
    "_headers": "seerserve's forwarding call", "_lines": "the gateway's bounded head reader (its own class)",
    "_lock": "seerserve's output buffer", "_logger": "seerserve's runner", "_m": "the toolkit's shim namespace",
    "_model": "seerserve's runner", "_now": "the toolkit's clock hook", "_open": "courierkit's helper",
    "_outgoing": "courierkit's helper", "_port": "seerserve's runner", "_post": "seerserve's forwarding call",
    "_process": "seerserve's runner", "_read": "seerreader", "_ready": "skyframe's nodes",
    "_resolve": "the toolkit's resolver thread", "_save": "basetuning's settings", "_send": "courierkit and the "
    "asynchronous reply shims", "_sleep": "the toolkit's sleep hook", "_status": "seerserve's runner",
    "_thread": "seerserve's runner", "_timeout": "seerserve's forwarding call",
    "_recv": "the websocket opening's handshake socket (its own class)",
    "_bytes": "the gateway's bounded head reader (its own class)",
    "_value_": "the toolkit's enumerations (the standard enum's member value)",
    "_member_type_": "the toolkit's enumerations (the standard enum's mixed-in type)",
    "_arguments": "courierkit's helper", "_channel_options": "courierkit's helper", "_plan": "courierkit's helper",
    "_load_from_local": "leafwarden's loader", "_ensure_initialized": "seerserve's runner",
    "_start_time": "seerserve's runner",
}


def test_every_private_name_the_package_reaches_has_a_row():
    reached = reached_private_names()
    missing = {k: v[:3] for k, v in reached.items() if k not in ROUTES and k not in OWN}
    assert not missing, f"a row in ROUTES (its route checked) or a line in OWN for each of: {missing}"
    assert not set(ROUTES) & set(OWN)
    # A call's sockets are bounded by the gateway that opens them, never by an
    # audit hook, which would see every event of the user's process for good.
    assert not audited_events(), "the package adds no audit hook"


# -- the routes ----------------------------------------------------------------------

def check_at_fork_reinit():
    # The child of a fork resets the package's locks and its import gate's
    # condition with it: one another thread held at the fork is free again.
    for make in (threading.Lock, threading.RLock, threading.Condition):
        lock = make()
        holder = threading.Thread(target=lock.acquire)  # held by a thread that is gone, as in a fork's child
        holder.start()
        holder.join(WAIT)
        assert not lock.acquire(blocking=False), make
        lock._at_fork_reinit()
        assert lock.acquire(blocking=False), make
        lock.release()


def check_plain_socket():
    # Every socket a connection reads through is a _socket.socket, TLS ones
    # too; its own fileno and shutdown (what a subclass may override) are
    # those of the descriptor, and a shutdown from another thread ends a
    # reply's wait at once.
    assert issubclass(ssl.SSLSocket, _socket.socket) and issubclass(socket.socket, _socket.socket)
    with socket.create_server(("127.0.0.1", 0)) as listener:
        conn = HTTPConnection("127.0.0.1", listener.getsockname()[1], timeout=WAIT)
        conn.request("GET", "/")
        silent, _ = listener.accept()
        with silent:
            sock = conn.sock
            assert isinstance(sock, _socket.socket) and _socket.socket.fileno(sock) == sock.fileno() >= 0
            ended = []
            waiter = threading.Thread(target=lambda: ended.append(raised_by(conn.getresponse)))
            waiter.start()
            silent.recv(65536)  # the request arrived: the reply's wait has begun or begins now
            _socket.socket.shutdown(sock, socket.SHUT_RDWR)
            waiter.join(WAIT)
            assert not waiter.is_alive() and isinstance(ended[0], (http.client.HTTPException, OSError)), ended
        conn.close()


def check_websocket_address_and_proxy():
    # The websocket opening reads an address and chooses its proxy as the
    # library does, with the library's own functions: (host, port, resource,
    # TLS) of an address; the options' proxy, else the environment's, none
    # for a host of the no_proxy list (the opening gives loopback's when
    # neither the options nor the environment give one: the library gives
    # none from 1.9).
    from websocket import _url
    assert _url.parse_url("wss://h.test:8443/wn/I/w3/?q=1") == ("h.test", 8443, "/wn/I/w3/?q=1", True)
    assert _url.parse_url("ws://h.test/w0/") == ("h.test", 80, "/w0/", False)
    assert parameters(_url.get_proxy_info)[:6] == ["hostname", "is_secure", "proxy_host", "proxy_port",
                                                    "proxy_auth", "no_proxy"]
    assert _url.get_proxy_info("h.test", True, "p.test", 3128, ("u", "pw"), None) == ("p.test", 3128, ("u", "pw"))
    assert _url.get_proxy_info("127.0.0.1", True, "p.test", 3128, None, ["localhost", "127.0.0.1"]) == (None, 0, None)
    assert _url.get_proxy_info("localhost", False, "p.test", 3128, None, ["localhost", "127.0.0.1"]) == (None, 0, None)


def check_websocket_socket_handed_in():
    # The library connects with the socket the opening hands it (no
    # connection, proxy tunnel or TLS of its own: the gateway made them), and
    # its TLS is one call of a socket, its TLS options and the host name.
    from websocket import _http
    from websocket._socket import sock_opt
    a, b = socket.socketpair()
    with a, b:
        options = sock_opt([], {})
        proxy = _http.proxy_info(http_proxy_host="p.test", http_proxy_port=3128, proxy_type="http")
        assert _http.connect("wss://h.test:8443/w0/", options, proxy, a) == (a, ("h.test", 8443, "/w0/"))
    assert parameters(_http._ssl_socket) == ["sock", "user_sslopt", "hostname"]


def raised_by(fn):
    try:
        fn()
    except Exception as e:  # noqa: BLE001 - the error is the result
        return e
    return None


def check_idna_encoded_host():
    # The address check reads a non-ASCII host as requests sends it: the
    # function's encoding of the host is the host of the prepared URL
    # (IDNA 2008, where the older encoding differs too).
    for host in ("bücher.test", "straße.test", "bücher.straße.test"):
        prepared = requests.models.PreparedRequest()
        prepared.prepare_url(f"http://{host}:8080/p", None)
        encoded = requests.models.PreparedRequest._get_idna_encoded_host(host)
        assert prepared.url == f"http://{encoded}:8080/p" and encoded.isascii(), host


def check_body_put_in_place():
    reply = requests.Response()
    reply._content, reply._content_consumed, reply.encoding = b'{"a": "\xc3\xa9"}', True, "utf-8"
    reply.raw = io.BytesIO(b"never read")
    assert reply.content == b'{"a": "\xc3\xa9"}' and reply.json() == {"a": "é"} and reply.text == '{"a": "é"}'
    assert b"".join(reply.iter_content(3)) == reply.content
    # the storage client's response keeps a body read by the gateway the same
    # way: its raw stream, at its end, is not read again
    from botocore.awsrequest import AWSResponse
    stored = AWSResponse("http://127.0.0.1/", 200, {}, io.BytesIO(b""))
    stored._content = b"<body/>"
    assert stored.content == b"<body/>" and stored.text == "<body/>"


def check_storage_socket_options():
    # a storage client's own HTTP client holds the socket options its
    # configuration (and profile) asks for: the gateway's pool takes them
    import socket

    import boto3
    from botocore.config import Config
    keys = {"aws_access_key_id": "AKIAROUTECHECK00", "aws_secret_access_key": "route-check"}
    for keepalive in (True, False):
        client = boto3.session.Session(**keys).client("s3", endpoint_url="http://127.0.0.1:9",
                                                      config=Config(tcp_keepalive=keepalive))
        options = client._endpoint.http_session._socket_options
        assert (socket.IPPROTO_TCP, socket.TCP_NODELAY, 1) in options
        assert ((socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1) in options) is keepalive
        client.close()


def check_storage_trust():
    # a storage client's own HTTP client holds the certificates the client
    # settled as it was made (verify, else ca_bundle from AWS_CA_BUNDLE or
    # the configuration file, else REQUESTS_CA_BUNDLE, else True): the
    # gateway's pool trusts them
    import os

    import boto3
    keys = {"aws_access_key_id": "AKIAROUTECHECK00", "aws_secret_access_key": "route-check"}
    saved = {k: os.environ.pop(k, None) for k in ("AWS_CA_BUNDLE", "REQUESTS_CA_BUNDLE", "AWS_CONFIG_FILE")}
    try:
        os.environ["AWS_CONFIG_FILE"] = os.devnull
        for environment, verify, want in [({}, None, True), ({}, False, False), ({}, "/a.pem", "/a.pem"),
                                          ({"REQUESTS_CA_BUNDLE": "/r.pem"}, None, "/r.pem"),
                                          ({"AWS_CA_BUNDLE": "/c.pem", "REQUESTS_CA_BUNDLE": "/r.pem"}, None,
                                           "/c.pem")]:
            os.environ.update(environment)
            client = boto3.session.Session(**keys).client("s3", endpoint_url="http://127.0.0.1:9", verify=verify,
                                                          region_name="us-east-1")
            assert client._endpoint.http_session._verify == want, (environment, verify)
            client.close()
            for k in environment:
                del os.environ[k]
    finally:
        for k, v in saved.items():
            os.environ.pop(k, None)
            if v is not None:
                os.environ[k] = v


def check_pools_by_scheme(pool_manager=PoolManager, proxy_manager=ProxyManager):
    # The gateway gives a manager its own pool classes: each pool the manager
    # makes, to a host, through a proxy or to the proxy, is of that class.
    class Http(HTTPConnectionPool):
        pass

    class Https(HTTPSConnectionPool):
        pass

    for manager in (pool_manager(), proxy_manager("http://proxy.test:3128")):
        manager.pool_classes_by_scheme = {"http": Http, "https": Https}
        assert type(manager.connection_from_host("h.test", 80, "http")) is Http, manager
        assert type(manager.connection_from_host("h.test", 443, "https")) is Https, manager
        manager.clear()


def serve_replies(listener, replies):
    """Answers each request with the next of `replies`, each on a connection
    of its own that the reply closes, until the listener is shut down."""
    for reply in replies:
        try:
            conn, _ = listener.accept()
        except OSError:
            return
        with conn:
            reader = conn.makefile("rb")
            while reader.readline() not in (b"\r\n", b""):
                pass
            conn.sendall(reply)


def check_async_network_backend():
    # The asynchronous clients connect through the network backend of the pool
    # of each transport: the client's own, and each mount's (a proxy's too),
    # which the gateway wraps so that names resolve on its resolver.
    import asyncio

    import httpcore
    import httpx
    asked = []

    class Recording:
        async def connect_tcp(self, host, port, timeout=None, local_address=None, socket_options=None):
            asked.append((host, port))
            raise httpcore.ConnectError("recorded")

        async def sleep(self, seconds):
            pass

    async def get(client):
        async with client:
            with pytest.raises(httpx.ConnectError, match="recorded"):
                await client.get("http://name.test:1/")

    plain = httpx.AsyncClient(trust_env=False)
    proxied = httpx.AsyncClient(trust_env=False,
                                mounts={"http://": httpx.AsyncHTTPTransport(proxy="http://proxy.test:2")})
    for client in (plain, proxied):
        for transport in [client._transport, *client._mounts.values()]:
            assert isinstance(transport._pool, httpcore.AsyncConnectionPool)
            transport._pool._network_backend = Recording()
        asyncio.run(get(client))
    assert asked == [("name.test", 1), ("proxy.test", 2)]


def check_resolve_redirects(session_class=requests.Session):
    # The gateway follows redirects itself: a session's own resolve_redirects
    # (its empty one) is what requests asks for the hops.
    with socket.create_server(("127.0.0.1", 0)) as listener:
        server = threading.Thread(target=serve_replies, args=(listener, [
            b"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
            b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"]))
        server.start()
        session, asked = session_class(), []
        session.resolve_redirects = lambda reply, request, **kwargs: (asked.append(reply.status_code), iter(()))[1]
        try:
            reply = session.get(f"http://127.0.0.1:{listener.getsockname()[1]}/", timeout=WAIT)
        finally:
            session.close()
            listener.shutdown(socket.SHUT_RDWR)  # ends a wait for a hop nobody asks for
            server.join(WAIT)
    assert asked == [302] and reply.status_code == 302 and reply.history == []


def check_connection_routes():
    test_the_connection_classes_keep_what_the_gateway_overrides_and_reads(HTTPConnection)
    test_the_connection_classes_keep_what_the_gateway_overrides_and_reads(HTTPSConnection)
    test_a_connection_opens_through_new_conn_and_tunnels_through_tunnel_with_its_reply_class()
    test_new_conn_connects_to_each_address_it_is_given_in_dns_host()


def texts(dtype):
    import pandas as pd
    return pd.Series(["ab", None, "xab"], index=[3, 1, 2], dtype=dtype)


@pytest.fixture(params=["object", "string[python]"])
def text_dtype(request):
    return request.param


def check_text_mapping():
    # The bounded text methods map each element through the column's array
    # and wrap the result as pandas' own methods do; missing elements are not
    # passed to the function and come back as the array's missing value.
    import numpy as np
    import pandas as pd
    for dtype in ("object", "string[python]"):
        s = texts(dtype)
        acc = s.str
        assert acc._data is s and acc._orig is s and acc._inferred_dtype == "string"
        arr = acc._data.array
        seen = []
        found = arr._str_map(lambda x: seen.append(x) or "a" in x, None, np.dtype("bool"))
        assert seen == ["ab", "xab"]
        wrapped = acc._wrap_result(found, fill_value=None, returns_string=False)
        pd.testing.assert_series_equal(wrapped, s.str.contains("a"), check_dtype=False)
        counted = acc._wrap_result(arr._str_map(lambda x: x.count("a"), dtype="int64"), returns_string=False)
        pd.testing.assert_series_equal(counted, s.str.count("a"), check_dtype=False)
        kept = arr._str_map(lambda x: x.upper(), convert=False)
        assert list(kept)[0] == "AB" and pd.isna(kept[1])
        assert (arr._str_na_value is np.nan) if dtype == "object" else (arr._str_na_value is pd.NA)
    assert pd.Series([b"a"]).str._inferred_dtype == "bytes"


def check_extract_pieces():
    # extract's pieces as pandas' own extract uses them: the result dtype,
    # the group names as its columns, the single group's name, and the
    # frame a column expands into.
    import re as re_module

    import pandas as pd
    from pandas.core.strings import accessor
    pattern = re_module.compile(r"(?P<letter>[a-z])(\d)")
    for dtype in ("object", "string[python]"):
        s = texts(dtype).str.replace("b", "1")
        assert list(s.str.extract(pattern).columns) == accessor._get_group_names(pattern) == ["letter", 1]
        assert accessor._result_dtype(s) == s.str.extract(pattern).dtypes["letter"]
        single = re_module.compile(r"(?P<letter>[a-z])\d")
        assert accessor._get_single_group_name(single) == "letter" == s.str.extract(single, expand=False).name
        frame = s._constructor_expanddim([["a", "1"]], index=[7], columns=["x", 1], dtype=accessor._result_dtype(s))
        assert type(frame) is pd.DataFrame and list(frame.columns) == ["x", 1] and list(frame.index) == [7]


def check_column_subclass_and_resolvers():
    # The filter's column class stays its class through pandas' operations
    # (its _constructor), and a query reads the columns from the resolvers
    # it is given (the frame's cleaned ones, back-quoted names included).
    import pandas as pd

    class Column(pd.Series):
        @property
        def _constructor(self):
            return Column

    col = Column(["a", "b"])
    assert type(col == "a") is Column and type(col.copy()) is Column and type(col[col == "a"]) is Column
    df = pd.DataFrame({"a b": [1, 2, 3], "c": ["x", "y", "z"]})
    resolvers = df._get_cleaned_column_resolvers()
    assert set(resolvers) >= {"BACKTICK_QUOTED_STRING_a_b", "c"}
    names = {k: Column(v, copy=False) for k, v in resolvers.items()}
    names["c"] = Column(["z", "z", "x"], index=df.index)
    result = df.query("`a b` > 1 and c == 'z'", engine="python", resolvers=(names,))
    assert list(result.index) == [1]  # the frame's own "c" would give [2]


def check_preparse():
    # The filter checks the query as pandas reads it: back-quoted names as
    # plain names, "@name" a local's name, "=" as "==" and "&"/"|" as and/or.
    import ast

    from pandas.core.computation.expr import _preparse
    tree = ast.parse(_preparse("`a b` = 1 & @v | c"), mode="eval").body
    assert isinstance(tree, ast.BoolOp) and isinstance(tree.op, ast.Or)
    assert isinstance(tree.values[0], ast.BoolOp) and isinstance(tree.values[0].op, ast.And)
    compare = tree.values[0].values[0]
    assert isinstance(compare.ops[0], ast.Eq) and compare.left.id == "BACKTICK_QUOTED_STRING_a_b"
    assert tree.values[0].values[1].id == "__pd_eval_local_v"


def check_values():
    # A plain object column's _values is the array of its elements themselves.
    import numpy as np
    import pandas as pd
    text = "t"
    s = pd.Series([text, None])
    assert type(s._values) is np.ndarray and s._values.dtype == object and s._values[0] is text
    assert type(pd.Series(["t"], dtype="string")._values) is not np.ndarray


def check_merge_indicator():
    import pandas as pd
    joined = pd.merge(pd.DataFrame({"k": [1, 2]}), pd.DataFrame({"k": [2, 3]}), how="outer", indicator=True)
    assert list(joined["_merge"]) == ["left_only", "both", "right_only"]


def check_dask_meta():
    # The filter queries each partition with the frame's _meta as the result's
    # (its columns and dtypes, no rows).
    dd = pytest.importorskip("dask.dataframe")
    import pandas as pd
    df = dd.from_pandas(pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]}), npartitions=2)
    meta = df._meta
    assert type(meta) is pd.DataFrame and len(meta) == 0 and dict(meta.dtypes) == dict(df.dtypes)
    out = df.map_partitions(lambda part: part[part.a > 1], meta=meta, enforce_metadata=False).compute()
    assert list(out.a) == [2, 3]


SPARK_JSC = """
    from pyspark.sql import SparkSession
    s = (SparkSession.builder.master("local[1]").config("spark.ui.enabled", "false")
         .config("spark.driver.host", "127.0.0.1").getOrCreate())
    try:
        jsc = s.sparkContext._jsc
        print("RESULT", jsc.hadoopConfiguration().get("fs.defaultFS") is not None,
              len(jsc.sc().statusTracker().getExecutorInfos()) >= 1)
    finally:
        s.stop()
"""


def check_spark_jsc(run_py):
    # The Spark context's Java side: its Hadoop configuration, its executors.
    pytest.importorskip("pyspark")
    out = run_py(SPARK_JSC)
    assert [line for line in out.stdout.splitlines() if line.startswith("RESULT")] == ["RESULT True True"], out.stderr


# name -> (what relies on it, its check); a check taking `run_py` runs code in a fresh interpreter
ROUTES = {
    "_at_fork_reinit": ("a fork's child frees the package's locks and its import gate's condition (kvr/lifecycle)",
                        check_at_fork_reinit),
    "_socket": ("_socket.socket: the socket a call's deadline notes and shuts down (kvr/connections, kvr/deadline)",
                check_plain_socket),
    "_get_idna_encoded_host": ("the host requests sends, read once (kvr/addresses)", check_idna_encoded_host),
    "_transport": ("the asynchronous clients' names resolved on the gateway's resolver (kvr/async_replies)",
                   check_async_network_backend),
    "_mounts": ("the asynchronous clients' names resolved on the gateway's resolver (kvr/async_replies)",
                check_async_network_backend),
    "_pool": ("the asynchronous clients' names resolved on the gateway's resolver (kvr/async_replies)",
              check_async_network_backend),
    "_network_backend": ("the asynchronous clients' names resolved on the gateway's resolver (kvr/async_replies)",
                         check_async_network_backend),
    "_content": ("a reply's body put in place after a bounded read (kvr/replies, kvr/fetched)",
                 check_body_put_in_place),
    "_content_consumed": ("a reply's body put in place after a bounded read (kvr/replies)", check_body_put_in_place),
    "_endpoint": ("a storage client's socket options read from its own HTTP client (kvr/fetched)",
                  check_storage_socket_options),
    "_socket_options": ("a storage client's socket options read from its own HTTP client (kvr/fetched)",
                        check_storage_socket_options),
    "_verify": ("a storage client's certificates read from its own HTTP client (kvr/fetched)", check_storage_trust),
    "_new_conn": ("each address of a name connected to in turn (kvr/connections)", check_connection_routes),
    "_dns_host": ("each address of a name connected to in turn (kvr/connections)", check_connection_routes),
    "_tunnel": ("the proxy's CONNECT answer bounded (kvr/connections)", check_connection_routes),
    "_read_status": ("informational replies skipped (kvr/connections)",
                     test_a_reply_head_is_read_through_read_status_and_an_interim_head_through_parse_headers),
    "_str_map": ("the bounded text methods (shapewright, shapewright2, kvr/bounded_regex)", check_text_mapping),
    "_wrap_result": ("the bounded text methods (shapewright, shapewright2)", check_text_mapping),
    "_data": ("the column of a text accessor (shapewright, kvr/bounded_regex)", check_text_mapping),
    "_inferred_dtype": ("bytes refused as pandas refuses them (kvr/bounded_regex)", check_text_mapping),
    "_str_na_value": ("extract's missing value (shapewright)", check_text_mapping),
    "_orig": ("extractall's column (shapewright)", check_text_mapping),
    "_result_dtype": ("extract's dtype (shapewright)", check_extract_pieces),
    "_get_group_names": ("extract's columns (shapewright)", check_extract_pieces),
    "_get_single_group_name": ("extract's name (shapewright)", check_extract_pieces),
    "_constructor_expanddim": ("extractall's frame (shapewright)", check_extract_pieces),
    "_constructor": ("the filter's column class (shapewright)", check_column_subclass_and_resolvers),
    "_get_cleaned_column_resolvers": ("the filter's columns (shapewright)", check_column_subclass_and_resolvers),
    "_preparse": ("the filter's query checked as pandas reads it (shapewright)", check_preparse),
    "_values": ("a column's elements read in place (shapewright2)", check_values),
    "_merge": ("the join summary column (shapewright)", check_merge_indicator),
    "_meta": ("the filter of a dask frame (shapewright)", check_dask_meta),
    "_jsc": ("Spark's Hadoop configuration and executors (motorkit, fanrunner)", check_spark_jsc),
    "_url": ("websocket-client's reading of an address and its choice of proxy (kvr/websocket; seerserve's "
             "forwarding call spells it too)", check_websocket_address_and_proxy),
    "_http": ("the websocket connection made with the opening's socket, and its TLS (kvr/websocket)",
              check_websocket_socket_handed_in),
    "_ssl_socket": ("the websocket connection's TLS (kvr/websocket)", check_websocket_socket_handed_in),
}

# Public names whose route the gateway relies on beyond their existence.
PUBLIC_ROUTES = {
    "pool_classes_by_scheme": ("the gateway's pools for every manager (kvr/connections)", check_pools_by_scheme),
    "resolve_redirects": ("redirects followed by the gateway itself (kvr/connections)", check_resolve_redirects),
}


def run_check(check, run_py):
    return check(run_py) if "run_py" in inspect.signature(check).parameters else check()


@pytest.mark.parametrize("name", sorted(ROUTES) + sorted(PUBLIC_ROUTES))
def test_each_route_the_package_relies_on(name, run_py):
    if name in ROUTES and name not in reached_private_names():
        pytest.skip(f"{name}: no longer reached by the package (its row can go)")
    if name in PUBLIC_ROUTES:
        assert re.search(rf"\b{name}\b", "".join(p.read_text() for p in cxx_sources())), name
    run_check((ROUTES.get(name) or PUBLIC_ROUTES[name])[1], run_py)


# -- a release that stops routing through a name fails its row ---------------------------

def pools_ignoring_their_classes(monkeypatch):
    # a release whose managers make every pool of its scheme's stock class
    def _new_pool(self, scheme, host, port, request_context=None):
        stock = {"http": HTTPConnectionPool, "https": HTTPSConnectionPool}[scheme]
        return stock(host, port, **(self.connection_pool_kw if request_context is None else {}))

    monkeypatch.setattr(PoolManager, "_new_pool", _new_pool)
    return "pool_classes_by_scheme"


def redirects_resolved_by_the_class(monkeypatch):
    # a release that asks its own class for the hops, never the session
    send = requests.Session.send

    def class_send(self, request, **kwargs):
        own = self.__dict__.pop("resolve_redirects", None)
        try:
            return send(self, request, **kwargs)
        finally:
            if own is not None:
                self.resolve_redirects = own

    monkeypatch.setattr(requests.Session, "send", class_send)
    return "resolve_redirects"


def hosts_encoded_the_older_way(monkeypatch):
    # a release whose URLs carry the older encoding of a host (IDNA 2003)
    parse_url = requests.models.parse_url

    def older(url):
        parts = parse_url(url)
        host = urllib.parse.urlsplit(url).hostname
        return parts if host.isascii() else parts._replace(host=host.encode("idna").decode("ascii"))

    monkeypatch.setattr(requests.models, "parse_url", older)
    return "_get_idna_encoded_host"


@pytest.mark.parametrize("release", [pools_ignoring_their_classes, redirects_resolved_by_the_class,
                                     hosts_encoded_the_older_way])
def test_a_release_that_stops_routing_through_a_name_fails_its_row(release, monkeypatch, run_py):
    with monkeypatch.context() as m:
        name = release(m)
        check = (ROUTES.get(name) or PUBLIC_ROUTES[name])[1]
        with pytest.raises(AssertionError):
            run_check(check, run_py)
    run_check(check, run_py)  # and passes on the release installed
