// Requests and replies of the asynchronous HTTP client (httpx), by the rules
// of replies.hpp. A module's shims send through `_send`, read a body into a
// counted body (`_read_body`), read a streamed reply's text with
// `_reply_texts`, and wait within a deadline (`_within`); add them once with
// add_async_reply_shims(shims), before the shims that use them.
//
// - `_async_client(**options)`: the HTTP client of the calls, made to
//   follow no redirect itself.
// - `await _send(client, method, url, call, headers, json, timeout)`: the
//   request (json body or none), its reply's headers read and its body left
//   unread. The address is refused, before anything is sent, when the URL
//   parser and the HTTP client read it as two hosts (refuse_two_readings),
//   and so is a proxy of the environment that the client takes
//   (refuse_two_proxy_readings); an error of the request whose text quotes
//   its credentials (a proxy's, too) is raised with them masked.
//   Redirects are followed here, never by the client (a client made with
//   follow_redirects=False): each Location is read as it will be sent and
//   refused the same way; Authorization, cookies (the client's jar is
//   emptied) and a 307/308's body go only to the origin of the address
//   before it (a 307/308 with a body to another origin is refused, its
//   target named; 301/302/303 go on as GET without a body, as the client
//   would); at most MAX_REDIRECT_HOPS hops; a redirect's body is never read
//   (the reply is closed). Only the encodings the reader decodes are
//   offered (OFFERED_ENCODINGS). A TLS failure past the handshake (a record
//   that does not decrypt), which the layers below raise as a bare
//   ssl.SSLError, is the client's ReadError naming the call and the origin,
//   from the request and from the body's reading alike.
// - `await _within(timeout_sec, awaitable, call)`: the whole wait within
//   the seconds; past them, and when the client's own time-out (each read
//   bounded by the same seconds, its error without text) ends the wait a
//   moment first, ReadTimeout "<call>: no reply within T s; the call was
//   ended".
// - `_async_client` connects through GatewayNetworkBackend, over the
//   network backend each of the client's transports had: a host name is
//   resolved on the package's resolver (resolver.hpp), its wait an event
//   loop future with the connect's time-out, never on the loop's default
//   executor, where names that hang would take every worker; each address
//   is then connected to in turn within the time left (a name that fails
//   is the client's ConnectError; one that does not answer in time its
//   ConnectTimeout naming the name).
// - Bodies are read as raw bytes and decoded here (ContentDecoder) a bounded
//   step at a time, every content-encoding layer undone, the event loop given
//   its turn between steps (and every ASYNC_PULL_WORK bytes an inner layer
//   makes while the next gives out nothing): a nested gzip bomb is counted
//   as it inflates and cannot hold the loop past the call's time-out; a
//   body cut inside a layer's stream is RemoteProtocolError.
//
// Included by replies.hpp.
#pragma once

#include "addresses.hpp"
#include "replies.hpp"

#include <string>

namespace kvr {

// Decoded bytes per step: of a whole body, of a streamed reply's text.
inline constexpr Py_ssize_t ASYNC_BODY_STEP = DECODE_STEP;
inline constexpr Py_ssize_t ASYNC_STREAM_STEP = 64 * 1024;
// Most bytes a body's inner layers make between two turns of the event loop
// (a layer that gives out nothing would otherwise hold it, and the call's
// time-out, for as long as it inflates).
inline constexpr Py_ssize_t ASYNC_PULL_WORK = 4 * DECODE_STEP;

// A counted body (a capsule over BodyPieces): a whole reply's read to
// REPLY_BODY_LIMIT, a failed one's to ERROR_REPLY_LIMIT.
inline nb::object async_body(bool whole) {
    auto *pieces = new BodyPieces(whole ? REPLY_BODY_LIMIT : ERROR_REPLY_LIMIT);
    return nb::capsule(pieces, "kvr.reply_body", [](void *p) noexcept { delete static_cast<BodyPieces *>(p); });
}

inline BodyPieces &async_body_pieces(nb::handle body) {
    return *static_cast<BodyPieces *>(checked(PyCapsule_GetPointer(body.ptr(), "kvr.reply_body")));
}

// The bytes of a whole reply's counted body; past the limit, `error_class`
// naming the call and the limit.
inline nb::object async_body_bytes(nb::handle body, nb::handle error_class, const char *call) {
    BodyPieces &pieces = async_body_pieces(body);
    if (pieces.over()) raise_reply_too_long(error_class, call, REPLY_BODY_LIMIT);
    return pieces.bytes();
}

namespace detail {

// The credentials of an httpx request, as request_secrets finds them in a
// blocking request: its headers, its JSON body's fields named as secrets,
// its address's password, the environment's proxies'.
nb::list async_secrets_of(nb::handle request);

// The same of the request an httpx reply answers.
nb::list async_request_secrets(nb::handle response);

}  // namespace detail

// The text of a failed reply's counted body (BodyPieces::text), as a
// refusal quotes it, the request's credentials masked as the blocking
// gateway masks them (kvr::masked_secrets): the one place an asynchronous
// reply's text is quoted.
inline nb::object async_failed_text(nb::handle response, nb::handle body) {
    return masked_secrets(async_body_pieces(body).text(response), detail::async_request_secrets(response));
}

namespace detail {

inline ContentDecoder &async_decoder(nb::handle decoder) {
    return *static_cast<ContentDecoder *>(checked(PyCapsule_GetPointer(decoder.ptr(), "kvr.content_decoder")));
}

// The decoder of an httpx reply's body (a capsule over ContentDecoder).
nb::object async_decoder_of(nb::handle response, nb::handle call);

// (scheme, host, port) of an httpx URL, the port filled in for http(s).
nb::object httpx_origin(nb::handle url);

// A proxy of the environment read as two hosts, for a request to `url` by
// `client` (an httpx client), refused as the blocking gateway refuses it.
inline void async_refuse_proxy(nb::handle client, nb::handle url, nb::handle call) {
    if (!truthy(nb::getattr(client, "trust_env", nb::bool_(true)))) return;
    refuse_two_proxy_readings(py::to_str(url), nb::none(), (py::text(call) + "'s proxy").c_str());
}

// The headers of the first hop: the caller's, with the encodings offered.
// The address is refused first when it names two hosts, and so is a proxy
// of the environment that the client would take (one that trusts it).
nb::dict async_first_hop(nb::handle url, nb::handle call, nb::handle headers, nb::handle client);

// The next hop of a redirect `response` to the request (method, url,
// headers, json) it answered: (method, url, headers, json, whether it stays
// within the origin), or an error.
nb::object async_next_hop(nb::handle call, int hop, nb::handle method, nb::handle url, nb::dict headers,
                          nb::handle json, nb::handle response);

// The resolver's shims of the asynchronous clients (`_resolve_begin` and
// its readers, the network backend, `_resolve_on_gateway(client)`).
void add_async_resolver_shims(ShimSpace &s);

}  // namespace detail

void add_async_reply_shims(ShimSpace &s);

}  // namespace kvr
