"""Every HTTP client against a hostile peer: each call ends within its
time-out (and a margin) with a clear error or its documented result, reads
no more of a body than the reply limits allow (counted after inflation) and
never decodes a body by guessing its encoding."""
import asyncio
import gzip
import resource
import time
from types import SimpleNamespace

import pytest
import requests

from kelvaracore.baseglyphs import Baseglyphs
from kelvaracore.museforge import OpenAIHelper
from standins.hostile import GATEWAY_BEHAVIOURS, HostilePeer, deflate_bomb, gzip_bomb, nested_gzip_bomb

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

MESSAGES = [{"role": "user", "content": "hi"}]
# The credential every client sends: no outcome may quote it (a peer that echoes the request).
SECRET = "hostile-secret-0123456789"


def outcome(call):
    """The text of what a call gave: its result's repr, or its error's type and message."""
    try:
        return repr(call())
    except Exception as e:  # the table compares texts of any error
        return f"{type(e).__name__}: {e}"


def chat(url, ctx):
    return OpenAIHelper.chat(MESSAGES, "m", SECRET, None, timeout_sec=ctx.timeout, api_url=url)


def chat_stream(url, ctx):
    return list(OpenAIHelper.chat(MESSAGES, "m", SECRET, None, timeout_sec=ctx.timeout, stream=True, api_url=url))


def chat_async(url, ctx):
    ctx.monkeypatch.setattr(OpenAIHelper, "OPENAI_GPT_COMPLETION_URL", url)
    return asyncio.run(OpenAIHelper.chat_async(MESSAGES, "m", "key", "org", timeout_sec=ctx.timeout))


def chat_async_stream(url, ctx):
    ctx.monkeypatch.setattr(OpenAIHelper, "OPENAI_GPT_COMPLETION_URL", url)

    async def collect():
        stream = await OpenAIHelper.chat_async(MESSAGES, "m", "key", "org", timeout_sec=ctx.timeout, stream=True)
        return [f async for f in stream]
    return asyncio.run(collect())


def forward(url, ctx):
    from kelvaracore.seerserve import Seerserve
    from starlette.requests import Request
    for name in ("initialized", "_stdout_buffer", "_stderr_buffer", "_logger"):  # put back after the test
        ctx.monkeypatch.setattr(Seerserve, name, getattr(Seerserve, name))
    Seerserve._ensure_initialized()
    ctx.monkeypatch.setattr(Seerserve, "_port", int(url.rstrip("/").rsplit(":", 1)[1]))
    ctx.monkeypatch.setattr(Seerserve, "_status", "running")
    incoming = Request({"type": "http", "method": "POST", "path": "/p/m/v1/generate", "query_string": b"",
                        "headers": []})
    meta = {"model_prefix": "p", "model_name": "m", "model_version": "1"}
    return asyncio.run(Seerserve.serve(incoming, meta, {}, timeout=ctx.timeout))


def console(url, ctx):
    from kelvaracore.deckcaller import Deckcaller
    client = Deckcaller(ctx.region)
    client._get_console_api_url = lambda path: url + path
    client._get_auth_header = lambda: {"Authorization": "Bearer " + SECRET}
    client.NORMAL_APIS_TIMEOUT = ctx.timeout
    nodes, res = client.get_skyberths(None)
    return res.status, res.details


def upload(url, ctx):
    tmp_path = ctx.tmp_path
    from kelvaracore.seercaller import Seercaller
    (tmp_path / "model").mkdir(exist_ok=True)
    (tmp_path / "model" / "model.pkl").write_bytes(b"\x80pickled")
    _, res = Seercaller().upload_model_files(host_url=url.rstrip("/"), deployment_key="dk", token=SECRET, prefix="p",
                                             model_id=7, model_name="m", version="1.0",
                                             model_dir=str(tmp_path / "model"))
    return res.status, res.details


def token(url, ctx):
    from kelvaracore.badgewarden import K8sTokenManager
    return K8sTokenManager(url.rstrip("/"), refresh_token=SECRET).get_access_token()


def openapi(url, ctx):
    from kelvaracore.museforge import OpenAPISpecHelper
    return OpenAPISpecHelper.load_spec_online(url + "api/x", SECRET)


def predict(url, ctx):
    import pandas as pd
    from kelvaracore.shapewright import ShapewrightC
    from kelvaracore.steps import Step, StepParam, StepType
    ctx.monkeypatch.setattr(Baseglyphs, "RETRY_API_FAILURE", 1)
    ctx.monkeypatch.setattr(Baseglyphs, "PREDICT_API_REQUEST_TIMEOUT_SEC", ctx.timeout)
    step = Step(StepType.PREDICT_API, {StepParam.PREDICT_API_URL: url + "predict", StepParam.PREDICT_API_TOKEN: SECRET})
    return ShapewrightC().run_step(pd.DataFrame({"a": [1]}), step)


def model_meta(url, ctx):
    from kelvaracore.seercaller import Seercaller
    _, _, res = Seercaller().get_model_config(None, SECRET, url, None, None, None)
    return res.status, res.msg, res.details


def app_meta(url, ctx):
    from kelvaracore.stagecaller import Stagecaller
    _, _, res = Stagecaller().get_app_config(url + "p/a/api/v3/")
    return res.status, res.msg, res.details


def sign_in(url, ctx):
    """The cookies, or the error records the failed sign-in wrote (with their errors' texts)."""
    import logging
    from kelvaracore.deckcaller import Deckcaller
    client = Deckcaller(ctx.region)
    client.get_full_url = lambda path: url + path
    client.NORMAL_APIS_TIMEOUT = ctx.timeout
    client.k8s_token_manager.password = SECRET
    records = []
    handler = logging.Handler(logging.ERROR)
    handler.emit = records.append
    client.logger.addHandler(handler)
    try:
        cookies = client.get_console_browser_session_cookies()
    finally:
        client.logger.removeHandler(handler)
    return cookies, [(r.getMessage(), str(r.exc_info[1]) if r.exc_info else "") for r in records]


# The registry: every entry point of the package that reaches the network
# over blocking HTTP, by the name the gateway gives its calls (ReplyCall's
# call), and the row of this table that runs it against the peers (None:
# the reason it is run elsewhere). The guard refuses a gateway call whose
# name is not here.
CLIENTS = {"chat": chat, "chat_stream": chat_stream, "chat_async": chat_async, "chat_async_stream": chat_async_stream,
           "console": console, "upload": upload, "forward": forward, "token": token, "openapi": openapi,
           "predict": predict, "model_meta": model_meta, "app_meta": app_meta, "sign_in": sign_in}
GATEWAY_CALLS = {
    "The chat call": "chat",  # and chat_stream
    "The console call": "console",
    "The upload": "upload",
    "The token call": "token",
    "The OpenAPI document call": "openapi",
    "The prediction request": "predict",
    "The console sign-in page": "sign_in",
    "The console sign-in": "sign_in",
    "The model metadata call": "model_meta",
    "The readiness poll": "tests/apphost: the app host's poll, a GET without credentials",
    "The app metadata call": "app_meta",
    "The notification call": "tests/notify: the notification service, same gateway as the console",
    "The build call": "tests/containers: the in-cluster build service",
    "The build service configuration call": "tests/containers: the in-cluster build service",
    "The tunnel's HTTP test": "tests/tunnels: a HEAD to a port of this machine",
    "The tunnel's remote test": "tests/tunnels: the tunnel's far end",
    "The health check": "tests/inference: the loopback inference server's health",
    "The Spark worker count call": "tests/fanrunner: the cluster's Spark master",
    "The local HTTP probe": "tests/apps: a GET of a port of this machine (util.py, through gateway_request)",
}
BLOCKING = ["chat", "chat_stream", "console", "upload", "token", "openapi", "predict", "model_meta", "app_meta",
            "sign_in"]
# Clients whose time-out is fixed and long (a minute, ten or five seconds): their drips are not waited for here.
FIXED_TIMEOUT = ["upload", "token", "openapi", "model_meta", "app_meta"]
TIMED_OUT = f"within {float(TIMEOUT)} s"
TOO_LONG = f"longer than {BODY_LIMIT} bytes"
LARGE_SUCCESS, LARGE_FAILURE = 70 * 1024 * 1024, 2 * 1000 * 1000


def expected(client, behaviour, status):
    """A text the call's outcome must hold."""
    failed = status >= 400
    too_long = {"predict": f"larger than {BODY_LIMIT} bytes", "openapi": "larger than 16 MiB"}.get(client, TOO_LONG)
    if client == "token" and not failed and behaviour not in ("lying_length", "bad_chunk") \
            and not behaviour.endswith("drip") and behaviour != "silent":
        return "Could not get access token" if "redirect" in behaviour else ""
    if behaviour in ("byte_drip", "header_drip", "chunk_drip", "silent"):
        # the forwarded request reports a time-out as the server not reached
        return "Error communicating with upstream" if client == "forward" else TIMED_OUT
    if behaviour in ("redirect_loop", "redirect_endless_body"):
        return "more than 10 redirects"
    if behaviour in ("lying_length", "bad_chunk"):
        return "Connection broken" if client != "token" else ""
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
            # a stream's body is read as sent (never inflated): its bomb is bytes like any other
            return "a line of the streamed reply is longer than 1048576" if behaviour in ("endless", "large") else ""
        return too_long
    if behaviour.startswith("not_utf8"):
        # not decoded by a guess: undecodable bytes replaced (by latin-1 when declared)
        return ("\u2026" if failed else "") if behaviour == "not_utf8_latin1" else ("\ufffd" if failed else "")
    return "d\u00e9j\u00e0" if failed else ""  # an odd charset: read as UTF-8


ROWS = [(c, b, s) for c in CLIENTS
        for b in ["byte_drip", "header_drip", "endless", "gzip_bomb", "not_utf8", "not_utf8_latin1",
                  "charset_idna", "charset_undefined", "charset_base64"]
        for s in (200, 500)
        if not (c in FIXED_TIMEOUT and b.endswith("drip"))]
# The gateway's behaviours, for the blocking clients (a redirect's rows answer 302).
STATUSES = {"redirect_loop": (302,), "redirect_endless_body": (302,), "echo": (500,)}
ROWS += [(c, b, s) for c in BLOCKING for b in GATEWAY_BEHAVIOURS if b != "redirect"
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
def test_calls_end_in_time_with_a_clear_outcome(client, behaviour, status, region, tmp_path, monkeypatch):
    want = expected(client, behaviour, status)
    timeout = TIMEOUT if behaviour.endswith("drip") or behaviour == "silent" else LIMIT_TIMEOUT
    arg = SimpleNamespace(region=region, tmp_path=tmp_path, monkeypatch=monkeypatch, timeout=timeout)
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
