"""The blocking chat clients against the chat stand-in: request bytes and
headers, the role rule, answers with missing parts, refusals, and streamed
answers (fragments on arrival, bad lines, long lines, stalls, closing), the
native line loop checked against the same steps written in Python."""
import json
import threading

import pytest
import requests

from kelvaracore.museforge import LangChainHelper, OpenAIHelper
from standins.loopback import free_port
from standins.chat_api import COMPLETIONS, WAIT_CLOSE, completion, event, events, stream_steps
from shared_testkit import WAIT

MISSING = "Could not locate content in GPT response. Please try again later"
NO_TOKENS = "Could not locate total tokens in open ai gpt response"


def errors(records):
    return [r.getMessage() for r in records if r.levelname == "ERROR"]


def test_chat_sends_the_body_bytes_and_rewrites_roles(chat_api):
    msgs = [{"content": "x"}, {"role": "", "content": "é"}, {"role": "human", "content": "h"},
            {"role": "Human", "content": "H"}, {"role": "system", "content": "s"}]
    answer = OpenAIHelper.chat(msgs, "m", "k", None, api_url=chat_api.url + "/other")
    assert answer == ("stand-in answer", 1234, "chatcmpl-1")
    assert [m["role"] for m in msgs] == ["user", "user", "user", "Human", "system"]
    (req,) = chat_api.requests
    assert req.path == "/other"
    assert req.body == json.dumps({"model": "m", "messages": msgs, "max_tokens": 1000, "temperature": 0.5,
                                   "stream": False}).encode()
    assert b"\\u00e9" in req.body
    assert req.headers["authorization"] == "Bearer k" and "openai-organization" not in req.headers
    assert req.headers["content-type"] == "application/json"


@pytest.mark.parametrize("api_url", [None, ""])
def test_chat_without_url_posts_to_the_class_constant_with_the_organisation(chat_api, api_url):
    OpenAIHelper.chat([], "m", None, "", 5, 0.1, 10, False, api_url)
    (req,) = chat_api.requests
    assert req.path == COMPLETIONS
    assert req.headers["authorization"] == "Bearer None" and req.headers["openai-organization"] == ""
    assert req.json["max_tokens"] == 5 and req.json["temperature"] == 0.1


@pytest.mark.parametrize("doc, expected, logged", [
    ({"id": 7, "usage": {"total_tokens": "42"}, "choices": [{"message": {"content": "t"}}]}, ("t", 42, "7"), []),
    ({"id": "a", "choices": [{"message": {"content": "t"}}]}, ("t", 1234, "a"), [NO_TOKENS]),
    ({"id": "a", "usage": {}, "choices": []}, (MISSING, 1234, "a"), [NO_TOKENS, MISSING]),
    ({}, (MISSING, 1234, "?"), [NO_TOKENS, MISSING]),
    ({"usage": {"total_tokens": 1}, "choices": [{"message": {"content": None}}]}, (None, 1, "?"), []),
    ({"usage": {"total_tokens": 1}, "choices": [{"message": {}}]}, (MISSING, 1, "?"), [MISSING]),
])
def test_missing_parts_of_an_answer_become_placeholders(chat_api, records, doc, expected, logged):
    chat_api.reply(body=doc)
    assert OpenAIHelper.chat([], "m", "k", "o") == expected
    assert errors(records) == logged


def test_answer_without_usage_and_id_writes_one_record(chat_api, records):
    chat_api.reply(body=completion("text", tokens=None, answer_id=None))
    assert OpenAIHelper.chat([{"content": "x"}], "m", "k", None, api_url=chat_api.url + COMPLETIONS) == ("text", 1234, "?")
    assert errors(records) == [NO_TOKENS]


@pytest.mark.parametrize("status", [400, 401, 503])
def test_refused_requests_raise_with_status_and_body(chat_api, status):
    chat_api.reply(status=status, body='{"error": "bad key"}')
    with pytest.raises(ConnectionError) as e:
        OpenAIHelper.chat([], "m", "k", None)
    assert str(e.value) == f'Could not call OpenAI API ({status})\n{{"error": "bad key"}}'
    with pytest.raises(ConnectionError) as e:
        next(OpenAIHelper.chat([], "m", "k", None, stream=True))
    assert str(e.value).startswith(f"Could not call OpenAI API ({status})\n")


def test_status_201_is_accepted_by_the_blocking_client(chat_api):
    chat_api.reply(status=201, body=completion("ok"))
    assert OpenAIHelper.chat([], "m", "k", None)[0] == "ok"


def test_a_stream_sends_nothing_until_first_advanced(chat_api):
    msgs = [{"role": "human", "content": "a"}]
    gen = OpenAIHelper.chat(msgs, "m", "k", None, stream=True)
    assert chat_api.requests == [] and msgs[0]["role"] == "user"
    msgs.append({"role": "user", "content": "later"})
    chat_api.reply(pieces=events(["x"]))
    assert list(gen) == ["x"]
    assert chat_api.requests[0].json["messages"][-1]["content"] == "later"
    assert chat_api.requests[0].json["stream"] is True
    unreachable = OpenAIHelper.chat([], "m", "k", None, stream=True, api_url=f"http://127.0.0.1:{free_port()}/")
    with pytest.raises(requests.exceptions.ConnectionError):
        next(unreachable)


@pytest.mark.parametrize("chunked", [True, False])
def test_fragments_arrive_before_the_server_goes_on(chat_api, records, chunked):
    gate = threading.Event()
    chat_api.reply(pieces=events(["Hel"], done=False) + [gate] + [event("lo"), b": comment\n", b"data: [DONE]\n\n"],
                   chunked=chunked)
    gen = OpenAIHelper.chat([], "m", "k", None, stream=True)
    assert next(gen) == "Hel"
    gate.set()
    assert list(gen) == ["lo"]
    assert chat_api.gates_missed == 0
    assert errors(records) == ["Failed to decode JSON: Expecting value: line 1 column 2 (char 1). "
                               "Line content: data: [DONE]"]


def chunk(content) -> bytes:
    return b'data: {"choices": [{"delta": {"content": ' + content + b'}}]}'


LINES = [
    chunk(rb'"a\u00e9\n\"q\"\\ \/ \t"'), chunk(rb'"\ud83d\ude00"'), chunk(rb'"\ud800"'), chunk(rb'"\udc00x"'),
    chunk("\"é ü €\"".encode()), chunk(b'"\xff"'), chunk(b'"\xed\xa0\x80"'), chunk(b'"\xc0\xaf"'),
    b'data: {"choices": [{"delta": {"content": "x"}}], "choices": [{"delta": {"content": "y"}}]}',
    b'data: {"choices": [{"delta": {"content": "x", "content": "z"}, "delta": {"content": "w"}}]}',
    b'data: {"choices": [{"delta": {"content": "n"}}], "v": NaN}', b'data: {"choices": [{"delta": {"content": NaN}}]}',
    b'data: {"choices": [{"delta": {"content": "i"}}], "v": -Infinity}',
    b"data: 5", b'data: "choices"', b"data: [1]", b'data: ["choices"]', b"data: null", b"data: {}",
    chunk(b"7"), chunk(b"0"), chunk(b"true"), chunk(b"false"), chunk(b'["a"]'), chunk(b"{}"), chunk(b'{"a": 1}'),
    chunk(b'""'), chunk(b"null"), chunk(b"1.5e3"), chunk(b"-0"),
    b'data: {"choices": []}', b'data: {"choices": {"0": 1}}', b'data: {"choices": "ab"}', b'data: {"choices": [5]}',
    b'data: {"choices": [{}]}', b'data: {"choices": [{"delta": null}]}', b'data: {"choices": [{"delta": []}]}',
    b'data: {"cho\\u0069ces": [{"d\\u0065lta": {"content": "escaped keys"}}]}',
    b'data:{"choices": [{"delta": {"content": "no space"}}]}', b'  \t' + chunk(b'"padded"') + b' \x1c\x1f',
    "\u00a0".encode() + chunk(b'"nbsp"') + "\u2003".encode(), chunk(b'"trailing"') + "\u00a0".encode(),
    b"data: {", b"data: {} x", b"data: ", b"data:  ", b"data: {\"a\": 01}", b"data: {\"a\": .5}",
    chunk(b'"ctl\x01"'), chunk(b'"tab\there"'), b"data: \xef\xbb\xbf{}", b"data: {'a': 1}",
    chunk(b"1" * 700), chunk(b"1" * 500), b'data: {"x": ' + b"[" * 300 + b"]" * 300 + b', "choices": [{"delta": {"content": "deep"}}]}',
    b'data: {"x": ' + b"[" * 3000 + b"]" * 3000 + b"}",
    b"event: message", b"id: 5", b"   ", b"\x0b\x0c", b"data: [DONE]",
]


@pytest.mark.parametrize("sep", [b"\n", b"\r\n", b"\r", b"\n\n"])
def test_the_line_loop_matches_the_steps_in_python(chat_api, records, sep):
    body = sep.join(LINES) + sep + b"data: {\"choices\": [{\"delta\": {\"content\": \"last, no line end\"}}]}"
    chat_api.reply(pieces=[body[i:i + 97] for i in range(0, len(body), 97)])
    fragments = list(OpenAIHelper.chat([], "m", "k", None, stream=True))
    expected, logged = stream_steps(body.splitlines())  # requests' own line split
    assert fragments == expected
    assert [type(f) for f in fragments] == [type(f) for f in expected]
    assert errors(records) == logged
    assert "last, no line end" in fragments and "escaped keys" in fragments and 7 in fragments


LINE_LIMIT = 1 << 20


def line_of(size):
    """An event line of `size` bytes (its end aside) whose chunk carries x's."""
    head, tail = b'data: {"choices": [{"delta": {"content": "', b'"}}]}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


HUGE = b"data: " + b"x" * (3 << 20)
AT_LIMIT, PAST_LIMIT = line_of(LINE_LIMIT), line_of(LINE_LIMIT + 100)


# The pieces a long line is sent in: its end after it; its first MiB, a
# pause (read whole, it is at the limit), then its last 100 bytes with its
# end; the line one byte past the limit in one piece with its end.
@pytest.mark.parametrize("pieces", [
    [HUGE[:LINE_LIMIT], HUGE[LINE_LIMIT:], b"\n"],
    [PAST_LIMIT[:LINE_LIMIT], 0.2, PAST_LIMIT[LINE_LIMIT:] + b"\n"],
    [line_of(LINE_LIMIT + 1) + b"\n"],
], ids=["end_after", "end_with_last_piece", "one_byte_past"])
def test_an_over_long_line_ends_the_stream_with_an_error_naming_the_limit(chat_api, pieces):
    chat_api.reply(pieces=[event("a"), *pieces, event("b")])
    gen = OpenAIHelper.chat([], "m", "k", None, stream=True)
    assert next(gen) == "a"
    with pytest.raises(requests.RequestException, match="longer than 1048576 bytes"):
        next(gen)


def test_a_line_at_the_limit_is_read(chat_api):
    chat_api.reply(pieces=[AT_LIMIT[:LINE_LIMIT // 2], AT_LIMIT[LINE_LIMIT // 2:] + b"\n", event("b")])
    fragments = list(OpenAIHelper.chat([], "m", "k", None, stream=True))
    assert fragments == ["x" * (len(AT_LIMIT) - len(line_of(0))), "b"]


@pytest.mark.parametrize("chunked", [True, False])
def test_a_stall_past_the_time_out_ends_the_stream(chat_api, chunked):
    chat_api.reply(pieces=[event("a"), 3.0, event("never")], chunked=chunked)
    gen = OpenAIHelper.chat([], "m", "k", None, timeout_sec=0.5, stream=True)
    assert next(gen) == "a"
    with pytest.raises(requests.exceptions.ConnectionError, match="timed out"):
        next(gen)


def test_closing_a_stream_closes_its_connection(chat_api, records):
    chat_api.reply(pieces=[event("a"), WAIT_CLOSE], chunked=False)
    gen = OpenAIHelper.chat([], "m", "k", None, stream=True)
    assert next(gen) == "a"
    gen.close()
    assert chat_api.client_closed.wait(WAIT)
    assert errors(records) == []


def test_no_record_or_error_holds_the_key(chat_api, log_records):
    key = "sk-very-secret-key-123"
    logged = log_records("", "urllib3.connectionpool", "kelvara.core.museforge", once=True)
    chat_api.reply(pieces=events(["a"]) + [b"data: {bad\n"])
    assert list(OpenAIHelper.chat([{"content": "x"}], "m", key, "org", stream=True)) == ["a"]
    assert LangChainHelper.chat(chat_api.url + "/lc/", [], key) == "?"
    chat_api.reply(status=401, body="denied")
    with pytest.raises(ConnectionError) as e:
        OpenAIHelper.chat([], "m", key, None)
    assert logged and all(key not in r.getMessage() for r in logged)
    assert key not in str(e.value) and key not in repr(e.value)


def test_langchain_chat_body_and_answers(chat_api):
    msgs = [{"content": "q"}, {"role": None, "content": "é"}, {"role": "assistant", "content": "a"}]
    chat_api.reply("/lc/", body={"content": "answer"})
    assert LangChainHelper.chat(chat_api.url + "/lc/", msgs, "key") == "answer"
    assert LangChainHelper.chat(chat_api.url + "/lc/", msgs, "key", "", 10, 0.2, 5) == "answer"
    assert LangChainHelper.chat(chat_api.url + "/lc/", msgs, "key", "llama") == "answer"
    first, empty_model, named = chat_api.requests
    assert first.body == json.dumps({"messages": msgs, "max_tokens": 1000, "temperature": 0.5}).encode()
    assert [m["role"] for m in msgs] == ["user", "user", "assistant"]
    assert "lang_model" not in empty_model.json and list(named.json)[-1] == "lang_model"
    assert first.headers["authorization"] == "Bearer key" and "openai-organization" not in first.headers


@pytest.mark.parametrize("reply, expected", [({"x": 1}, "?"), ({"content": None}, None), ({"content": 3}, 3)])
def test_langchain_answers_without_text(chat_api, reply, expected):
    chat_api.reply("/lc/", body=reply)
    assert LangChainHelper.chat(chat_api.url + "/lc/", [], "k") == expected


def test_langchain_refusal(chat_api):
    chat_api.reply("/lc/", status=500, body="boom")
    with pytest.raises(ConnectionError, match=r"^Could not call OpenAI API \(500\)\nboom$"):
        LangChainHelper.chat(chat_api.url + "/lc/", [], "k")


# -- large replies and replies that are not UTF-8 ------------------------------------

LIMIT = 64 * 1024
WIDE = "é" * (1 << 20)  # 2 MB as UTF-8 and as Latin-1


def ask(chat_api, how):
    if how == "stream":
        return next(OpenAIHelper.chat([], "m", "k", None, timeout_sec=5, stream=True))
    if how == "langchain":
        return LangChainHelper.chat(chat_api.url + COMPLETIONS, [], "k", timeout_sec=5)
    return OpenAIHelper.chat([], "m", "k", None, timeout_sec=5)


@pytest.mark.parametrize("how", ["chat", "stream", "langchain"])
@pytest.mark.parametrize("content_type, encoding, text", [
    (None, "utf-8", "é" * (LIMIT // 2)),                                    # two bytes a letter
    ("text/plain; charset=ISO-8859-1", "latin-1", "é" * LIMIT),
    ("text/plain", "latin-1", "\ufffd" * LIMIT),                            # no charset: UTF-8
], ids=["no-type", "latin-1", "no-charset"])
def test_a_large_refusal_is_read_to_64_kB_and_decoded_as_declared(chat_api, how, content_type, encoding, text):
    chat_api.reply(status=500, body=WIDE.encode(encoding), content_type=content_type)
    with pytest.raises(ConnectionError) as e:
        ask(chat_api, how)
    assert str(e.value) == "Could not call OpenAI API (500)\n" + text + "…"


@pytest.mark.parametrize("how", ["chat", "langchain"])
@pytest.mark.parametrize("content_type, declared", [
    (None, False), ("application/json", False), ("application/json; charset=latin-1", True)])
def test_an_answer_that_is_not_utf8_decodes_as_utf8_unless_declared(chat_api, how, content_type, declared):
    text = "café" + WIDE
    doc = {"content": text} if how == "langchain" else completion(text)
    chat_api.reply(body=json.dumps(doc, ensure_ascii=False).encode("latin-1"), content_type=content_type)
    answer = ask(chat_api, how)
    assert (answer if how == "langchain" else answer[0]) == (text if declared else "caf" + "\ufffd" * (len(text) - 3))
