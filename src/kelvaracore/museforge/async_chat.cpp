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

const char *CHAT_ASYNC_NON_STREAM =
    "async def _chat_async_non_stream(data: dict, headers: dict, timeout_sec: int) -> tuple[str, int, str]:\n"
    "    import httpx\n"
    "    async with httpx.AsyncClient(timeout=timeout_sec) as client:\n"
    "        response = await client.post(_m.OpenAIHelper.OPENAI_GPT_COMPLETION_URL, json=data, headers=headers)\n"
    "        return _async_answer(response)\n";

const char *CHAT_ASYNC_STREAM =
    "async def _chat_async_stream(data: dict, headers: dict, timeout_sec: int) -> AsyncGenerator[str, None]:\n"
    "    import httpx\n"
    "    async with httpx.AsyncClient(timeout=timeout_sec) as client:\n"
    "        async with client.stream('POST', _m.OpenAIHelper.OPENAI_GPT_COMPLETION_URL, headers=headers,\n"
    "                                 json=data) as response:\n"
    "            if response.status_code != 200:\n"
    "                await response.aread()\n"
    "                _refuse_reply(response)\n"
    "            lines = _text_lines()\n"
    "            async for text in response.aiter_text():\n"
    "                lines.feed(text)\n"
    "                for fragment in lines:\n"
    "                    yield fragment\n"
    "            lines.finish()\n"
    "            for fragment in lines:\n"
    "                yield fragment\n";

// (body, headers) of an asynchronous call: the organisation header is always
// sent, as given.
nb::object async_request(nb::handle messages, nb::handle model, nb::handle api_key, nb::handle openai_org,
                         nb::handle max_tokens, nb::handle temperature, nb::handle stream) {
    nb::dict headers = request_headers(api_key, openai_org, false);
    normalize_roles(messages);
    return nb::make_tuple(request_body(model, messages, max_tokens, temperature, stream), headers);
}

void refuse_reply(nb::handle response) { refuse(response.attr("status_code"), response.attr("text")); }

nb::object async_answer(nb::handle response) {
    if (!eq(response.attr("status_code"), nb::int_(200))) refuse_reply(response);
    std::vector<nb::object> v =
        unpack(kvr::g(KVR_S("OpenAIHelper")).attr("_process_response")(response.attr("json")()), 3);
    return nb::make_tuple(v[0], v[1], v[2]);
}

}  // namespace

void add_async_members(kvr::ClassBuilder &c, Shims &s) {
    s.def("_async_request", "(messages, model, api_key, openai_org, max_tokens, temperature, stream)", async_request);
    s.def("_refuse_reply", "(response)", refuse_reply);
    s.def("_async_answer", "(response)", async_answer);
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
