// OpenAIHelper's asynchronous members: a coroutine for the call, a coroutine
// for a whole answer and an asynchronous generator for a stream, each over
// one httpx client (imported at the call) on the caller's event loop.
#include "common.hpp"

namespace museforge {
namespace {

const char *CHAT_ASYNC =
    "async def chat_async(messages: list[dict[str, str]], model: str, api_key: str, openai_org: str, "
    "max_tokens: int = 1000, temperature: float = 0.5, timeout_sec: int = 60, stream: bool = False) "
    "-> Union[tuple[str, int, str], AsyncGenerator[str, None]]:\n"
    "    data, headers = _async_request(messages, model, api_key, openai_org, max_tokens, temperature, stream)\n"
    "    if stream:\n"
    "        return _m.OpenAIHelper._chat_async_stream(data, headers, timeout_sec)\n"
    "    return await _m.OpenAIHelper._chat_async_non_stream(data, headers, timeout_sec)\n";

// Each wait of the asynchronous calls is bounded as a whole (the client's
// own time-out bounds each read only): the answer, the headers of a stream,
// each fragment of a stream (`_within`, kvr::add_async_reply_shims). The
// request goes through the gateway (`_send`: redirects followed there, the
// credentials kept to their origin); bodies are decoded and counted as they
// arrive (`_read_body`, `_reply_texts`).
const char *ANSWER =
    "async def _answer(client, data, headers):\n"
    "    response = await _send(client, 'POST', _m.OpenAIHelper.OPENAI_GPT_COMPLETION_URL, _CALL, headers, data, None)\n"
    "    try:\n"
    "        return _async_answer(response, await _read_body(response, _body_of(response), _CALL))\n"
    "    finally:\n"
    "        await response.aclose()\n";

const char *NEXT_FRAGMENT =
    "async def _next_fragment(lines, texts):\n"
    "    for fragment in lines:\n"
    "        return fragment\n"
    "    async for text in texts:\n"
    "        lines.feed(text)\n"
    "        for fragment in lines:\n"
    "            return fragment\n"
    "    lines.finish()\n"
    "    for fragment in lines:\n"
    "        return fragment\n"
    "    return None\n";

const char *CHAT_ASYNC_NON_STREAM =
    "async def _chat_async_non_stream(data: dict, headers: dict, timeout_sec: int) -> tuple[str, int, str]:\n"
    "    async with _async_client(timeout=timeout_sec) as client:\n"
    "        return await _within(timeout_sec, _answer(client, data, headers), _CALL)\n";

const char *CHAT_ASYNC_STREAM =
    "async def _chat_async_stream(data: dict, headers: dict, timeout_sec: int) -> AsyncGenerator[str, None]:\n"
    "    async with _async_client(timeout=timeout_sec) as client:\n"
    "        url = _m.OpenAIHelper.OPENAI_GPT_COMPLETION_URL\n"
    "        response = await _within(timeout_sec, _send(client, 'POST', url, _CALL, headers, data, None), _CALL)\n"
    "        try:\n"
    "            if response.status_code != 200:\n"
    "                _refuse_reply(response, await _within(timeout_sec, _read_body(response, _body_of(response), _CALL),\n"
    "                                                   _CALL))\n"
    "            lines = _text_lines(response)\n"
    "            texts = _reply_texts(response, _CALL)\n"
    "            while (fragment := await _within(timeout_sec, _next_fragment(lines, texts), _CALL)) is not None:\n"
    "                yield fragment\n"
    "        finally:\n"
    "            await response.aclose()\n";

// (body, headers) of an asynchronous call: the organisation header is always
// sent, as given.
nb::object async_request(nb::handle messages, nb::handle model, nb::handle api_key, nb::handle openai_org,
                         nb::handle max_tokens, nb::handle temperature, nb::handle stream) {
    nb::dict headers = request_headers(api_key, openai_org, false);
    normalize_roles(messages);
    return nb::make_tuple(request_body(model, messages, max_tokens, temperature, stream), headers);
}

// The counted body of an asynchronous reply: a whole answer's (status 200)
// or a failed reply's, whose text is cut at kvr::ERROR_REPLY_LIMIT bytes.
nb::object body_of(nb::handle response) { return kvr::async_body(eq(response.attr("status_code"), nb::int_(200))); }

void refuse_reply(nb::handle response, nb::handle body) {
    refuse(response.attr("status_code"), kvr::async_failed_text(response, body));
}

nb::object async_answer(nb::handle response, nb::handle body) {
    if (!eq(response.attr("status_code"), nb::int_(200))) refuse_reply(response, body);
    nb::object bytes = kvr::async_body_bytes(body, kvr::import_attr("httpx", "RemoteProtocolError"), CHAT_CALL);
    nb::object answer = kvr::json_loads(kvr::reply_body_text(response, bytes));
    std::vector<nb::object> v = unpack(kvr::g(KVR_S("OpenAIHelper")).attr("_process_response")(answer), 3);
    return nb::make_tuple(v[0], v[1], v[2]);
}

}  // namespace

void add_async_members(kvr::Module &m, kvr::ClassBuilder &c, Shims &s) {
    s.def("_async_request", "(messages, model, api_key, openai_org, max_tokens, temperature, stream)", async_request);
    kvr::add_async_reply_shims(s);
    s.add("_CALL", nb::str(CHAT_CALL));
    s.def("_body_of", "(response)", body_of);
    s.def("_refuse_reply", "(response, body)", refuse_reply);
    s.def("_async_answer", "(response, body)", async_answer);
    s.add("_answer", s.function_of("_answer", "_answer", ANSWER));
    s.add("_next_fragment", s.function_of("_next_fragment", "_next_fragment", NEXT_FRAGMENT));
    c.attr("chat_async", s.static_member("OpenAIHelper", "chat_async", CHAT_ASYNC,
                                         "Awaitable form of chat on the caller's event loop: the whole answer, or with\n"
                                         "stream true an asynchronous generator of its fragments (nothing is sent\n"
                                         "before it is iterated). Always posts to OPENAI_GPT_COMPLETION_URL."));
    c.attr("_chat_async_non_stream", s.static_member("OpenAIHelper", "_chat_async_non_stream", CHAT_ASYNC_NON_STREAM,
                                                     "One asynchronous chat request and its whole answer."));
    c.attr("_chat_async_stream", s.static_member("OpenAIHelper", "_chat_async_stream", CHAT_ASYNC_STREAM,
                                                 "One asynchronous streamed chat request: yields the answer's fragments."));
}

}  // namespace museforge
