// LangChainHelper: the client of LangChain-style chat services, which take
// the conversation with a few settings and answer {"content": ...}.
#include "common.hpp"

namespace museforge {
namespace {

// Sends a conversation to a LangChain-style service and returns its text. langchain_chat builds
// the headers and body, then hands them to _chat_non_stream on the Python class, which posts them
// and reads the answer. Missing or "human" roles are rewritten to "user" in the caller's own
// message dictionaries before they enter the body.
nb::object langchain_chat(nb::handle api_url, nb::handle messages, nb::handle api_key, nb::handle model,
                          nb::handle max_tokens, nb::handle temperature, nb::handle timeout_sec) {
    nb::dict headers;
    headers["Content-Type"] = "application/json";
    headers.update(kvr::bearer_headers(to_str(api_key)));
    normalize_roles(messages);
    nb::dict data;
    data["messages"] = messages;
    data["max_tokens"] = max_tokens;
    data["temperature"] = temperature;
    // An empty or None model leaves the key out of the body altogether.
    if (truthy(model)) data["lang_model"] = model;
    return kvr::g(KVR_S("LangChainHelper"))
        .attr("_chat_non_stream")(nb::arg("api_url") = api_url, nb::arg("data") = data, nb::arg("headers") = headers,
                                  nb::arg("timeout_sec") = timeout_sec);
}

nb::object langchain_chat_non_stream(nb::handle api_url, nb::handle data, nb::handle headers, nb::handle timeout_sec) {
    nb::object response = post_chat(api_url, data, headers, timeout_sec);
    // Registered before the body is parsed, so the reply is also closed when json() raises.
    kvr::AtExit closer(response, "close");
    nb::object answer = response.attr("json")();
    // "?" stands for an absent key only: a "content" of null comes back as None, and an empty text
    // stays empty.
    return contains(answer, S("content")) ? kvr::own(answer["content"]) : nb::object(S("?"));
}

}  // namespace

void add_langchain(kvr::Module &m) {
    kvr::ClassBuilder c(m, "LangChainHelper");
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("MUSEFORGE")));
    c.def_static("_chat_non_stream", "(api_url: str, data: dict, headers: dict, timeout_sec: int) -> str",
                 langchain_chat_non_stream,
                 "One blocking chat request; the answer's \"content\", or \"?\" when it has none.");
    c.def_static("chat",
                 "(api_url: str, messages: list[dict[str, str]], api_key: str, model: str | None = None, "
                 "max_tokens: int = 1000, temperature: float = 0.5, timeout_sec: int = 60) -> str",
                 langchain_chat,
                 "Sends a conversation to a LangChain-style chat endpoint and returns the answer text.");
    c.finish();
}

}  // namespace museforge
