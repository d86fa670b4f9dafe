"""Every registered call against the peers that hold a call before its
reply: a listener whose backlog is full (the connect stalls), a name that
resolves slowly, header lines without end, informational replies (102, 103)
before the answer; directly and through a proxy of the environment that
drips its answer to CONNECT, sends header lines without end, cannot be
connected to or is named by a slow name; and HTTPS peers (their certificate
trusted by the clients) that hold the call in the handshake or after it, by
a dripped head or body, header lines or interim replies without end,
directly and at the end of a proxy's tunnel. Each call ends within its
time-out and a margin, never quotes its credentials, and an informational
reply is skipped: the call gives what it gives for the answer alone."""
import asyncio
import contextlib
import time
from types import SimpleNamespace

import pytest

from shared_testkit import CLIENTS, SECRET, outcome
from standins.hostile import HostilePeer, SlowResolver, make_certificate, proxy_environment, tls_context, trusting
from standins.sshd import hosts_file  # noqa: F401  (fixture)
from toolkit.test_hostile_replies import FIXED_TIMEOUT

TIMEOUT = 1
NOT_REACHED = "Error communicating with upstream inference service vLLM"
MARGIN = 5  # generous: a call held by a phase outside its deadline is held for DRIP_FOR (30 s)
# An https address no server listens at: through a proxy only the proxy is reached.
BEHIND_PROXY = "https://127.0.0.1:9/"

# Calls whose time-out is the caller's, and those whose fixed time-out is
# short (seconds); the others' are long (ten seconds to a minute) or none.
TIMED = [c for c in CLIENTS if c not in FIXED_TIMEOUT]
SHORT_FIXED = {"notification": 3, "readiness": 3, "spark_workers": 3, "model_meta": 5, "app_meta": 5,
               "tunnel_http": 5, "tunnel_remote": 5}
# (behaviour, through a proxy): held before the reply, directly or by the proxy.
HOLDS = [("backlog_full", False), ("slow_resolver", False), ("endless_headers", False),
         ("header_drip", True), ("endless_headers", True), ("backlog_full", True), ("slow_resolver", True)]
# A websocket opening to this machine takes no proxy of the environment (its
# library leaves loopback out); the forwarded request takes none at all.
NO_PROXY_CLIENTS = ("ws_connect", "forward")
HOLD_ROWS = [(c, b, p) for c in TIMED + list(SHORT_FIXED) for b, p in HOLDS if not (p and c in NO_PROXY_CLIENTS)]


def run(client, url, ctx, at_end):
    """The call's outcome text and its duration: until its own end, not until
    asyncio.run has waited for the resolver threads it leaves behind (the
    event loop's executor's), which at_end() lets go."""
    ended = []
    real_run = asyncio.run

    def timed_run(coro, **kwargs):
        async def main():
            try:
                return await coro
            finally:
                ended.append(time.monotonic())
                at_end()
        return real_run(main(), **kwargs)
    ctx.monkeypatch.setattr(asyncio, "run", timed_run)
    start = time.monotonic()
    try:
        text = outcome(lambda: CLIENTS[client](url, ctx))
    finally:
        ctx.monkeypatch.setattr(asyncio, "run", real_run)
    return text, (ended[0] if ended else time.monotonic()) - start


@pytest.fixture(scope="module", autouse=True)
def imported():
    """The packages the calls import, imported before any call is timed (a
    first import of pandas alone takes seconds on a busy machine)."""
    import pandas  # noqa: F401
    from kelvaracore import (burrowline, deckcaller, heraldkit, homeshelf, museforge, seercaller,  # noqa: F401
                             shapewright, stagecaller)


@pytest.fixture
def call_ctx(region, tmp_path, monkeypatch, request):
    def make(client, timeout=TIMEOUT):
        ctx = SimpleNamespace(region=region, tmp_path=tmp_path, monkeypatch=monkeypatch, timeout=timeout)
        if client == "spark_workers":  # its peer is named by a service name, mapped here to this machine
            ctx.map_host = request.getfixturevalue("hosts_file")
        return ctx
    return make


@pytest.mark.parametrize("client, behaviour, proxied", HOLD_ROWS)
def test_calls_end_in_time_whatever_holds_them_before_the_reply(client, behaviour, proxied, call_ctx, monkeypatch):
    ctx = call_ctx(client)
    peer_behaviour = "byte_drip" if behaviour == "slow_resolver" else behaviour
    with HostilePeer(peer_behaviour) as peer, SlowResolver(monkeypatch) as slow:
        address = peer.url
        if behaviour == "slow_resolver":  # the peer, by a name that resolves slowly
            address = address.replace("127.0.0.1", SlowResolver.NAME)
        if proxied:
            with proxy_environment(monkeypatch, address):
                text, took = run(client, BEHIND_PROXY, ctx, slow.release)
        else:
            text, took = run(client, address, ctx, slow.release)
        slow.release()
    assert took < SHORT_FIXED.get(client, TIMEOUT) + MARGIN, (took, text[:500])
    assert SECRET not in text


INFORMATIONAL = ["info_102", "info_103", "info_102_103"]
# A websocket handshake reads its own reply (a 101 or a refusal).
INFO_ROWS = [(c, b) for c in CLIENTS if c != "ws_connect" for b in INFORMATIONAL]


def _port_free(text, *peers):
    for peer in peers:
        text = text.replace(peer.url.rsplit(":", 1)[1].strip("/"), "PORT")
    return text


@pytest.mark.parametrize("client, behaviour", INFO_ROWS)
def test_informational_replies_before_the_answer_are_skipped(client, behaviour, call_ctx, request):
    timeout = 10  # the answer comes at once: no call waits for it
    with HostilePeer("answer") as plain:
        want = outcome(lambda: CLIENTS[client](plain.url, call_ctx(client, timeout)))
    with HostilePeer(behaviour) as peer:
        got = outcome(lambda: CLIENTS[client](peer.url, call_ctx(client, timeout)))
    assert _port_free(got, peer) == _port_free(want, plain)


@pytest.mark.parametrize("client", ["chat", "chat_stream", "chat_async", "chat_async_stream"])
def test_the_chat_reads_the_answer_after_an_early_hint(client, call_ctx):
    with HostilePeer("info_103") as peer:
        got = CLIENTS[client](peer.url, call_ctx(client, 10))
    assert got == (["Hello", " world"] if client.endswith("stream") else ("landed", 1, "landed")), got


@pytest.mark.parametrize("client", ["chat", "chat_stream"])
def test_a_final_informational_status_is_an_error_never_an_empty_answer(client, call_ctx):
    with HostilePeer("answer", status=101) as peer:
        text = outcome(lambda: CLIENTS[client](peer.url, call_ctx(client, 10)))
    assert "ConnectionError: The chat call: the peer answered with the informational status 101" in text, text


# -- HTTPS peers -------------------------------------------------------------------------------
# Calls that take an address (the others reach a port of this machine over
# http: they never speak TLS).
PORT_ONLY = ("forward", "ws_connect", "local_probe", "tunnel_http", "spark_workers")
TLS_CLIENTS = [c for c in TIMED + list(SHORT_FIXED) if c not in PORT_ONLY]
TLS_TIMEOUT = 0.5  # a handshake on loopback takes milliseconds
TLS_MARGIN = 2  # generous: past the handshake a call held outside its deadline is held for DRIP_FOR (30 s)
# Held in the handshake (silent, or its bytes dripped), or after it by a
# dripped body or head, header lines or interim replies without end, a TLS
# record whose rest never comes or that does not decrypt, or a body cut short
# by close_notify or by a half-closed connection that is then held open;
# directly, and at the end of a plain proxy's tunnel (CONNECT answered, then
# the TLS inside it).
TLS_HOLDS = [(b, p) for b in ("silent_handshake", "handshake_drip", "byte_drip", "header_drip", "endless_headers",
                              "info_drip", "record_cut", "bad_record", "close_notify_held", "half_closed")
             for p in (False, True)]
# A call whose fixed time-out is seconds long meets only the proxy's tunnel
# to a dripped body (each of its rows waits that time-out out); the
# readiness call makes two requests of 3 s (a poll, then the upload).
TLS_ROWS = [(c, b, p) for c in TLS_CLIENTS for b, p in TLS_HOLDS
            if c not in SHORT_FIXED or (b, p) == ("byte_drip", True)]
CALL_SECONDS = {**SHORT_FIXED, "readiness": 6}


@pytest.fixture(scope="session")
def tls(tmp_path_factory):
    """The HTTPS peers' certificate, made once: its file and their server context."""
    cert, key = make_certificate(tmp_path_factory.mktemp("tls"))
    return SimpleNamespace(cert=cert, context=tls_context(cert, key))


@pytest.fixture(scope="module")
def tls_peers(tls):
    """One HTTPS peer of each behaviour for the module (each serves every
    connection of its own): behaviour -> peer."""
    with contextlib.ExitStack() as stack:
        behaviours = {b for b, _ in TLS_HOLDS} | {"info_102_103", "answer"}
        yield {b: stack.enter_context(HostilePeer(b, tls=tls.context)) for b in behaviours}


@pytest.mark.parametrize("client, behaviour, proxied", TLS_ROWS)
def test_calls_end_in_time_whatever_holds_them_over_tls(client, behaviour, proxied, call_ctx, monkeypatch, tls,
                                                        tls_peers):
    ctx = call_ctx(client, TLS_TIMEOUT)
    peer = tls_peers[behaviour]
    with trusting(monkeypatch, tls.cert), contextlib.ExitStack() as stack:
        if proxied:  # the peer as the proxy of its own address: CONNECT, then TLS inside the tunnel
            stack.enter_context(proxy_environment(monkeypatch, peer.proxy_url))
        text, took = run(client, peer.url, ctx, lambda: None)
    assert took < CALL_SECONDS.get(client, TLS_TIMEOUT) + TLS_MARGIN, (took, text[:500])
    assert SECRET not in text


@pytest.mark.parametrize("client", TLS_CLIENTS)
def test_informational_replies_over_tls_are_skipped(client, call_ctx, monkeypatch, tls, tls_peers):
    with trusting(monkeypatch, tls.cert):
        want = outcome(lambda: CLIENTS[client](tls_peers["answer"].url, call_ctx(client, 10)))
        got = outcome(lambda: CLIENTS[client](tls_peers["info_102_103"].url, call_ctx(client, 10)))
    assert _port_free(got, tls_peers["info_102_103"]) == _port_free(want, tls_peers["answer"])


# (behaviour, proxy): directly, through a plain proxy, TLS inside an HTTPS proxy's TLS.
@pytest.mark.parametrize("behaviour, proxy", [("byte_drip", None), ("header_drip", None), ("byte_drip", "proxy_url"),
                                              ("header_drip", "tls_proxy_url"), ("record_cut", None),
                                              ("record_cut", "tls_proxy_url")])
def test_an_https_reply_ends_at_the_deadline_once_tls_is_up(behaviour, proxy, monkeypatch, tls):
    from kelvaracore.basetuning import gateway_request
    with HostilePeer(behaviour, tls=tls.context) as peer, trusting(monkeypatch, tls.cert), \
            contextlib.ExitStack() as stack:
        if proxy:
            stack.enter_context(proxy_environment(monkeypatch, getattr(peer, proxy)))
        start = time.monotonic()
        text = outcome(lambda: gateway_request("The call", "get", peer.url, timeout=2))
        took = time.monotonic() - start
        assert peer.requests_seen, text  # the request came inside TLS: the drip is after the handshake
    assert took < 2 + TLS_MARGIN and "ReadTimeout: The call timed out" in text, (took, text)


# (client, proxied): the asynchronous clients, whose layers below raise a
# bare ssl.SSLError for a record that does not decrypt; the forwarded request
# (port only, no proxy) reaches the peer as its inference server's address.
BAD_RECORD_ROWS = [("chat_async", False), ("chat_async", True), ("chat_async_stream", False),
                   ("chat_async_stream", True), ("forward", False)]


@pytest.mark.parametrize("client, proxied", BAD_RECORD_ROWS)
def test_a_tls_record_that_does_not_decrypt_is_the_clients_read_error_naming_the_call_and_the_origin(
        client, proxied, call_ctx, monkeypatch, tls, tls_peers):
    import certifi
    import httpx
    from kelvaracore.seerserve import Seerserve
    peer = tls_peers["bad_record"]
    origin = peer.url.rstrip("/")
    with trusting(monkeypatch, tls.cert), contextlib.ExitStack() as stack:
        if proxied:
            stack.enter_context(proxy_environment(monkeypatch, peer.proxy_url))
        if client == "forward":  # its client trusts no environment: the peer's certificate as the default one
            monkeypatch.setattr(certifi, "where", lambda: str(tls.cert))
            monkeypatch.setattr(Seerserve, "get_base_url", classmethod(lambda cls: origin))
        with pytest.raises(Exception) as e:
            CLIENTS[client](peer.url, call_ctx(client, 10))
    error = e.value
    if client == "forward":
        assert isinstance(error, ConnectionError) and str(error) == NOT_REACHED, repr(error)
        error, call = error.__cause__, "The forwarded inference request"
    else:
        call = "The chat call"
    assert isinstance(error, httpx.ReadError), repr(error)
    assert str(error).startswith(f"{call}: the TLS connection to {origin} failed after its handshake ("), error


# -- a proxy's refusal named ---------------------------------------------------------------
# (client, its call's name): blocking calls through the environment's proxy.
PROXIED_CALLS = [("chat", "The chat call"), ("chat_stream", "The chat call"), ("file_fetch", "The file fetch")]
# (the proxy's answer to CONNECT, the refusal): a head past its bounds.
CONNECT_REFUSALS = [("endless_headers", "got more than 100 headers"),
                    ("endless_line", "got more than 65536 bytes in the reply head"),
                    ("endless_status", "got more than 65536 bytes in the reply head")]


@pytest.mark.parametrize("client, call", PROXIED_CALLS)
@pytest.mark.parametrize("behaviour, refusal", CONNECT_REFUSALS)
def test_a_proxys_answer_past_its_bounds_is_refused_naming_the_call_and_the_proxy(client, call, behaviour, refusal,
                                                                                  call_ctx, monkeypatch):
    with HostilePeer(behaviour) as proxy, proxy_environment(monkeypatch, proxy.proxy_url):
        text = outcome(lambda: CLIENTS[client](BEHIND_PROXY, call_ctx(client, 60)))
    assert text == f"ProxyError: {call}'s proxy {proxy.proxy_url} did not open the tunnel: {refusal}", text


@pytest.mark.parametrize("client, call", PROXIED_CALLS)
def test_a_proxy_address_the_client_cannot_read_is_refused_naming_the_call_and_the_proxy(client, call, call_ctx,
                                                                                         monkeypatch):
    with proxy_environment(monkeypatch, "http://pu:proxy-password@127.0.0.1:1:2"):
        text = outcome(lambda: CLIENTS[client](BEHIND_PROXY, call_ctx(client, 60)))
    assert text.startswith(f"InvalidURL: {call}'s proxy http://***@127.0.0.1:1:2 cannot be read as an address: "
                           "Failed to parse: ") and text.endswith("; nothing was sent."), text
    assert "proxy-password" not in text
