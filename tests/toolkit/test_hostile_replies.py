"""Every HTTP client of the package, blocking and asynchronous, against a
hostile peer: each call ends within its time-out (and a margin) with a clear
error or its documented result, reads no more of a body than the reply
limits allow (counted after inflation), never decodes a body by guessing its
encoding and never quotes its own credential. GATEWAY_CALLS is the registry
of every call the gateway makes."""
import gzip
import resource
import time
from types import SimpleNamespace

import pytest
import requests

from kelvaracore.baseglyphs import Baseglyphs
from kelvaracore.museforge import OpenAIHelper
from shared_testkit import CLIENTS, MESSAGES, SECRET, chat, outcome, upload
from standins.hostile import HostilePeer, deflate_bomb, gzip_bomb
from standins.sshd import hosts_file  # noqa: F401  (fixture)

TIMEOUT = 1
# The drips prove the deadline; every other row (a body read up to its
# limit, 64 MiB over loopback or inflated; a body decoded) has a time-out
# that a busy machine cannot reach first.
LIMIT_TIMEOUT = 60
QUICK = SimpleNamespace(timeout=TIMEOUT)
PATIENT = SimpleNamespace(timeout=LIMIT_TIMEOUT)
MARGIN = 10  # generous: proves the call ends, not how fast
BODY_LIMIT = 64 * 1024 * 1024
BOMB = BODY_LIMIT + 16 * 1024 * 1024  # inflates just past the limit

# The registry: every entry point of the package that reaches the network,
# blocking or asynchronous, over HTTP or a websocket, by the name the
# gateway gives its calls (ReplyCall's call, an asynchronous call's _CALL,
# the peer kvr::open_websocket names), and the rows of the tables that run it
# against the peers (shared_testkit.CLIENTS; this file's table, and
# test_hostile_async.py for the behaviours of the asynchronous, streamed and
# websocket readers), or the reason it is run elsewhere. The guard refuses a
# gateway call whose name is not here.
GATEWAY_CALLS = {
    "The chat call": ("chat", "chat_stream", "chat_async", "chat_async_stream"),
    "The forwarded inference request": ("forward",),  # Seerserve.serve
    "worker": ("ws_connect",),  # the worker client's websocket opening
    "The console call": ("console",),
    "The upload": ("upload",),
    "The token call": ("token",),
    "The OpenAPI document call": ("openapi",),
    "The prediction request": ("predict",),
    "The console sign-in page": ("sign_in",),
    "The console sign-in": ("sign_in",),
    "The model metadata call": ("model_meta",),
    "The readiness poll": ("readiness",),
    "The app metadata call": ("app_meta",),
    "The notification call": ("notification",),
    "The build call": ("build",),
    "The build service configuration call": ("build_config",),
    "The tunnel's HTTP test": ("tunnel_http",),
    "The tunnel's remote test": ("tunnel_remote",),
    "The health check": ("health",),
    "The Spark worker count call": ("spark_workers",),
    "The local HTTP probe": ("local_probe",),  # util.py, through gateway_request
    "The file fetch": ("file_fetch",),  # a file loader given an address
    # the tracking service's requests of experiment tracking: run against the hostile peers, the console's
    # time-out in its forms and a real tracking server in tests/models/test_trialkit.py
    "The tracking service call": "tests/models/test_trialkit.py",
    # a request of an object storage client the package builds, outside the package's storage calls (which
    # name their object: "The upload of <path>", "The download of <key>", "The copy of <key>"): run against the
    # hostile peers in tests/toolkit/test_storage_answers.py
    "The object storage request": "tests/toolkit/test_storage_answers.py",
}
BLOCKING = ["chat", "chat_stream", "console", "upload", "token", "openapi", "predict", "model_meta", "app_meta",
            "sign_in", "local_probe", "tunnel_http", "tunnel_remote", "build_config", "notification",
            "readiness", "spark_workers", "build", "health", "file_fetch"]
# Clients whose time-out is fixed and long (a minute, thirty, ten, five or three seconds), or that have
# none (a build takes as long as it takes): their drips are not waited for here.
FIXED_TIMEOUT = ["upload", "token", "openapi", "model_meta", "app_meta", "tunnel_http", "tunnel_remote", "build_config",
                 "notification", "readiness", "spark_workers", "build", "health"]
TIMED_OUT = f"within {float(TIMEOUT)} s"
TOO_LONG = f"longer than {BODY_LIMIT} bytes"
LARGE_SUCCESS, LARGE_FAILURE = 70 * 1024 * 1024, 2 * 1000 * 1000


# Behaviours whose reply is whole, within its limits and decodable
# (a redirect's landing is a chat completion).
READABLE = ("not_utf8", "not_utf8_latin1", "charset_idna", "charset_undefined", "charset_base64",
            "redirect_endless_body")


def answer(client, behaviour, status):
    """What a client that answers yes or no gives (None for the others)."""
    good = status < 400 and behaviour in READABLE
    if client == "local_probe":  # any whole reply is a server; one read past its limit is not
        broken = behaviour.endswith("drip") or behaviour in ("silent", "redirect_loop", "lying_length", "bad_chunk")
        too_long = status < 400 and behaviour in ("endless", "gzip_bomb", "deflate_bomb", "nested_gzip", "large")
        return not (broken or too_long)
    if client == "tunnel_http":  # a HEAD: a whole head is enough
        return behaviour not in ("header_drip", "silent")
    if client == "tunnel_remote":  # 200 or 401
        return good
    if client == "build_config":  # a reply of JSON: not bytes that are not UTF-8
        return good and not behaviour.startswith("not_utf8")
    if client in ("notification", "readiness", "build", "health"):
        return good
    return None


def expected(client, behaviour, status):
    """A text the call's outcome must hold."""
    if client == "spark_workers":
        return "(None, 0)"  # no reply of the peer lists workers; never raises
    yes = answer(client, behaviour, status)
    if yes is not None:
        if client == "notification":
            return "'delivered'" if yes else "Error calling notification API"
        if client == "readiness":  # polled until its deadline; uploaded once ready
            return "(True, 'success'" if yes else "did not get ready"
        if client == "health":  # checked until the poll's second is out; any reply but a whole 200 is not ready
            return "('running', None)" if yes else "('error', 'Server failed to become ready within 1 seconds')"
        return repr(yes)
    failed = status >= 400
    too_long = {"predict": f"larger than {BODY_LIMIT} bytes", "openapi": "larger than 16 MiB"}.get(client, TOO_LONG)
    if client == "token" and not failed and behaviour not in ("lying_length", "bad_chunk") \
            and not behaviour.endswith("drip") and behaviour != "silent":
        return "Could not get access token" if "redirect" in behaviour else ""
    if behaviour in ("byte_drip", "header_drip", "chunk_drip", "silent"):
        # the forwarded request reports a time-out as the server not reached
        return "Error communicating with upstream" if client == "forward" else TIMED_OUT
    # the forwarded request reports every failure of the HTTP client as the server not reached
    upstream = "Error communicating with upstream"
    if behaviour == "redirect_loop":
        return upstream if client == "forward" else "more than 10 redirects"
    if behaviour == "redirect_endless_body":
        # followed without reading the body on: the landing's chat completion, where the client reads one
        return "landed" if client in ("chat", "chat_async", "forward", "openapi") else ""
    if behaviour in ("lying_length", "bad_chunk"):
        if client.startswith("chat_async"):
            return "RemoteProtocolError"
        return {"token": "", "forward": upstream}.get(client, "Connection broken")
    if behaviour == "echo":
        return ""
    if client == "sign_in" and failed:
        return "Could not find csrf token"  # a failed page is read (to its limit) for a form it lacks
    if client == "openapi" and failed:
        return "500 Server Error"  # its error names the status, not the body
    if client == "predict" and failed:
        return "Status: 500"  # its error quotes the first 1000 characters of the reply
    if behaviour in ("endless", "gzip_bomb", "deflate_bomb", "nested_gzip", "large"):
        if failed:
            return "\u2026"  # the failed reply's text, cut
        if client.endswith("stream"):
            # a stream's body is decoded as it arrives: a line past its limit, inflated or not
            return "a line of the streamed reply is longer than 1048576"
        # the forwarded request reports a reply past its limit as any reply not obtained
        return upstream if client == "forward" else too_long
    if behaviour.startswith("not_utf8"):
        # not decoded by a guess: undecodable bytes replaced (by latin-1 when declared)
        return ("\u2026" if failed else "") if behaviour == "not_utf8_latin1" else ("\ufffd" if failed else "")
    return "d\u00e9j\u00e0" if failed else ""  # an odd charset: read as UTF-8


ROWS = [(c, b, s) for c in CLIENTS if c != "ws_connect"  # a websocket's rows: test_hostile_async.py
        for b in ["byte_drip", "header_drip", "endless", "gzip_bomb", "not_utf8", "not_utf8_latin1",
                  "charset_idna", "charset_undefined", "charset_base64"]
        for s in (200, 500)
        if not (c in FIXED_TIMEOUT and b.endswith("drip"))]
# The gateway's behaviours, for the blocking and the asynchronous HTTP
# clients (a redirect's rows answer 302).
GATEWAY_BEHAVIOURS = ["redirect_loop", "redirect_endless_body", "lying_length", "bad_chunk", "chunk_drip", "silent",
                      "deflate_bomb", "nested_gzip", "large", "echo"]
STATUSES = {"redirect_loop": (302,), "redirect_endless_body": (302,), "echo": (500,)}
ROWS += [(c, b, s) for c in BLOCKING + ["chat_async", "chat_async_stream", "forward"] for b in GATEWAY_BEHAVIOURS
         for s in STATUSES.get(b, (200, 500))
         if not (c in FIXED_TIMEOUT and (b.endswith("drip") or b == "silent"))]


@pytest.fixture(scope="module", autouse=True)
def bomb():
    gzip_bomb(BOMB)  # made once, before any call is timed
    deflate_bomb(BOMB)


@pytest.fixture(autouse=True)
def quick_retries(monkeypatch):
    monkeypatch.setattr(Baseglyphs, "MODEL_UPLOAD_WAIT_BETWEEN_RETRIES_SEC", 0.01)


@pytest.mark.parametrize("client, behaviour, status", ROWS)
def test_calls_end_in_time_with_a_clear_outcome(client, behaviour, status, region, tmp_path, monkeypatch, request):
    want = expected(client, behaviour, status)
    timeout = TIMEOUT if behaviour.endswith("drip") or behaviour == "silent" else LIMIT_TIMEOUT
    arg = SimpleNamespace(region=region, tmp_path=tmp_path, monkeypatch=monkeypatch, timeout=timeout)
    if client == "spark_workers":  # its peer is named by a service name, mapped here to this machine
        arg.map_host = request.getfixturevalue("hosts_file")
    size = LARGE_FAILURE if status >= 400 else LARGE_SUCCESS
    with HostilePeer(behaviour, status=status, bomb=BOMB, size=size) as peer:
        start = time.monotonic()
        text = outcome(lambda: CLIENTS[client](peer.url, arg))
        assert time.monotonic() - start < timeout + MARGIN
    assert want in text, text[:500]
    assert "UnicodeError" not in text and "MemoryError" not in text
    assert SECRET not in text
    if status >= 400:
        assert len(text) < 70 * 1024 * 6  # a failed reply is quoted to 64 kB only (repr may escape each byte)


def test_timeouts_are_the_read_timeout_of_the_http_client():
    with HostilePeer("header_drip") as peer, pytest.raises(requests.ReadTimeout, match="no whole reply within"):
        chat(peer.url, QUICK)


def test_a_stream_waits_the_time_out_between_fragments_not_for_the_whole_answer():
    event = b'data: {"choices": [{"delta": {"content": "first"}}]}\n\n'
    with HostilePeer("byte_drip", prefix=event) as peer:
        stream = OpenAIHelper.chat(MESSAGES, "m", "key", None, timeout_sec=TIMEOUT, stream=True, api_url=peer.url)
        assert next(stream) == "first"
        # the error of a timed-out read of a stream
        with pytest.raises(requests.ConnectionError, match="no event of the streamed reply within 1.0 s"):
            next(stream)


@pytest.mark.parametrize("behaviour, text", [
    ("not_utf8_latin1", "\u0080\u0081"),  # the declared charset decodes
    ("charset_idna", "d\u00e9j\u00e0"),  # one that cannot: UTF-8
])
def test_failed_reply_text_is_decoded_by_the_declared_charset_or_utf8(behaviour, text):
    with HostilePeer(behaviour, status=500) as peer, pytest.raises(ConnectionError) as e:
        chat(peer.url, PATIENT)
    assert text in str(e.value)


def test_404_uploads_are_retried_and_quote_a_bounded_text(tmp_path):
    with HostilePeer("not_utf8", status=404) as peer:
        status, details = upload(peer.url, SimpleNamespace(tmp_path=tmp_path))
    assert peer.requests == Baseglyphs.MODEL_UPLOAD_RETRY_COUNT
    assert status == "error" and details.endswith("\u2026") and len(details) < 64 * 1024 + 200


def test_a_bomb_inflating_to_a_gibibyte_is_read_only_to_the_limit():
    gib = 1 << 30
    assert gzip.decompress(gzip_bomb(1 << 20)) == b"\0" * (1 << 20)  # the bomb is what it says
    gzip_bomb(gib)  # made before the call is timed
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss  # KiB, the process's high-water mark
    with HostilePeer("gzip_bomb", bomb=gib) as peer, pytest.raises(requests.RequestException, match=TOO_LONG):
        chat(peer.url, PATIENT)
    grown_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    assert grown_kib < gib // 1024 // 2  # far below what inflating it whole would take


def test_every_client_of_the_tables_is_registered():
    registered = {row for rows in GATEWAY_CALLS.values() if isinstance(rows, tuple) for row in rows}
    assert registered == set(CLIENTS)
