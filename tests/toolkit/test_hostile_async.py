"""The asynchronous clients, the streamed chat and the worker websocket
against a hostile peer: redirects followed by the gateway (each hop's body
never read, credentials kept to their origin, a fixed hop limit), every
content-encoding layer undone a bounded step at a time (a nested gzip bomb
costs no more than the body limit), a compressed event stream read as its
fragments or refused clearly, and one deadline over a websocket opening
(its proxy's tunnel included), its address read once and its failures'
texts never quoting its credentials."""
import base64
import time
import traceback
import tracemalloc
from types import SimpleNamespace

import pytest
import websocket

from shared_testkit import (CLIENTS, SECRET, WAIT, chat_async, chat_stream, forward, outcome, worker_connect,
                            ws_connect)
from standins.hostile import LANDING, HostilePeer, nested_gzip_bomb
from standins.loopback import Recorder

LIMIT_TIMEOUT = 60  # a body read to its limit: a time-out a busy machine cannot reach first
HANDSHAKE_TIMEOUT = 3
MARGIN = 10  # generous: proves the call ends, not how fast
BODY_LIMIT = 64 * 1024 * 1024
GIB = 1 << 30
TOO_LONG = f"longer than {BODY_LIMIT} bytes"
LINE_TOO_LONG = "a line of the streamed reply is longer than 1048576"
HELLO = repr(["Hello", " world"])
NOT_GZIP = "The chat call: the reply's body does not decode as gzip"
NOT_REACHED = "Error communicating with upstream inference service vLLM"
OFFERED = b"Accept-Encoding: gzip, deflate"  # the encodings the readers decode, and no other
BEARER = b"Authorization: Bearer " + SECRET.encode()
RESET = "ReadError: The chat call: the connection to http://127.0.0.1:"

# The registry's clients (shared_testkit.CLIENTS, registered in
# test_hostile_replies.GATEWAY_CALLS) against the compressed event streams
# the streamed readers decode; the behaviours every HTTP client meets are
# rows of test_hostile_replies.py, the websocket opening's below.
# (client, behaviour): a text its outcome holds.
ROWS = {
    ("chat_stream", "gzip_stream"): HELLO,
    ("chat_async_stream", "gzip_stream"): HELLO,
    ("chat_stream", "gzip_members_stream"): HELLO,
    ("chat_async_stream", "gzip_members_stream"): HELLO,
    ("chat_stream", "deflate_stream"): HELLO,
    ("chat_async_stream", "deflate_stream"): HELLO,
    ("chat_stream", "bare_deflate_stream"): HELLO,
    ("chat_async_stream", "bare_deflate_stream"): HELLO,
    ("chat_stream", "br_stream"): "ContentDecodingError: The chat call: the reply is encoded as 'br'",
    ("chat_async_stream", "br_stream"): "DecodingError: The chat call: the reply is encoded as 'br'",
    ("chat_stream", "broken_gzip_stream"): "ContentDecodingError: " + NOT_GZIP,
    ("chat_async_stream", "broken_gzip_stream"): "DecodingError: " + NOT_GZIP,
    # a connection reset before the reply or in its body: the client's error of it names the call and the
    # origin (the layers below give it no text)
    ("chat_async", "reset"): RESET,
    ("chat_async_stream", "reset"): RESET,
    ("chat_async", "reset_in_body"): RESET,
    ("chat_async_stream", "reset_in_body"): RESET,
}


@pytest.fixture(scope="module", autouse=True)
def bomb():
    nested_gzip_bomb(GIB)  # made once, before any call is timed


def ctx(monkeypatch, timeout=LIMIT_TIMEOUT):
    return SimpleNamespace(monkeypatch=monkeypatch, timeout=timeout)


def peak_of(call):
    """call()'s outcome text and the peak of the memory it allocated (bytes)."""
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        text = outcome(call)
        return text, tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


@pytest.mark.parametrize("client, behaviour", list(ROWS))
def test_calls_end_with_a_clear_outcome(client, behaviour, monkeypatch):
    with HostilePeer(behaviour, bomb=GIB) as peer:
        start = time.monotonic()
        text = outcome(lambda: CLIENTS[client](peer.url, ctx(monkeypatch)))
        assert time.monotonic() - start < LIMIT_TIMEOUT + MARGIN
    assert ROWS[client, behaviour] in text, text[:500]
    assert "MemoryError" not in text and SECRET not in text
    if ROWS[client, behaviour] == RESET:
        assert "broke ([Errno 104] Connection reset by peer); the call was ended" in text, text


# (the class, the name its instances keep the piece under): a release of httpx or httpcore that keeps a piece
# the gateway reaches under another name.
PRIVATE_PIECES = [("httpx.AsyncClient", "_transport"), ("httpx.AsyncClient", "_mounts"),
                  ("httpx.AsyncHTTPTransport", "_pool"), ("httpcore.AsyncConnectionPool", "_network_backend")]


@pytest.mark.parametrize("client", ["chat_async", "forward"])
@pytest.mark.parametrize("owner, name", PRIVATE_PIECES)
def test_a_client_whose_transport_the_gateway_cannot_reach_is_refused(owner, name, client, monkeypatch):
    """Its names would be resolved on the event loop's default executor, whose
    workers a name that hangs takes: refused before anything is sent, naming
    the piece, never skipped."""
    import importlib
    module, cls_name = owner.split(".")
    cls = getattr(importlib.import_module(module), cls_name)
    made = cls.__init__

    def renamed(self, *args, **kwargs):
        made(self, *args, **kwargs)
        setattr(self, name + "_elsewhere", self.__dict__.pop(name))
    monkeypatch.setattr(cls, "__init__", renamed)
    with HostilePeer("answer") as peer:
        text = outcome(lambda: CLIENTS[client](peer.url, ctx(monkeypatch, 10)))
        assert peer.requests_seen == []
    assert text.startswith("RuntimeError: The asynchronous HTTP client keeps no ") and f"({owner}.{name})" in text \
        and text.endswith("its host names would not be resolved within the call's time; nothing was sent."), text


@pytest.mark.parametrize("client", ["chat_async", "chat_async_stream", "forward"])
def test_the_clients_own_time_out_ending_a_wait_first_names_the_call_and_its_seconds(client, monkeypatch):
    """The client bounds each read by the call's seconds too: on a busy
    machine its time-out (whose text is empty) may end a wait before the
    wait's own bound, here pushed out so that it always does."""
    import asyncio
    import httpx
    real_wait_for = asyncio.wait_for
    monkeypatch.setattr(asyncio, "wait_for", lambda awaitable, timeout: real_wait_for(awaitable, timeout + 60))
    with HostilePeer("silent") as peer, pytest.raises(Exception) as e:
        CLIENTS[client](peer.url, ctx(monkeypatch, 1))
    error, call = e.value, "The chat call"
    if client == "forward":
        assert str(error) == NOT_REACHED, repr(error)
        error, call = error.__cause__, "The forwarded inference request"
    assert isinstance(error, httpx.ReadTimeout), repr(error)
    assert str(error) == f"{call}: no reply within 1.0 s; the call was ended"


# -- nested content encodings ----------------------------------------------------------

@pytest.mark.parametrize("client", ["chat_async", "forward"])
def test_a_nested_gzip_bomb_costs_no_more_than_the_body_limit(client, monkeypatch):
    assert len(nested_gzip_bomb(GIB)) < 4096  # a GiB in a few kB: "gzip, gzip"
    with HostilePeer("nested_gzip", bomb=GIB) as peer:
        text, peak = peak_of(lambda: CLIENTS[client](peer.url, ctx(monkeypatch)))
    # the forwarded request reports it as any reply not obtained (below)
    assert (NOT_REACHED if client == "forward" else TOO_LONG) in text, text[:500]
    assert peak < 4 * BODY_LIMIT  # inflating it whole would take gigabytes


def test_a_forwarded_reply_past_its_limit_is_the_connection_error_of_a_reply_not_obtained(monkeypatch):
    with HostilePeer("large", size=BODY_LIMIT + 1024) as peer, pytest.raises(ConnectionError) as e:
        forward(peer.url, ctx(monkeypatch))
    assert str(e.value) == NOT_REACHED and TOO_LONG in str(e.value.__cause__)


# -- the streamed chat: what it offers it decodes ------------------------------------------

def test_a_gzip_encoded_event_stream_gives_its_fragments_and_offers_only_what_is_decoded(monkeypatch):
    with HostilePeer("gzip_stream") as peer:
        assert chat_stream(peer.url, ctx(monkeypatch)) == ["Hello", " world"]
    assert OFFERED in peer.requests_seen[0].split(b"\r\n")


def test_a_compressed_line_counts_against_the_line_limit_as_it_inflates(monkeypatch):
    with HostilePeer("nested_gzip", bomb=GIB) as peer:
        text, peak = peak_of(lambda: chat_stream(peer.url, ctx(monkeypatch)))
    assert LINE_TOO_LONG in text, text[:500]
    assert peak < 64 * 1024 * 1024


def test_the_async_client_offers_only_what_it_decodes(monkeypatch):
    with HostilePeer("redirect_endless_body") as peer:
        chat_async(peer.url, ctx(monkeypatch))
    assert all(OFFERED in request.split(b"\r\n") for request in peer.requests_seen)


# -- redirects followed by the gateway ---------------------------------------------------

@pytest.mark.parametrize("client", ["chat_async", "forward"])
def test_a_redirect_whose_body_never_ends_is_followed_without_reading_it(client, monkeypatch):
    with HostilePeer("redirect_endless_body") as peer:
        text, peak = peak_of(lambda: CLIENTS[client](peer.url, ctx(monkeypatch)))
    assert "landed" in text, text[:500]
    assert peak < 16 * 1024 * 1024
    first_path = b"/" if client == "chat_async" else b"/generate"
    assert [r.split(b" ")[:2] for r in peer.requests_seen] == [[b"POST", first_path], [b"GET", LANDING.encode()]]


def test_credentials_follow_a_redirect_only_within_the_origin(monkeypatch):
    with HostilePeer("redirect_endless_body") as landing, \
            HostilePeer("redirect", status=302, location=landing.url + LANDING.lstrip("/")) as first:
        assert chat_async(first.url, ctx(monkeypatch)) == ("landed", 1, "landed")
    assert BEARER in first.requests_seen[0].split(b"\r\n")
    # another port of the same host is another origin: neither the key nor the first one's cookie
    sent_on = landing.requests_seen[0].lower()
    assert b"authorization" not in sent_on and b"cookie" not in sent_on
    with HostilePeer("redirect_endless_body") as same:
        chat_async(same.url, ctx(monkeypatch))
    assert [BEARER in r.split(b"\r\n") for r in same.requests_seen] == [True, True]


@pytest.mark.parametrize("status", [307, 308])
def test_a_body_is_not_sent_on_to_another_origin(status, monkeypatch):
    with HostilePeer("redirect_endless_body") as other, \
            HostilePeer("redirect", status=status, location=other.url + "landed") as first:
        text = outcome(lambda: chat_async(first.url, ctx(monkeypatch)))
    assert f"RemoteProtocolError: The chat call: refused the redirect ({status}) to another host" in text, text
    assert other.requests_seen == []


@pytest.mark.parametrize("client", ["chat_async", "chat_async_stream", "forward"])
def test_a_location_read_as_two_hosts_is_refused(client, monkeypatch):
    with HostilePeer("redirect_endless_body") as other, HostilePeer("redirect", status=307) as first:
        # the URL parser reads the first peer, an HTTP client the other
        first.location = f"http://127.0.0.1:{other.url.rsplit(':', 1)[1].strip('/')}\\@127.0.0.1:" \
                         f"{first.url.rsplit(':', 1)[1].strip('/')}/landed"
        text = outcome(lambda: CLIENTS[client](first.url, ctx(monkeypatch)))
    assert "ValueError: The chat call's redirect names two hosts" in text or (
        client == "forward" and "The forwarded inference request's redirect names two hosts" in text), text
    assert other.requests_seen == [] and len(first.requests_seen) == 1


def test_an_address_read_as_two_hosts_is_refused_before_sending(monkeypatch):
    with HostilePeer("redirect_endless_body") as peer:
        port = peer.url.rsplit(":", 1)[1].strip("/")
        text = outcome(lambda: chat_async(f"http://127.0.0.1:1\\@127.0.0.1:{port}/", ctx(monkeypatch)))
    assert "ValueError: The chat call's address names two hosts" in text, text
    assert peer.requests_seen == []


# -- the worker websocket handshake ---------------------------------------------------------

# (behaviour, the opening's time-out, the error, its text): a dripped reply
# holds the handshake to its time-out; a head past its bounds is refused as
# soon as it passes them (the library reads a head a byte a read: a time-out
# a busy machine cannot reach first).
HANDSHAKE_ROWS = [
    ("ws_drip", HANDSHAKE_TIMEOUT, websocket.WebSocketTimeoutException,
     f"did not complete the websocket handshake within {float(HANDSHAKE_TIMEOUT)} s"),
    ("ws_endless_headers", LIMIT_TIMEOUT, websocket.WebSocketException,
     "^The worker's handshake reply has more than 100 header lines; the connection was closed$"),
    ("ws_endless_line", LIMIT_TIMEOUT, websocket.WebSocketException,
     "^The worker's handshake reply head is longer than 65536 bytes; the connection was closed$"),
]


@pytest.mark.parametrize("behaviour, timeout, error, text", HANDSHAKE_ROWS, ids=[row[0] for row in HANDSHAKE_ROWS])
def test_a_websocket_handshake_ends_at_its_time_out_or_its_head_bounds(behaviour, timeout, error, text, monkeypatch):
    call = SimpleNamespace(monkeypatch=monkeypatch, timeout=timeout)
    with HostilePeer(behaviour) as peer:
        start = time.monotonic()
        with pytest.raises(error, match=text):
            ws_connect(peer.url, call)
        assert time.monotonic() - start < timeout + MARGIN
    assert call.client.webs is None


def test_a_websocket_handshake_reads_nothing_once_its_time_is_up(monkeypatch):
    """The whole reply head has arrived, but the opening's time runs out
    while the library reads it (a line at a time, a byte a read): the rest,
    which the socket shut down at the deadline still holds, is never read."""
    import websocket._http as library_http
    read_line, lines = library_http.recv_line, []
    call = SimpleNamespace(monkeypatch=monkeypatch, timeout=0.5)
    with HostilePeer("ws_head_held") as peer:
        def held(sock):
            line = read_line(sock)
            if not lines:  # past the status line, until the deadline has shut the connection down
                assert peer.client_ended.wait(WAIT)
            lines.append(line)
            return line
        monkeypatch.setattr(library_http, "recv_line", held)
        with pytest.raises(websocket.WebSocketTimeoutException, match="did not complete the websocket handshake"):
            ws_connect(peer.url, call)
    assert lines == [b"HTTP/1.1 101 Switching Protocols\r\n"]
    assert call.client.webs is None


# (the proxy's answer to CONNECT, the opening's time-out, the error, its
# text): the settings' proxy, over ws and wss. The answer is read as the
# handshake's reply is: a head past 64 KiB (one endless line, or a status
# line without end) or of more than 100 header lines is refused as soon as
# it passes the bound (a time-out a busy machine cannot reach first), a
# dripped one ends at the opening's time-out.
PROXY_ROWS = [
    ("endless_line", LIMIT_TIMEOUT, websocket.WebSocketProxyException,
     r"^The worker's proxy 127\.0\.0\.1:\d+ did not open the tunnel: got more than 65536 bytes in the reply "
     r"head$"),
    ("endless_status", LIMIT_TIMEOUT, websocket.WebSocketProxyException,
     "did not open the tunnel: got more than 65536 bytes in the reply head$"),
    ("endless_headers", LIMIT_TIMEOUT, websocket.WebSocketProxyException,
     "did not open the tunnel: got more than 100 headers$"),
    ("header_drip", HANDSHAKE_TIMEOUT, websocket.WebSocketTimeoutException,
     rf"^The worker did not complete the websocket handshake within {float(HANDSHAKE_TIMEOUT)} s: the worker's "
     rf"proxy 127\.0\.0\.1:\d+ did not open the tunnel within {float(HANDSHAKE_TIMEOUT)} s$"),
]


@pytest.mark.parametrize("port", [80, 443], ids=["ws", "wss"])
@pytest.mark.parametrize("behaviour, timeout, error, text", PROXY_ROWS, ids=[row[0] for row in PROXY_ROWS])
def test_a_proxys_answer_to_connect_is_read_within_the_openings_bounds(behaviour, timeout, error, text, port,
                                                                       monkeypatch):
    call = SimpleNamespace(monkeypatch=monkeypatch, timeout=timeout)
    with HostilePeer(behaviour) as proxy:
        start = time.monotonic()
        with pytest.raises(error, match=text):
            worker_connect(call, "worker.example", port, proxy_port=proxy.url.rstrip("/").rsplit(":", 1)[1])
        assert time.monotonic() - start < timeout + MARGIN
        assert [r.split(b" ")[:2] for r in proxy.requests_seen] == [[b"CONNECT", b"worker.example:%d" % port]]
    assert call.client.webs is None


# (who refuses, how, its status): the worker refusing the handshake with a
# reply that quotes the request (its body, its reason phrase), the proxy
# refusing CONNECT in words of the request. The refusal's text, and every
# field of a refused handshake, shows the token and the proxy's credentials
# as "***".
REFUSAL_ROWS = [("worker", "echo", 500, websocket.WebSocketBadStatusException),
                ("worker", "echo_reason", 500, websocket.WebSocketBadStatusException),
                ("proxy", "echo_reason", 407, websocket.WebSocketProxyException)]


@pytest.mark.parametrize("who, behaviour, status, error", REFUSAL_ROWS, ids=[f"{r[0]}-{r[1]}" for r in REFUSAL_ROWS])
def test_a_refused_opening_never_quotes_its_credentials(who, behaviour, status, error, monkeypatch):
    call = SimpleNamespace(monkeypatch=monkeypatch, timeout=LIMIT_TIMEOUT)
    basic = base64.b64encode(f"user:{SECRET}".encode()).decode()
    with HostilePeer(behaviour, status=status) as peer:
        port = int(peer.url.rstrip("/").rsplit(":", 1)[1])
        with pytest.raises(error) as e:
            if who == "worker":
                worker_connect(call, "127.0.0.1", port)
            else:
                worker_connect(call, "worker.example", 443, proxy_port=port)
        sent = peer.requests_seen[0]
    assert (BEARER if who == "worker" else b"Basic " + basic.encode()) in sent  # what the echo quotes
    fields = [str(e.value), "".join(traceback.format_exception(e.value))] + [repr(v) for v in vars(e.value).values()]
    assert "***" in str(e.value), str(e.value)
    assert not any(SECRET in f or basic in f for f in fields), fields


# (the worker's address, the error, its text): an address that the library
# and the HTTP client read as two hosts ({O} "127.0.0.3:port" before a "\",
# the library reading on to 127.0.0.2) is refused before anything is sent to
# either; a host name with an empty label is refused as the gateway refuses
# it, never as a bare codec error.
ADDRESS_ROWS = [
    ("two hosts", "{O}\\@127.0.0.2", ValueError,
     r"^The worker's address names two hosts: ws://127\.0\.0\.2:\d+ as written and ws://127\.0\.0\.3:\d+ "
     r"where a request goes; nothing was sent\.$"),
    ("empty label", "worker..example", ValueError,
     r"^The worker's address ws://worker\.\.example:\d+ cannot be sent: its host name does not encode as a name "
     r"to look up"),
]


@pytest.mark.parametrize("dns, error, text", [row[1:] for row in ADDRESS_ROWS], ids=[row[0] for row in ADDRESS_ROWS])
def test_a_worker_address_is_read_once(dns, error, text, monkeypatch):
    call = SimpleNamespace(monkeypatch=monkeypatch, timeout=LIMIT_TIMEOUT)
    with Recorder("127.0.0.2") as worker, Recorder("127.0.0.3") as other:
        with pytest.raises(error, match=text):
            worker_connect(call, dns.format(O=other.url.split("://")[1]), int(worker.url.rsplit(":", 1)[1]))
        assert worker.requests == [] and other.requests == []
    assert call.client.webs is None


def test_a_proxy_of_the_environment_read_as_two_hosts_is_refused(monkeypatch):
    """The environment's proxy the library would take for a worker it does
    not reach directly, written so that the library reads one host and the
    HTTP client another: refused before the CONNECT, which carries the
    proxy's credentials, reaches either."""
    from standins.hostile import proxy_environment
    call = SimpleNamespace(monkeypatch=monkeypatch, timeout=LIMIT_TIMEOUT)
    with Recorder("127.0.0.2") as proxy, Recorder("127.0.0.3") as other:
        written = f"http://{other.url.split('://')[1]}\\@{proxy.url.split('://')[1]}"
        with proxy_environment(monkeypatch, written), pytest.raises(
                ValueError, match=r"^The worker's proxy names two hosts: http://127\.0\.0\.2:\d+ as written and "
                                  r"http://127\.0\.0\.3:\d+ where a request goes; nothing was sent\.$"):
            worker_connect(call, "worker.example", 8765)
        assert proxy.requests == [] and other.requests == []


def test_a_worker_name_that_does_not_resolve_is_named_so(monkeypatch):
    """The resolver's refusal reaches the opening's error as the exception it
    is (its text), not as the arguments it was raised with (the connection's
    repr among them)."""
    import socket

    def getaddrinfo(host, *args, **kwargs):
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")

    monkeypatch.setattr(socket, "getaddrinfo", getaddrinfo)
    call = SimpleNamespace(monkeypatch=monkeypatch, timeout=LIMIT_TIMEOUT)
    with pytest.raises(Exception) as e:
        worker_connect(call, "worker.example", 8765)
    assert "Failed to resolve 'worker.example' ([Errno -2] Name or service not known)" in str(e.value)
    assert "gaierror(" not in str(e.value)
