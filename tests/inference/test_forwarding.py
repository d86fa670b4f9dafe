"""Forwarding prediction requests to the model server: the upstream path
taken from the model's public route, and the forwarded request itself
(headers, imposed parameters, where it may go, its errors) against the
stand-in engine."""
import asyncio
import inspect
import json

import httpx
import pytest
from starlette.requests import Request

from inference_testkit import messages
from kelvaracore.seerserve import Seerserve
from standins.loopback import Recorder, free_port

META = {"model_prefix": "llm", "model_name": "chat", "model_version": "3"}
TOKEN = "Bearer forwarded-secret-token"
NOT_REACHED = "Error communicating with upstream inference service vLLM"


def request(path, headers=(), query=b""):
    """An incoming request as the model host hands it on."""
    return Request({"type": "http", "method": "POST", "path": path, "query_string": query,
                    "headers": [(k.lower().encode(), v.encode()) for k, v in headers]})


def serve(path, payload=None, meta=META, headers=(), **kwargs):
    return asyncio.run(Seerserve.serve(request(path, headers), meta, {} if payload is None else payload, **kwargs))


def test_members_and_their_signatures():
    assert inspect.iscoroutinefunction(Seerserve.serve)
    serve_params = inspect.signature(Seerserve.serve).parameters
    assert list(serve_params) == ["http_request", "model_meta", "payload_dict", "timeout", "kwargs"]
    assert serve_params["timeout"].default == 600.0 and serve_params["kwargs"].kind.name == "VAR_KEYWORD"
    extract_params = inspect.signature(Seerserve.extract_upstream_path).parameters
    assert list(extract_params) == ["http_request", "model_meta", "kwargs"]


# --- the upstream path -----------------------------------------------------------

@pytest.mark.parametrize("path, meta, upstream", [
    ("/llm/chat/v3/generate", META, "/generate"),
    ("/llm/chat/v3", META, ""),
    ("/llm/chat/v3/", META, "/"),
    ("/llm/chat/v31/generate", META, "1/generate"),
    ("/llm/chat/prod/generate", META, "/generate"),
    ("/llm/chat/production/generate", META, "/generate"),
    ("/llm/chat/staging/generate", META, "/generate"),
    ("/llm/chat/latest/v1/completions", META, "/v1/completions"),
    ("/llm/chat/prod", META, "/prod"),
    ("/llm/chat/v2/generate", META, "/v2/generate"),
    ("/other/generate", META, "/other/generate"),
    ("/llm/chat", META, "/llm/chat"),
    ("/llm/chatter/generate", META, "/llm/chatter/generate"),
    ("/llm/chat/v3/generate", {**META, "model_version": "?"}, "/v3/generate"),
    ("/llm/chat/v3/generate", {"model_prefix": "llm", "model_name": "chat"}, "/v3/generate"),
    ("/llm/chat/v3/generate", {**META, "model_version": ""}, "/v3/generate"),
    ("/llm/chat/v3/generate", {**META, "model_version": 3}, "/generate"),
    ("/7/8/v9/x", {"model_prefix": 7, "model_name": 8, "model_version": 9}, "/x"),
])
def test_upstream_path(path, meta, upstream):
    got = Seerserve.extract_upstream_path(http_request=request(path, query=b"q=1"), model_meta=meta, extra="ignored")
    assert got == upstream


def test_upstream_path_needs_prefix_and_name():
    with pytest.raises(KeyError):
        Seerserve.extract_upstream_path(request("/llm/chat/v3/x"), {"model_name": "chat"})


# --- forwarded requests -------------------------------------------------------------

@pytest.fixture
def clients(monkeypatch):
    """The HTTP clients the forwarding opens, kept to look at afterwards."""
    made = []

    class Client(httpx.AsyncClient):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(httpx, "AsyncClient", Client)
    return made


@pytest.fixture
def served(engine, clients):
    """The stand-in engine started by the runner."""
    assert Seerserve.start("some/model", options={"port": engine.port})
    return engine


def test_forwarded_request(served, clients, runner_log):
    payload = {"prompt": "hi", "temperature": 0.9}
    meta = {**META, "parameters": {"temperature": 0.2, "max_tokens": 5}}
    reply = serve("/llm/chat/v3/generate", payload, meta, [("AUTHORIZATION", TOKEN), ("X-Other", "no")],
                  timeout=30.0, extra="ignored")
    assert reply["path"] == "/generate"
    assert reply["body"] == payload == {"prompt": "hi", "temperature": 0.2, "max_tokens": 5}
    assert reply["headers"]["authorization"] == TOKEN and reply["headers"]["content-type"] == "application/json"
    assert "x-other" not in reply["headers"]
    [client] = clients
    # redirects are followed by the gateway, never by the HTTP client
    assert client.is_closed and not client.follow_redirects and not client.trust_env
    assert messages(runner_log, "DEBUG") == [f"Sending request to upstream service url: '{served.url}/generate'"]
    assert not any("forwarded-secret-token" in r.getMessage() for r in runner_log)


@pytest.mark.parametrize("parameters", [None, {}])
def test_forwarded_request_without_authorization_or_parameters(parameters, served):
    payload = {"prompt": "hi", "temperature": 0.9}
    meta = META if parameters is None else {**META, "parameters": parameters}
    reply = serve("/llm/chat/prod/generate", payload, meta)
    assert reply["path"] == "/generate" and reply["body"] == payload == {"prompt": "hi", "temperature": 0.9}
    assert "authorization" not in reply["headers"]


@pytest.fixture
def recorder():
    """Where nothing may arrive."""
    with Recorder() as r:
        yield r


@pytest.mark.parametrize("route, upstream", [
    ("/llm/chat/v3@127.0.0.1:{R}/x", "/%40127.0.0.1%3A{R}/x"),
    ("/llm/chat/v3//127.0.0.1:{R}/x", "/127.0.0.1%3A{R}/x"),  # the engine's HTTP server folds "//"
    ("/llm/chat/v31/generate", "/1/generate"),
    ("/llm/chat/v3", "/"),
    ("/llm/chat/v3/a b%2F\u00e9", "/a%20b%252F%C3%A9"),
])
def test_forwarded_request_stays_on_the_server(route, upstream, served, recorder):
    r = recorder.url.rsplit(":", 1)[1]
    reply = serve(route.format(R=r), {"n": 1}, headers=[("Authorization", TOKEN)])
    assert reply["path"] == upstream.format(R=r) and reply["headers"]["host"] == f"127.0.0.1:{served.port}"
    assert recorder.requests == []


def test_proxy_settings_never_see_the_server_traffic(recorder, engine, clients, monkeypatch):
    for name in ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
        monkeypatch.setenv(name, recorder.url)
    monkeypatch.delenv("NO_PROXY", raising=False)
    monkeypatch.delenv("no_proxy", raising=False)
    assert Seerserve.start("some/model", options={"port": engine.port})
    assert serve("/llm/chat/v3/generate", {"n": 1}, headers=[("Authorization", TOKEN)])["path"] == "/generate"
    assert recorder.requests == []


def test_error_reply(served, clients, runner_log):
    with pytest.raises(ConnectionError) as e:
        serve("/llm/chat/v3/status/500/boom", {"n": 1})
    assert str(e.value) == "Upstream inference service vLLM returned error: 500 - boom"
    assert e.value.__cause__ is None and isinstance(e.value.__context__, httpx.HTTPStatusError)
    [record] = [r for r in runner_log if r.levelname == "ERROR"]
    assert record.getMessage() == str(e.value) and record.exc_info
    assert all(c.is_closed for c in clients)


def test_reply_that_is_no_json(served, runner_log):
    with pytest.raises(json.JSONDecodeError):
        serve("/llm/chat/v3/text/plain words", {"n": 1})
    assert not messages(runner_log, "ERROR")


@pytest.mark.parametrize("case", ["not running", "refused", "time-out"])
def test_server_not_reached(case, engine, clients, runner_log, monkeypatch):
    route, kwargs = "/llm/chat/v3/generate", {}
    if case == "not running":
        Seerserve._ensure_initialized()
    elif case == "refused":
        monkeypatch.setattr(Seerserve, "_port", free_port())
        monkeypatch.setattr(Seerserve, "_status", "running")
    else:
        assert Seerserve.start("some/model", options={"port": engine.port})
        route, kwargs = "/llm/chat/v3/sleep/5", {"timeout": 0.3}
    with pytest.raises(ConnectionError, match=rf"^{NOT_REACHED}$") as e:
        serve(route, {"n": 1}, **kwargs)
    assert isinstance(e.value.__cause__, httpx.RequestError)
    [record] = [r for r in runner_log if r.levelname == "ERROR"]
    assert record.getMessage() == NOT_REACHED and record.exc_info
    assert all(c.is_closed for c in clients)


def test_cancelled_forwarding_closes_its_client(served, clients):
    async def call():
        await asyncio.wait_for(Seerserve.serve(request("/llm/chat/v3/sleep/5"), META, {}), 0.3)

    with pytest.raises(asyncio.TimeoutError):
        asyncio.run(call())
    [client] = clients
    assert client.is_closed


def test_forwarding_refused_before_the_runner_is_set_up(engine, monkeypatch):
    monkeypatch.setattr(Seerserve, "initialized", False)
    with pytest.raises(SystemError) as e:
        serve("/llm/chat/v3/generate", {"n": 1})
    assert str(e.value) == (
        "Model server is not initialized. Add init code to model.py like the below:\n"
        "async def init(**kwargs):\n    if not kvr.models.server.initialized:\n"
        "        kvr.models.server.start('some/model')")
    Seerserve.extract_upstream_path(request("/llm/chat/v3/x"), META)
    assert Seerserve.initialized is False
