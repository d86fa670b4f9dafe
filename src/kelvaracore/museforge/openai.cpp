// OpenAIHelper: the client of OpenAI-compatible chat completion services,
// blocking (whole answers and streams) and asynchronous.
#include "common.hpp"

namespace museforge {
namespace {

// Serves twice in process_response: as the logged error and as the answer text itself, so a caller
// of chat sees this sentence in place of an answer and gets no exception.
const char *MISSING_CONTENT = "Could not locate content in GPT response. Please try again later";

// The class is fetched at each call, and siblings are reached through its attributes, so a member
// or URL replaced on the class takes effect on the next call.
nb::object openai_helper() { return kvr::g(KVR_S("OpenAIHelper")); }

}  // namespace

// The request headers; `drop_none_org`: a None organisation sends no header
// (the blocking calls), else it is handed on as given.
nb::dict request_headers(nb::handle api_key, nb::handle openai_org, bool drop_none_org) {
    nb::dict headers;
    headers["Content-Type"] = "application/json";
    headers.update(kvr::bearer_headers(to_str(api_key)));
    if (!(drop_none_org && openai_org.is_none())) headers["OpenAI-Organization"] = openai_org;
    return headers;
}

// The values go in as they are, with no check or conversion, and all five keys are present even
// when a value is None. The messages list is shared with the caller, not copied.
nb::dict request_body(nb::handle model, nb::handle messages, nb::handle max_tokens, nb::handle temperature,
                      nb::handle stream) {
    nb::dict data;
    data["model"] = model;
    data["messages"] = messages;
    data["max_tokens"] = max_tokens;
    data["temperature"] = temperature;
    data["stream"] = stream;
    return data;
}

namespace {

// The id, the token count and the text are looked for separately, so a gap in one does not cost
// the others: {"choices": [{"message": {"content": "Hi"}}]} gives ("Hi", 1234, "?") and one error
// record, for the tokens.
nb::object process_response(nb::handle d) {
    nb::object response_id = contains(d, S("id")) ? nb::object(to_str(kvr::own(d["id"]))) : nb::object(S("?"));
    nb::object total_tokens;
    nb::object usage;
    if (contains(d, S("usage")) && contains(usage = kvr::own(d["usage"]), S("total_tokens"))) {
        total_tokens = kvr::to_int(kvr::own(usage["total_tokens"]));
    } else {
        kvr::log(kvr::logger_of(kvr::g("OpenAIHelper")), "error", "Could not locate total tokens in open ai gpt response");
        // A fixed number keeps the second item an integer; only the error record tells it from a
        // real count.
        total_tokens = nb::int_(1234);
    }
    nb::object response_text;
    nb::object choices, message;
    // The order matters: the length test guards choices[0], and each key is tested before it is
    // read. Only the first choice is used. The test is for the key, so a null content is returned
    // as None.
    if (contains(d, S("choices")) && length(choices = kvr::own(d["choices"])) > 0 &&
        contains(kvr::own(choices[0]), S("message")) && contains(message = kvr::own(choices[0]["message"]), S("content"))) {
        response_text = kvr::own(message["content"]);
    } else {
        kvr::log(kvr::logger_of(kvr::g("OpenAIHelper")), "error", MISSING_CONTENT);
        response_text = S(MISSING_CONTENT);
    }
    return nb::make_tuple(response_text, total_tokens, response_id);
}

nb::object triple(nb::handle processed) {
    std::vector<nb::object> v = unpack(processed, 3);
    return nb::make_tuple(v[0], v[1], v[2]);
}

nb::object chat(nb::handle messages, nb::handle model, nb::handle api_key, nb::handle openai_org, nb::handle max_tokens,
                nb::handle temperature, nb::handle timeout_sec, nb::handle stream, nb::handle api_url) {
    nb::dict headers = request_headers(api_key, openai_org, true);
    normalize_roles(messages);
    nb::dict data = request_body(model, messages, max_tokens, temperature, stream);
    // An empty api_url falls back to the class attribute just as None does.
    nb::object url =
        truthy(api_url) ? nb::borrow(api_url) : kvr::own(openai_helper().attr("OPENAI_GPT_COMPLETION_URL"));
    // Both members are called by keyword, so their parameter names must stay api_url, data,
    // headers and timeout_sec.
    const char *member = truthy(stream) ? "_chat_stream" : "_chat_non_stream";
    return openai_helper().attr(member)(nb::arg("api_url") = url, nb::arg("data") = data,
                                        nb::arg("headers") = headers, nb::arg("timeout_sec") = timeout_sec);
}

nb::object chat_non_stream(nb::handle api_url, nb::handle data, nb::handle headers, nb::handle timeout_sec) {
    nb::object response = post_chat(api_url, data, headers, timeout_sec);
    // Set up before the body is decoded, so the response is closed even when json() or
    // _process_response raises.
    kvr::AtExit closer(response, "close");
    return triple(openai_helper().attr("_process_response")(response.attr("json")()));
}

// Python source, because the member must be a real generator: nothing is sent until the first
// fragment is asked for. The finally closes the line source on exhaustion, on an error and when
// the caller closes the generator early.
const char *CHAT_STREAM =
    "def _chat_stream(api_url, data: dict, headers: dict, timeout_sec: int) -> Generator[str, None, None]:\n"
    "    lines = _chat_stream_lines(api_url, data, headers, timeout_sec)\n"
    "    try:\n"
    "        yield from lines\n"
    "    finally:\n"
    "        lines.close()\n";

}  // namespace

void add_openai(kvr::Module &m, Shims &s) {
    // CHAT_STREAM calls this function by name with four positional arguments, so the name and the
    // parameter order must agree with that text.
    s.def("_chat_stream_lines", "(api_url, data, headers, timeout_sec)", chat_stream_lines);
    kvr::ClassBuilder c(m, "OpenAIHelper");
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("MUSEFORGE")));
    c.attr("OPENAI_GPT_COMPLETION_URL", S("https://api.openai.com/v1/chat/completions"));
    c.def_static("_process_response", "(response_dict: dict) -> tuple[str, int, str]", process_response,
                 "The answer text, total tokens and answer id of a completion document; placeholders (and an\n"
                 "error record) for what it lacks.");
    // The defaults exist only in this signature text; its parameter order must match that of the
    // C++ chat, which receives plain handles.
    c.def_static("chat",
                 "(messages: list[dict[str, str]], model: str, api_key: str, openai_org: str, max_tokens: int = 1000, "
                 "temperature: float = 0.5, timeout_sec: int = 60, stream: bool = False, api_url: str | None = None) "
                 "-> Union[tuple[str, int, str], Generator[str, None, None]]",
                 chat,
                 "Sends a conversation to an OpenAI-compatible chat completion endpoint (the public one unless\n"
                 "api_url names another) and returns (text, total tokens, id), or with stream true a generator\n"
                 "of the answer's fragments.");
    c.def_static("_chat_non_stream", "(api_url: str, data: dict, headers: dict, timeout_sec: int) -> tuple[str, int, str]",
                 chat_non_stream, "One blocking chat request and its whole answer.");
    c.attr("_chat_stream", s.static_member("OpenAIHelper", "_chat_stream", CHAT_STREAM,
                                           "One streamed chat request: yields the answer's fragments as they arrive."));
    add_async_members(m, c, s);
    c.finish();
}

}  // namespace museforge
