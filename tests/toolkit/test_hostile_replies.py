"""Every HTTP client against a hostile peer: each call ends within its
time-out (and a margin) with a clear error or its documented result, reads
no more of a body than the reply limits allow (counted after inflation) and
never decodes a body by guessing its encoding."""
import gzip
import resource
import time
from types import SimpleNamespace

import pytest
import requests

from kelvaracore.baseglyphs import Baseglyphs
from kelvaracore.museforge import OpenAIHelper
from shared_testkit import MESSAGES, chat, chat_async, chat_async_stream, chat_stream, forward, outcome
from standins.hostile import HostilePeer, gzip_bomb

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

def console(url, ctx):
    from kelvaracore.deckcaller import Deckcaller
    client = Deckcaller(ctx.region)
    client._get_console_api_url = lambda path: url + path
    client.NORMAL_APIS_TIMEOUT = ctx.timeout
    nodes, res = client.get_skyberths(None)
    return res.status, res.details


def upload(url, ctx):
    tmp_path = ctx.tmp_path
    from kelvaracore.seercaller import Seercaller
    (tmp_path / "model").mkdir(exist_ok=True)
    (tmp_path / "model" / "model.pkl").write_bytes(b"\x80pickled")
    _, res = Seercaller().upload_model_files(host_url=url.rstrip("/"), deployment_key="dk", token="t", prefix="p",
                                             model_id=7, model_name="m", version="1.0",
                                             model_dir=str(tmp_path / "model"))
    return res.status, res.details


CLIENTS = {"chat": chat, "chat_stream": chat_stream, "chat_async": chat_async, "chat_async_stream": chat_async_stream,
           "console": console, "upload": upload, "forward": forward}
TIMED_OUT = f"within {float(TIMEOUT)} s"
TOO_LONG = f"longer than {BODY_LIMIT} bytes"


def expected(client, behaviour, status):
    """A text the call's outcome must hold."""
    failed = status >= 400
    if behaviour in ("byte_drip", "header_drip"):
        # the forwarded request reports a time-out as the server not reached
        return "Error communicating with upstream" if client == "forward" else TIMED_OUT
    if behaviour in ("endless", "gzip_bomb"):
        if failed:
            return "\u2026"  # the failed reply's text, cut
        if client.endswith("stream"):
            # a stream's body is decoded as it arrives: a line past its limit, inflated or not
            return "a line of the streamed reply is longer than 1048576"
        return TOO_LONG
    if behaviour.startswith("not_utf8"):
        # not decoded by a guess: undecodable bytes replaced (by latin-1 when declared)
        return ("\u2026" if failed else "") if behaviour == "not_utf8_latin1" else ("\ufffd" if failed else "")
    return "d\u00e9j\u00e0" if failed else ""  # an odd charset: read as UTF-8


ROWS = [(c, b, s) for c in CLIENTS
        for b in ["byte_drip", "header_drip", "endless", "gzip_bomb", "not_utf8", "not_utf8_latin1",
                  "charset_idna", "charset_undefined", "charset_base64"]
        for s in (200, 500)
        # uploads keep their fixed one-minute time-out: their drips are not waited for here
        if not (c == "upload" and b.endswith("drip"))]


@pytest.fixture(scope="module", autouse=True)
def bomb():
    gzip_bomb(BOMB)  # made once, before any call is timed


@pytest.fixture(autouse=True)
def quick_retries(monkeypatch):
    monkeypatch.setattr(Baseglyphs, "MODEL_UPLOAD_WAIT_BETWEEN_RETRIES_SEC", 0.01)


@pytest.mark.parametrize("client, behaviour, status", ROWS)
def test_calls_end_in_time_with_a_clear_outcome(client, behaviour, status, region, tmp_path, monkeypatch):
    want = expected(client, behaviour, status)
    timeout = TIMEOUT if behaviour.endswith("drip") else LIMIT_TIMEOUT
    arg = SimpleNamespace(region=region, tmp_path=tmp_path, monkeypatch=monkeypatch, timeout=timeout)
    with HostilePeer(behaviour, status=status, bomb=BOMB) as peer:
        start = time.monotonic()
        text = outcome(lambda: CLIENTS[client](peer.url, arg))
        assert time.monotonic() - start < timeout + MARGIN
    assert want in text, text[:500]
    assert "UnicodeError" not in text and "MemoryError" not in text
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
