// What the parts of the generative AI module share: the toolkit, the
// interpreter operations, the shims' namespace and the functions that add
// each class.
//
// The asynchronous chat calls and the streamed answer are real coroutine,
// generator and asynchronous generator functions (shims): their bodies only
// open the HTTP exchange, await or iterate, and hand every line to the
// native line loop (`StreamLines`), which splits, decodes and parses the
// lines and writes the records.
#pragma once
#include <kvr/kvr.hpp>
#include <kvr/replies.hpp>

#include <string>
#include <string_view>

namespace museforge {

using namespace kvr::py;

// The namespace of the shims (the module as `_m`, the native helpers).
using Shims = kvr::ShimSpace;

// AIAssistantHelper, looked up in the module at the call.
inline nb::object assistant_helper() { return kvr::g(KVR_S("AIAssistantHelper")); }

// Roles of a conversation: a missing, empty or "human" role becomes "user",
// in the caller's own dictionaries.
void normalize_roles(nb::handle messages);

// ConnectionError "Could not call OpenAI API (<status>)\n<body>".
[[noreturn]] void refuse(nb::handle status, nb::handle body);

// The chat calls in errors.
inline constexpr const char *CHAT_CALL = "The chat call";

// POST of the JSON text of `data` (requests, imported at the call) through
// kvr::bounded_request: the whole call within `timeout_sec` (`deadline`),
// a whole answer's body read within the reply limit; with `streamed` a
// successful body is left for the line loop. A refused reply (status 400 and
// up) raises refuse() with its text, of which at most 64 kB are read (a cut
// text ends in "…"). The reply's text decodes by its declared charset, else
// as UTF-8 with replacement.
nb::object post_chat(nb::handle api_url, nb::handle data, nb::handle headers, nb::handle timeout_sec,
                     kvr::CallDeadline &deadline, bool streamed);
// The same for a whole answer, with a deadline of its own.
nb::object post_chat(nb::handle api_url, nb::handle data, nb::handle headers, nb::handle timeout_sec);

// The native line loop of a streamed answer.
void add_stream_lines(kvr::Module &m, Shims &s);
// A new line loop over a streamed chat request (posted now): it owns the
// reply and its deadline; the wait for each fragment is bounded by
// `timeout_sec`, a line by the line limit. `close()` ends it.
nb::object chat_stream_lines(nb::handle api_url, nb::handle data, nb::handle headers, nb::handle timeout_sec);

// The request of a chat call (OpenAIHelper).
nb::dict request_headers(nb::handle api_key, nb::handle openai_org, bool drop_none_org);
nb::dict request_body(nb::handle model, nb::handle messages, nb::handle max_tokens, nb::handle temperature,
                      nb::handle stream);
void add_async_members(kvr::Module &m, kvr::ClassBuilder &c, Shims &s);

// The classes, in the order users see them.
void add_langchain(kvr::Module &m);
void add_openai(kvr::Module &m, Shims &s);
void add_assistant(kvr::Module &m);
void add_cleaning(kvr::ClassBuilder &c);  // AIAssistantHelper's cleaning members
void add_openapi(kvr::Module &m);

}  // namespace museforge
