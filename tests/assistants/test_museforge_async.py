"""The asynchronous chat members against the chat stand-in, and the module's
surface: what it loads, the four function kinds, its records."""
import asyncio
import inspect
import json
import threading

import httpx
import pytest

from kelvaracore import api_base, museforge
from kelvaracore.museforge import OpenAIHelper
from standins.chat_api import WAIT_CLOSE, completion, event, events
from shared_testkit import WAIT


def errors(records):
    return [r.getMessage() for r in records if r.levelname == "ERROR"]


async def collect(agen):
    return [f async for f in agen]


def test_the_four_kinds_and_the_shared_logger():
    assert inspect.isgeneratorfunction(OpenAIHelper._chat_stream)
    assert inspect.iscoroutinefunction(OpenAIHelper.chat_async)
    assert inspect.iscoroutinefunction(OpenAIHelper._chat_async_non_stream)
    assert inspect.isasyncgenfunction(OpenAIHelper._chat_async_stream)
    assert OpenAIHelper.chat_async.__annotations__["return"] == "Union[tuple[str, int, str], AsyncGenerator[str, None]]"
    assert list(inspect.signature(OpenAIHelper.chat_async).parameters)[-1] == "stream"
    loggers = {id(getattr(museforge, c).logger) for c in
               ("LangChainHelper", "OpenAIHelper", "AIAssistantHelper", "OpenAPISpecHelper")}
    assert len(loggers) == 1 and OpenAIHelper.logger.name == "kelvara.core.museforge"
    assert museforge.ChatMessage is api_base.ChatMessage and museforge.APISpec is api_base.APISpec
    spec = museforge.APISpec()
    assert spec.custom_attributes is None and spec.read_only is None
    spec.read_only, spec.custom_attributes = True, {"x-a": 1}
    for enum in (museforge.APIExecutionTarget, museforge.APIScope, museforge.APIRiskProfile):
        with pytest.raises(ValueError):
            enum("no such value")


def test_the_module_loads_and_chats_without_httpx_or_the_region_modules(run_py, chat_api):
    r = run_py(f"""
        import sys
        sys.modules["httpx"] = None
        from kelvaracore.museforge import OpenAIHelper
        heavy = [m for m in ("pandas", "kelvaracore.zonewarden", "kelvaracore.deckcaller") if m in sys.modules]
        assert not heavy, heavy
        print(OpenAIHelper.chat([], "m", "k", None, api_url="{chat_api.url}/v1/chat/completions")[0])
        import asyncio
        try:
            asyncio.run(OpenAIHelper.chat_async([], "m", "k", "o"))
        except ImportError:
            print("no httpx")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split("\n")[:2] == ["stand-in answer", "no httpx"]


def test_chat_async_whole_answer(chat_api):
    msgs = [{"content": "x"}, {"role": "human", "content": "y"}, {"role": "Human", "content": "z"}]
    chat_api.reply(body=completion("async answer", tokens=9, answer_id=3))
    assert asyncio.run(OpenAIHelper.chat_async(msgs, "m", "k", "")) == ("async answer", 9, "3")
    (req,) = chat_api.requests
    assert req.json == {"model": "m", "messages": msgs, "max_tokens": 1000, "temperature": 0.5, "stream": False}
    assert [m["role"] for m in msgs] == ["user", "user", "Human"]
    assert req.headers["openai-organization"] == "" and req.headers["authorization"] == "Bearer k"


@pytest.mark.parametrize("status", [201, 401])
def test_chat_async_accepts_only_200(chat_api, status):
    chat_api.reply(status=status, body="nope")
    with pytest.raises(ConnectionError, match=rf"^Could not call OpenAI API \({status}\)\nnope$"):
        asyncio.run(OpenAIHelper.chat_async([], "m", "k", "o"))


def test_a_streamed_call_returns_before_any_request(chat_api):
    msgs = [{"role": "", "content": "x"}]

    async def run():
        agen = await OpenAIHelper.chat_async(msgs, "m", "k", "o", stream=1)
        assert chat_api.requests == [] and msgs[0]["role"] == "user"
        chat_api.reply(status=500, body="down")
        with pytest.raises(ConnectionError, match=r"\(500\)\ndown"):
            await agen.__anext__()

    asyncio.run(run())
    assert chat_api.requests[0].json["stream"] == 1


def test_a_stream_yields_on_arrival_while_the_loop_runs(chat_api, records):
    gate = threading.Event()
    bad = [b"data: {bad", b'data: {"choices": []}', b"data:{}", b"  " + event("b").strip() + b"  ", "\u2028".encode()]
    chat_api.reply(pieces=events(["a"], done=False) + [gate, b"\r\n".join(bad) + b"\n" + event("c") + b"data: [DONE]"],
                   chunked=False)
    ticks = []

    async def ticker():
        while True:
            ticks.append(1)
            await asyncio.sleep(0.01)

    async def run():
        t = asyncio.create_task(ticker())
        agen = await OpenAIHelper.chat_async([], "m", "k", "o", stream=True)
        got = [await agen.__anext__()]
        before = len(ticks)
        await asyncio.sleep(0.1)
        gate.set()
        got += [f async for f in agen]
        t.cancel()
        return got, len(ticks) - before

    got, ticked = asyncio.run(run())
    assert got == ["a", "b", "c"] and ticked > 3
    assert chat_api.gates_missed == 0
    assert errors(records) == [
        "Failed to decode JSON: Expecting property name enclosed in double quotes: line 1 column 2 (char 1). "
        "Line content: data: {bad",
        "Unexpected error: list index out of range",
        "Failed to decode JSON: Expecting value: line 1 column 2 (char 1). Line content: data: [DONE]"]


# A long line, sent with its end: the reader is handed it a piece at a time, its end with the last.
@pytest.mark.parametrize("line", [b"data: " + b"y" * (2 << 20),
                                  b'data: {"choices": [{"delta": {"content": "' + b"y" * ((1 << 20) + 10_000) + b'"}}]}'],
                         ids=["2_mib", "1_mib_and_10000_bytes"])
def test_an_over_long_async_line_ends_the_stream_with_an_error_naming_the_limit(chat_api, line):
    chat_api.reply(pieces=[event("a"), line + b"\n", event("b")])
    with pytest.raises(httpx.RemoteProtocolError, match="longer than 1048576 bytes"):
        asyncio.run(collect(OpenAIHelper._chat_async_stream({}, {}, 10)))


def test_a_stall_past_the_time_out_ends_the_async_stream(chat_api):
    chat_api.reply(pieces=[event("a"), 3.0, event("never")])

    async def run():
        agen = OpenAIHelper._chat_async_stream({}, {}, 0.5)
        assert await agen.__anext__() == "a"
        await agen.__anext__()

    with pytest.raises(httpx.ReadTimeout):
        asyncio.run(run())


@pytest.mark.parametrize("how", ["cancel", "aclose"])
def test_cancelling_or_closing_an_async_stream_closes_its_connection(chat_api, how):
    chat_api.reply(pieces=[event("a"), WAIT_CLOSE], chunked=False)

    async def run():
        agen = OpenAIHelper._chat_async_stream({}, {}, 30)
        assert await agen.__anext__() == "a"
        if how == "aclose":
            await agen.aclose()
            return
        task = asyncio.create_task(agen.__anext__())
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(run())
    assert chat_api.client_closed.wait(WAIT)


def test_no_async_record_or_error_holds_the_key(chat_api, log_records):
    key = "sk-async-secret-456"
    logged = log_records("", "httpx", "httpcore", "kelvara.core.museforge", once=True)
    chat_api.reply(pieces=events(["a"]))

    async def run():
        agen = await OpenAIHelper.chat_async([], "m", key, "org", stream=True)
        return await collect(agen)

    assert asyncio.run(run()) == ["a"]
    chat_api.reply(status=403, body="denied")
    with pytest.raises(ConnectionError) as e:
        asyncio.run(OpenAIHelper.chat_async([], "m", key, "org"))
    assert any(r.name.startswith("httpcore") for r in logged)
    assert all(key not in r.getMessage() for r in logged)
    assert key not in str(e.value) and key not in repr(e.value)
