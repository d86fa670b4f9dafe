"""The names of urllib3, http.client and requests the gateway rests on that
those packages do not document, each with the shape the gateway uses: a
release that renames or reroutes one fails here, on the upgrade, rather than
in a user's process. The overrides that would fail open (the informational
replies skipped, the proxy's CONNECT answer bounded, each address connected
to) are checked by what they route through, not only by their names."""
import http.client
import inspect
import io
import socket
import threading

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
