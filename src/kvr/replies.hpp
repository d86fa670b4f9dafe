// Replies of HTTP peers read within bounds, the one way every client reads
// them:
// - a deadline for the whole call (headers and body), not only for each
//   socket read: a peer that drips one byte at a time cannot hold a call
//   longer than its time-out;
// - a limit on the bytes of a body, counted after content decoding (a
//   compressed body cannot inflate past it): a failed reply's body is read
//   to ERROR_REPLY_LIMIT and cut there, a successful one past
//   REPLY_BODY_LIMIT is an error naming the call and the limit;
// - text decoded by the charset the Content-Type declares when that is a
//   text encoding that decodes with replacement, else as UTF-8 with
//   replacement, never by guessing the encoding over the whole body.
//
// The gateway (bounded_request) sends every blocking request of the package
// within these bounds and the rules of addresses, redirects and credentials
// described at it; its deadline is kept by one watchdog for the process
// (deadline.hpp) and the gateway's own connection classes, which know the
// sockets of a call (connections.hpp; names resolved by resolver.hpp).
//
// Not included by kvr.hpp: `#include <kvr/replies.hpp>` where replies are read.
#pragma once

#include "addresses.hpp"
#include "connections.hpp"
#include "deadline.hpp"
#include "decoding.hpp"
#include "masking.hpp"
#include "threads.hpp"
#include "util.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kvr {

namespace detail {
// The environment's proxies as urllib.request.getproxies reads them (from
// os.environ), read again only when the process's environment has changed
// since the last reading: every change through os.environ (or putenv) puts
// a new string in the C environment's list, or takes one out, and the C
// library never changes a string in place, so the same list of strings is
// the same environment. Reading os.environ whole costs far more than a call's
// other checks; the list is compared in well under a microsecond. The dict is
// shared: read it, never change it.
nb::object environment_proxies();
}  // namespace detail

// The proxies a request to `url` may go through, as the HTTP clients read
// them: every text value of `given` (a requests-style mapping of proxies,
// the package's settings or a session's; None for none) and the proxies the
// environment names (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY in either case, as
// urllib.request.getproxies reads them, NO_PROXY aside) for the URL's
// scheme and for every scheme, or for every scheme whatever the URL's when
// `url` is None. Each is as written, "http://" put in front when it names
// no scheme, as the clients do.
nb::list proxy_addresses(nb::handle url, nb::handle given = nb::none());

namespace detail {
// Refuses a proxy address the HTTP client cannot read as an address (two
// ports, a port that is no number) with the HTTP client's InvalidURL "<what>
// <the proxy, masked> cannot be read as an address: <the client's reading>;
// nothing was sent.", where the libraries below raise a bare parse error
// naming neither the call nor the proxy.
void refuse_unreadable_proxy(nb::handle proxy, const char *what);

// A refused answer of a proxy to CONNECT (its head past its bounds, marked
// TUNNEL_REFUSAL_ATTR by the gateway's connection) anywhere in the chain of
// `e` raised as requests' ProxyError "<call>'s proxy <proxy> did not open the
// tunnel: <the refusal>"; any other error left as it is.
void raise_tunnel_refusal(nb::python_error &e, const char *call);
}  // namespace detail

// Refuses, as refuse_two_readings does ("<what> names two hosts: ..."),
// before anything is sent, a request to `url` whose proxy (proxy_addresses:
// `given`'s, the environment's) the URL parser and the HTTP client read as
// two hosts: a proxy is sent the request and its own credentials.
inline void refuse_two_proxy_readings(nb::handle url, nb::handle given, const char *what) {
    for (nb::handle proxy : proxy_addresses(url, given)) {
        detail::refuse_unreadable_proxy(proxy, what);
        refuse_two_readings(proxy, what);
    }
}

// Most bytes read of a failed reply's body.
inline constexpr Py_ssize_t ERROR_REPLY_LIMIT = 64 * 1024;
// Most bytes of a successful reply's body (after content decoding).
inline constexpr Py_ssize_t REPLY_BODY_LIMIT = 64 * 1024 * 1024;
// Bytes asked of the HTTP client at a time (a compressed body inflates in
// pieces of its own; smaller asks would only slice them finer).
inline constexpr Py_ssize_t REPLY_READ_SIZE = 1024 * 1024;

// The charset the reply's Content-Type declares (lower case), else None.
// The mail parser that reads it costs more than the rest of a reply's
// checks, and replies repeat a few Content-Types: the answers for the last
// texts read (exact str objects, at most 64, all let go when full) are kept.
nb::object declared_charset(nb::handle response);

// The charset a reply's text decodes by: the declared one when it names a
// text encoding that decodes with replacement (not "idna", "undefined",
// "base64", an unknown name, ...), else "utf-8".
nb::object reply_charset(nb::handle response);

// Sets the reply's `encoding` to reply_charset, so that its `text` and
// `json()` decode by it and never guess.
inline void settle_text_encoding(nb::handle response) { response.attr("encoding") = reply_charset(response); }

// `body` decoded by the reply's charset (reply_charset), undecodable bytes
// replaced.
inline nb::object reply_body_text(nb::handle response, nb::handle body) {
    return body.attr("decode")(reply_charset(response), "replace");
}

// `text` followed by "…", the mark of a text cut at a limit.
inline nb::object cut_marked(nb::handle text) { return py::fcat({text, nb::str("\u2026")}); }

// The pieces of one body, counted against a limit. The one place where
// bodies are counted, whatever the transport: `add` each decoded piece and
// stop reading when it answers false.
class BodyPieces {
public:
    explicit BodyPieces(Py_ssize_t limit) : limit_(limit) {}

    // False once the body has passed the limit.
    bool add(nb::handle piece);
    bool over() const { return over_; }
    // The body read, cut at the limit.
    nb::object bytes() const { return nb::bytes("", 0).attr("join")(pieces_); }
    // Its text (reply_body_text), a cut one followed by "…".
    nb::object text(nb::handle response) const {
        nb::object text = reply_body_text(response, bytes());
        return over_ ? cut_marked(text) : text;
    }

private:
    Py_ssize_t limit_, have_ = 0;
    bool over_ = false;
    nb::list pieces_;
};

// The text of a failed reply (of the requests package): at most
// ERROR_REPLY_LIMIT bytes of its body read (after content decoding, by
// read_reply_pieces: every layer counted against that limit, `check` looked
// at between decoding steps, errors naming `call`), the rest left unread,
// decoded as BodyPieces::text says. The reply is closed on every path. Open
// the request with stream=True, so that the body is still unread.
nb::object failed_reply_text(nb::handle response, const char *call = "The reply", std::function<void()> check = {});

// A reply text already read, quoted as a failed reply's text is: `text`, or
// its first ERROR_REPLY_LIMIT characters followed by "…" (cut_marked).
inline nb::object clipped(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) <= ERROR_REPLY_LIMIT) return nb::borrow(text);
    return cut_marked(py::slice(text, 0, ERROR_REPLY_LIMIT));
}


// The error of a body past its limit, naming the call and the limit.
[[noreturn]] void raise_reply_too_long(nb::handle error_class, const char *call, Py_ssize_t limit);

// The deadline check of a reply body's decoding (DecodeBounds::check):
// inflating bytes already received waits on no socket the watchdog can shut,
// so the decoder asks between its steps, and this raises the requests
// package's ReadTimeout naming `call` (a literal: the check may outlive the
// caller's frame) once the time of a deadline watching the thread is up.
std::function<void()> decoding_deadline_check(const char *call);

// ---------------------------------------------------------------------------
// The gateway: every blocking HTTP(S) request of the package, of the requests
// package, goes through bounded_request.

// Most redirects one call follows.
inline constexpr int MAX_REDIRECT_HOPS = 10;

// Where a call's redirects may lead: `Follow` another origin too (without
// the request's credentials: no Authorization, cookies or auth, and a
// 307/308 that would carry the body there is refused); `SameOrigin` only the
// origin that answered (any other is refused, nothing sent there).
enum class Redirects { Follow, SameOrigin };

struct ReplyCall {
    const char *call;        // names the call in errors ("The console call", ...)
    bool streamed = false;   // a successful body is left unread, for a line reader
    Py_ssize_t limit = REPLY_BODY_LIMIT;
    // A client whose documented error for a body past its limit is another:
    // that error's class and whole message.
    PyObject *too_long_error = nullptr;
    const char *too_long_text = nullptr;
    Redirects redirects = Redirects::Follow;
    // Names the address in the refusal of one read as two hosts ("The API
    // URL"); else "<call>'s address".
    const char *address = nullptr;
};


namespace detail {

// The credentials a request carries, in the forms a peer's echo may quote
// them (as sent, percent-quoted as a form body quotes them, escaped as JSON
// escapes them): the Authorization, cookie and key headers (a value's part
// after its scheme, "Bearer <token>", and of a signed one its key id and
// signature; a value sent as bytes read as latin-1), `auth`'s password,
// cookies, the address's password, and the body's fields named as secrets
// are (password, token, secret, key, refresh, credential). Texts of fewer
// than 6 characters are left out (they would mask ordinary words).
bool secret_name(nb::handle name);

void add_secret(nb::list &out, nb::handle value, bool header = false);

void add_secret_fields(nb::list &out, nb::handle fields);

// The credentials an address carries: its user information and password,
// read from "://" to the last "@" (address_secrets: the parser's password
// ends at a "/", "?" or "#" it holds), the password as the HTTP client reads
// it, and the Basic credentials the client makes of its user and password
// (Authorization, or a proxy's Proxy-Authorization), which a reply may echo.
void add_address_secrets(nb::list &out, nb::handle url);

// The credentials of the proxies a request may go through (proxy_addresses
// of `given` and of the environment, whatever the scheme): each address's
// password, and the Basic credentials the HTTP clients make of its user and
// password for Proxy-Authorization.
void add_proxy_secrets(nb::list &out, nb::handle given);

nb::list request_secrets(nb::handle url, nb::handle kwargs);

// A request's credentials (request_secrets of its address and of a copy of
// its arguments taken when it is sent), worked out when first asked for:
// only a failed reply, a redirect or an error is masked with them, and
// working out every form of each costs a good part of a small call.
class RequestSecrets {
public:
    RequestSecrets(nb::handle url, nb::dict kwargs) : url_(nb::borrow(url)), kwargs_(std::move(kwargs)) {}
    nb::handle get() {
        if (!list_.is_valid()) list_ = request_secrets(url_, kwargs_);
        return list_;
    }

private:
    nb::object url_;
    nb::dict kwargs_;
    nb::object list_;
};

// `secrets` and the credentials of the headers the reply's request was sent
// with (request_secrets reads the call's own): what the HTTP client added
// itself, the Basic form of an `auth` pair or object, the user's netrc
// entry, a session's cookies. Longest first.
nb::list sent_secrets(nb::handle secrets, nb::handle response);

// Content encodings: a request offers only those ContentDecoder undoes
// (OFFERED_ENCODINGS, in place of the HTTP client's default, which offers
// whatever decoders happen to be importable, and of any the caller asked
// for), and a successful reply in another is refused by name with the error
// every reader of raw bytes gives (ContentDecoder's), its body unread.
void offer_decoded_encodings(nb::dict &kwargs);

void refuse_undecoded_encoding(const ReplyCall &c, nb::handle response);

// Reads the body of one reply of the call into the reply: a failed reply's
// (400 and above) or a redirect's to ERROR_REPLY_LIMIT, its text, a cut one
// followed by "…", the request's credentials masked, kept as UTF-8; a
// successful one whole up to the limit, past which the reply is closed and
// the call fails; the encoding of `text` and `json()` settled either way.
void read_reply_body(const ReplyCall &c, RequestSecrets &secrets, nb::handle response);

// Whether a redirect's Location (None when it has none) names no place: none,
// or empty or blank. The HTTP client's session follows no such redirect (it
// would only ask the same address again): the reply is the answer. Every
// client of the gateway (blocking, asynchronous, the websocket opening) reads
// a Location through this.
bool blank_location(nb::handle location);

// Whether a reply is a redirect with a Location that names a place.
bool is_redirect(nb::handle response);

// The address a redirect leads to, worked out as the HTTP client works it
// out: the Location header as the session reads it (latin-1 bytes read as
// UTF-8), a scheme-relative address given the reply's scheme, a relative
// one joined to the reply's address. The next request prepares it as any
// address given to the gateway.
nb::object redirect_target(nb::handle sender, nb::handle response);

[[noreturn]] void refuse_redirect(nb::handle response, nb::handle here, nb::handle there);

// kwargs' headers without those named (any letter case); a new dict.
void drop_headers(nb::dict &kwargs, std::initializer_list<const char *> names);

inline bool carries_body(nb::dict &kwargs) {
    for (const char *field : {"data", "json", "files"})
        if (kwargs.contains(field) && truthy(nb::object(kwargs[field]))) return true;
    return false;
}

// An error of the class of `error` (a request's) with its text masked
// (masked), standing alone, when its text quotes one of the request's
// credentials (a proxy's reason phrase echoing the request, say); else None.
// Raised in place of the original, which is left out of the chain.
nb::object masked_error(nb::handle error, nb::handle secrets);

// Raises the error `e` of a request again, or its masked_error.
[[noreturn]] void raise_masked(nb::python_error &e, nb::handle secrets);

}  // namespace detail

// A streamed call whose reader takes the decoded body (read_reply_pieces)
// refuses a successful reply in an encoding not offered as the gateway
// refuses one of an unstreamed call: by name, its body unread.
using detail::refuse_undecoded_encoding;

// `client.<method>(url, **kwargs)` of the requests package (`client` the
// requests module or a Session; `method` "get", "post", ...) through the
// gateway:
// - the address is read once as the HTTP client will send it, and one that
//   the URL parser and the client read as two hosts is refused before
//   anything is sent (refuse_two_readings);
// - redirects are followed here, never by the HTTP client
//   (allow_redirects=False to it; a caller's allow_redirects=False returns
//   the redirect itself): each Location read as it will be sent, a two-host
//   one refused, credentials kept to the origin (ReplyCall::redirects), a
//   303 (a 301/302 of a POST) sent again as a GET without its body, at most
//   MAX_REDIRECT_HOPS hops;
// - every reply of it (redirects included) opened with stream=True and read
//   by a response hook put after the caller's hooks (read_reply_body: bodies
//   counted after content decoding, a failed one cut and its echo of the
//   request's credentials masked);
// - all of it within one deadline of the call's `timeout` (kwargs'
//   "timeout"; every hop, and every request of a call that shares
//   `deadline`), past which it raises ReadTimeout naming the call. The
//   requests module is sent through a session of the gateway's adapter, a
//   Session given is mounted with it, so the deadline knows the sockets.
// Returns the final reply, its body read (or for a streamed success left
// unread; then `deadline` serves the reader's waits, see read_stream_piece).
nb::object bounded_request(const ReplyCall &c, CallDeadline &deadline, nb::handle client, const char *method,
                           nb::handle url, nb::dict given);

// The same with a deadline of its own.
nb::object bounded_request(const ReplyCall &c, nb::handle client, const char *method, nb::handle url, nb::dict kwargs);

// A reply of bounded_send: the HTTP client's reply (urllib3's HTTPResponse)
// and its body as read (None when it is left unread: a streamed success).
struct SentReply {
    nb::object raw, body;
};

// A prepared request (an object storage client's, which signs it and works
// out its own redirects and retries) sent on `pool` (gateway_pool, the
// client's kept connections) under the gateway's rules, without the
// requests session layer:
// - the address, and the proxy the request may go through (`proxies`: by
//   scheme, "http", "https" and "all", the environment's already among them
//   when the client reads them), read as sent: one the URL parser and the
//   client read as two hosts refused before anything is sent;
// - one deadline over the request and the reading of its body (`deadline`,
//   shared by the requests of a call; each wait also within `timeout`, a
//   requests-style time-out), past which it raises ReadTimeout naming the
//   call;
// - no redirect followed, nothing retried, an informational answer left as
//   the reply refused (requests' ConnectionError);
// - a failed reply (400 and up), a redirect, or any answer but a success to
//   a streamed request: its text read to ERROR_REPLY_LIMIT (after content
//   decoding, "…" where cut), the request's credentials masked, as UTF-8
//   bytes; a success: read whole to `c.limit` after content decoding (an
//   encoding not undone here refused, its body unread), past which it fails
//   with RequestException naming the call and the limit; a streamed success
//   (`c.streamed`) left unread, its bytes as sent;
// - an error of the request quoting its credentials raised masked (the HTTP
//   client's own error classes otherwise, urllib3's, for the caller to make
//   its own of).
// Only a request whose body the gateway decodes offers OFFERED_ENCODINGS;
// a streamed one keeps the client's own Accept-Encoding (its bytes are
// handed on as sent).
SentReply bounded_send(const ReplyCall &c, CallDeadline &deadline, nb::handle pool, nb::handle method, nb::handle url,
                       nb::dict headers, nb::handle body, nb::dict proxies, nb::handle verify, nb::handle timeout,
                       bool chunked);

// The gateway for the uncompiled modules: the module function
// `gateway_request(call, method, url, **kwargs)`, bounded_request of the
// requests package with the call named `call`, its reply returned (its body
// read).
void add_gateway_function(Module &mod);

// The error of a stream whose wait for its next event passed the deadline:
// the ConnectionError a timed-out read of a streamed body gives in the
// requests package, naming the call.
[[noreturn]] void raise_stream_timeout(const char *call, double seconds);

// One read of a streamed reply's raw body (at most `n` bytes, the bytes one
// socket read gives): within the deadline, which the caller arms when it
// begins waiting for an event and disarms when it has one.
nb::object read_stream_piece(const char *call, CallDeadline &deadline, nb::handle raw, Py_ssize_t n);

}  // namespace kvr

// The asynchronous HTTP client's gateway, in its own header.
#include "async_replies.hpp"
