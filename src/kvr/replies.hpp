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
inline nb::object environment_proxies() {
    static Lazy getproxies("urllib.request", "getproxies");
    static std::vector<const char *> seen;  // the list the kept reading was made from
    // The kept reading, in a list of one (None before the first).
    static Lazy kept([]() -> nb::object { return nb::list(nb::make_tuple(nb::none())); });
    PyObject *cell = kept.get().ptr();
    size_t n = 0;
    bool same = PyList_GET_ITEM(cell, 0) != Py_None;
    for (char **e = environ; e && *e; ++e, ++n)
        if (same && (n >= seen.size() || seen[n] != *e)) same = false;
    if (same && n == seen.size()) return nb::borrow(PyList_GET_ITEM(cell, 0));
    nb::object fresh = getproxies();
    seen.assign(environ, environ + n);
    checked(PyList_SetItem(cell, 0, fresh.inc_ref().ptr()));  // the earlier reading let go
    return fresh;
}
}  // namespace detail

// The proxies a request to `url` may go through, as the HTTP clients read
// them: every text value of `given` (a requests-style mapping of proxies,
// the package's settings or a session's; None for none) and the proxies the
// environment names (HTTP_PROXY, HTTPS_PROXY, ALL_PROXY in either case, as
// urllib.request.getproxies reads them, NO_PROXY aside) for the URL's
// scheme and for every scheme, or for every scheme whatever the URL's when
// `url` is None. Each is as written, "http://" put in front when it names
// no scheme, as the clients do.
inline nb::list proxy_addresses(nb::handle url, nb::handle given = nb::none()) {
    static Lazy urlsplit("urllib.parse", "urlsplit");
    nb::list out;
    auto add = [&](nb::handle proxy) {
        if (!PyUnicode_Check(proxy.ptr()) || !py::truthy(proxy)) return;
        // As written: the clients' own normalising would already be one reading.
        nb::object p = py::contains(proxy, nb::str("://")) ? nb::object(nb::borrow(proxy))
                                                            : nb::object(py::fcat({nb::str("http://"), proxy}));
        if (!py::contains(out, p)) out.append(p);
    };
    if (!given.is_none() && PyDict_Check(given.ptr()))
        for (auto [k, v] : nb::borrow<nb::dict>(given)) add(v);
    nb::dict environment = nb::borrow<nb::dict>(detail::environment_proxies());
    if (PyDict_GET_SIZE(environment.ptr()) == 0) return out;
    nb::object scheme = nb::none();
    if (PyUnicode_Check(url.ptr()))
        scheme = try_except([&]() -> nb::object { return urlsplit(url).attr("scheme").attr("lower")(); },
                            [](nb::python_error &) -> nb::object { return nb::none(); });
    for (auto [k, v] : environment) {
        bool wanted = url.is_none() ? !py::eq(k, nb::str("no"))
                                    : py::eq(k, nb::str("all")) || (!scheme.is_none() && py::eq(k, scheme));
        if (wanted) add(v);
    }
    return out;
}

// Refuses, as refuse_two_readings does ("<what> names two hosts: ..."),
// before anything is sent, a request to `url` whose proxy (proxy_addresses:
// `given`'s, the environment's) the URL parser and the HTTP client read as
// two hosts: a proxy is sent the request and its own credentials.
inline void refuse_two_proxy_readings(nb::handle url, nb::handle given, const char *what) {
    for (nb::handle proxy : proxy_addresses(url, given)) refuse_two_readings(proxy, what);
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
inline nb::object declared_charset(nb::handle response) {
    static Lazy message_class("email.message", "Message");
    static Lazy kept([]() -> nb::object { return nb::dict(); });
    nb::object ctype = response.attr("headers").attr("get")("content-type");
    if (ctype.is_none()) return nb::none();
    bool keep = PyUnicode_CheckExact(ctype.ptr());
    if (keep)
        if (PyObject *known = PyDict_GetItemWithError(kept.get().ptr(), ctype.ptr())) return nb::borrow(known);
    nb::object charset = try_except(
        [&]() -> nb::object {
            nb::object message = message_class();
            message.attr("__setitem__")("content-type", ctype);
            return message.attr("get_content_charset")();
        },
        [](nb::python_error &) -> nb::object { return nb::none(); });
    if (keep && (charset.is_none() || PyUnicode_CheckExact(charset.ptr()))) {
        if (PyDict_GET_SIZE(kept.get().ptr()) >= 64) PyDict_Clear(kept.get().ptr());
        checked(PyDict_SetItem(kept.get().ptr(), ctype.ptr(), charset.ptr()));
    }
    return charset;
}

// The charset a reply's text decodes by: the declared one when it names a
// text encoding that decodes with replacement (not "idna", "undefined",
// "base64", an unknown name, ...), else "utf-8".
inline nb::object reply_charset(nb::handle response) {
    nb::object charset = declared_charset(response);
    if (charset.is_none()) return nb::str("utf-8");
    bool usable = try_except(
        [&]() {
            nb::object text = nb::bytes("a\xff\x80", 3).attr("decode")(charset, "replace");
            return PyUnicode_Check(text.ptr()) != 0;
        },
        [](nb::python_error &) { return false; });
    return usable ? charset : nb::object(nb::str("utf-8"));
}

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
    bool add(nb::handle piece) {
        if (!PyBytes_Check(piece.ptr())) raise(PyExc_TypeError, "the reply body gave no bytes");
        Py_ssize_t n = PyBytes_GET_SIZE(piece.ptr());
        if (n == 0) return true;
        Py_ssize_t room = limit_ - have_;
        if (n > room) {
            if (room > 0) pieces_.append(py::slice(piece, 0, room));
            have_ = limit_;
            over_ = true;
            return false;
        }
        pieces_.append(piece);
        have_ += n;
        return true;
    }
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
inline nb::object failed_reply_text(nb::handle response, const char *call = "The reply",
                                    std::function<void()> check = {}) {
    AtExit closer(response, "close");
    BodyPieces body(ERROR_REPLY_LIMIT);
    DecodeBounds bounds;
    bounds.limit = ERROR_REPLY_LIMIT;
    bounds.check = std::move(check);
    bool over = read_reply_pieces(response, call, bounds, 16 * 1024, [&](nb::handle piece) { return body.add(piece); });
    if (over && !body.over()) return cut_marked(reply_body_text(response, body.bytes()));
    return body.text(response);
}

// A reply text already read, quoted as a failed reply's text is: `text`, or
// its first ERROR_REPLY_LIMIT characters followed by "…" (cut_marked).
inline nb::object clipped(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) <= ERROR_REPLY_LIMIT) return nb::borrow(text);
    return cut_marked(py::slice(text, 0, ERROR_REPLY_LIMIT));
}


// The error of a body past its limit, naming the call and the limit.
[[noreturn]] inline void raise_reply_too_long(nb::handle error_class, const char *call, Py_ssize_t limit) {
    raise_obj(error_class, py::fcat({nb::str(call), nb::str(": the reply's body is longer than "), nb::int_(limit),
                                     nb::str(" bytes; the rest was not read")}));
}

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
// after its scheme, "Bearer <token>"), `auth`'s password, cookies, the address's
// password, and the body's fields named as secrets are (password, token,
// secret, key, refresh, credential). Texts of fewer than 6 characters are
// left out (they would mask ordinary words).
inline bool secret_name(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    std::string n = lower(utf8(name));
    for (const char *part : {"pass", "token", "secret", "key", "refresh", "credential", "auth", "cookie"})
        if (n.find(part) != std::string::npos) return true;
    return false;
}

inline void add_secret(nb::list &out, nb::handle value, bool header = false) {
    if (!PyUnicode_Check(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) < MIN_SECRET_LENGTH) return;
    if (header) {
        // "Bearer <token>", "Basic <...>": the credential is what follows the scheme.
        nb::object parts = value.attr("split")(nb::none(), 1);
        if (py::length(parts) == 2) return add_secret(out, parts[1]);
    }
    static Lazy quote_plus("urllib.parse", "quote_plus");
    static Lazy quote("urllib.parse", "quote");
    nb::object forms[] = {nb::borrow(value), quote_plus(value), quote(value, nb::arg("safe") = ""),
                          py::slice(json_dumps(value), 1, -1)};
    for (nb::handle f : forms)
        if (!py::contains(out, f)) out.append(f);
}

inline void add_secret_fields(nb::list &out, nb::handle fields) {
    if (!PyDict_Check(fields.ptr())) return;
    for (auto [k, v] : nb::borrow<nb::dict>(fields))
        if (secret_name(k)) add_secret(out, v);
}

// The credentials an address carries: its user information and password,
// read from "://" to the last "@" (address_secrets: the parser's password
// ends at a "/", "?" or "#" it holds), the password as the HTTP client reads
// it, and the Basic credentials the client makes of its user and password
// (Authorization, or a proxy's Proxy-Authorization), which a reply may echo.
inline void add_address_secrets(nb::list &out, nb::handle url) {
    if (!PyUnicode_Check(url.ptr())) return;
    // No user information without a "@" (an exact str: a subclass's parser
    // methods are its own).
    if (PyUnicode_CheckExact(url.ptr()) &&
        PyUnicode_FindChar(url.ptr(), '@', 0, PyUnicode_GET_LENGTH(url.ptr()), 1) == -1)
        return;
    static Lazy auth_from_url("requests.utils", "get_auth_from_url");
    static Lazy make_headers("urllib3.util", "make_headers");  // the Basic form requests sends
    for (nb::handle s : address_secrets(url)) {
        if (PyUnicode_GET_LENGTH(s.ptr()) >= MIN_SECRET_LENGTH) add_secret(out, s);
        else if (!py::contains(out, s)) out.append(s);  // a short "user:password", masked as it stands
    }
    nb::object user_password = auth_from_url(url);
    nb::object user = user_password[0], password = user_password[1];
    add_secret(out, password);
    if (py::truthy(user) || py::truthy(password))
        add_secret(out, make_headers(nb::arg("basic_auth") = py::fcat({user, nb::str(":"), password}))["authorization"],
                   true);
}

// The credentials of the proxies a request may go through (proxy_addresses
// of `given` and of the environment, whatever the scheme): each address's
// password, and the Basic credentials the HTTP clients make of its user and
// password for Proxy-Authorization.
inline void add_proxy_secrets(nb::list &out, nb::handle given) {
    try_except(
        [&]() {
            for (nb::handle proxy : proxy_addresses(nb::none(), given)) add_address_secrets(out, proxy);
        },
        [](nb::python_error &) {});
}

inline nb::list request_secrets(nb::handle url, nb::handle kwargs) {
    nb::list out;
    try_except(
        [&]() {
            nb::dict kw = nb::borrow<nb::dict>(kwargs);
            if (kw.contains("headers")) {
                nb::object headers = kw["headers"];
                if (!headers.is_none())
                    for (nb::handle k : headers) {
                        nb::object v = headers[k];
                        if (secret_name(k)) add_secret(out, v, true);
                    }
            }
            if (kw.contains("auth")) {
                nb::object auth = kw["auth"];
                if (PyTuple_Check(auth.ptr()) && py::length(auth) == 2) add_secret(out, auth[1]);
            }
            for (const char *field : {"data", "json", "cookies"})
                if (kw.contains(field)) {
                    nb::object v = kw[field];
                    if (py::eq(nb::str(field), nb::str("cookies")) && PyDict_Check(v.ptr()))
                        for (auto [k, c] : nb::borrow<nb::dict>(v)) add_secret(out, c);
                    else add_secret_fields(out, v);
                }
            add_address_secrets(out, url);
        },
        [](nb::python_error &) {});
    PyObject *given = PyDict_Check(kwargs.ptr()) ? PyDict_GetItemString(kwargs.ptr(), "proxies") : nullptr;
    add_proxy_secrets(out, given ? nb::handle(given) : nb::handle(Py_None));
    longest_first(out);
    return out;
}

// `secrets` and the credentials of the headers the reply's request was sent
// with (request_secrets reads the call's own): what the HTTP client added
// itself, the Basic form of an `auth` pair or object, the user's netrc
// entry, a session's cookies. Longest first.
inline nb::list sent_secrets(nb::handle secrets, nb::handle response) {
    nb::list out = new_list(secrets);
    try_except(
        [&]() {
            nb::object headers = response.attr("request").attr("headers");
            for (nb::handle k : headers) {
                if (!secret_name(k)) continue;
                nb::object v = headers[k];
                if (lower(utf8(k)) != "cookie") add_secret(out, v, true);
                else if (PyUnicode_Check(v.ptr()))
                    for (nb::handle pair : v.attr("split")(";")) add_secret(out, pair.attr("partition")("=")[2]);
            }
        },
        [](nb::python_error &) {});
    longest_first(out);
    return out;
}

// Content encodings: a request offers only those ContentDecoder undoes
// (OFFERED_ENCODINGS, in place of the HTTP client's default, which offers
// whatever decoders happen to be importable, and of any the caller asked
// for), and a successful reply in another is refused by name with the error
// every reader of raw bytes gives (ContentDecoder's), its body unread.
inline void offer_decoded_encodings(nb::dict &kwargs) {
    nb::dict sent;
    if (kwargs.contains("headers")) {
        nb::object headers = kwargs["headers"];
        if (!headers.is_none())
            for (nb::handle k : headers)
                if (!PyUnicode_Check(k.ptr()) || lower(utf8(k)) != "accept-encoding") sent[k] = headers[k];
    }
    sent["Accept-Encoding"] = OFFERED_ENCODINGS;
    kwargs["headers"] = sent;
}

inline void refuse_undecoded_encoding(const ReplyCall &c, nb::handle response) {
    nb::object encoding = response.attr("headers").attr("get")("content-encoding");
    if (ContentDecoder::undoes(encoding)) return;
    AtExit closer(response, "close");
    ContentDecoder refusal(encoding, import_attr("requests.exceptions", "ContentDecodingError"),
                           import_attr("requests.exceptions", "ConnectionError"), c.call);
}

// Reads the body of one reply of the call into the reply: a failed reply's
// (400 and above) or a redirect's to ERROR_REPLY_LIMIT, its text, a cut one
// followed by "…", the request's credentials masked, kept as UTF-8; a
// successful one whole up to the limit, past which the reply is closed and
// the call fails; the encoding of `text` and `json()` settled either way.
inline void read_reply_body(const ReplyCall &c, nb::handle secrets, nb::handle response) {
    nb::object status = response.attr("status_code");
    if (checked(PyObject_RichCompareBool(status.ptr(), nb::int_(200).ptr(), Py_LT)) == 1) {
        // An informational reply left as the answer (101, the others are
        // skipped): no reply to read, never an empty answer.
        call_quietly(response, "close");
        raise_obj(import_attr("requests.exceptions", "ConnectionError"),
                  py::fcat({nb::str(c.call), nb::str(": the peer answered with the informational status "),
                            py::to_str(status), nb::str(" and no reply")}));
    }
    // Inflating what has arrived waits on no socket the watchdog can shut:
    // the decoder asks between its steps. The gateway gives its own
    // time-out error for whatever a call raises once its time is up.
    auto check = [&c]() {
        if (watched_fired() || watched_time_left() <= DEADLINE_SLACK_SEC)
            raise_obj(import_attr("requests.exceptions", "ReadTimeout"),
                      py::fcat({nb::str(c.call), nb::str(" timed out while its reply's body was decoded")}));
    };
    bool failed = checked(PyObject_RichCompareBool(status.ptr(), nb::int_(400).ptr(), Py_GE)) == 1;
    if (failed || truthy(response.attr("is_redirect"))) {
        nb::object text = masked_secrets(failed_reply_text(response, c.call, check), sent_secrets(secrets, response));
        // The reply keeps its body in `_content` once read; finding it there,
        // the client reads no further, and `text` and `json` use it.
        response.attr("_content") = text.attr("encode")("utf-8");
        response.attr("_content_consumed") = true;
        response.attr("encoding") = "utf-8";
        return;
    }
    // A streamed body is its reader's: the line reader undoes the encodings
    // with its own ContentDecoder (which refuses the others by name), and a
    // reader of the raw body (a prediction's codec named in the request)
    // unpacks what the header names itself.
    if (!c.streamed) refuse_undecoded_encoding(c, response);
    settle_text_encoding(response);
    if (c.streamed) return;
    AtExit closer(response, "close");
    BodyPieces body(c.limit);
    DecodeBounds bounds;
    bounds.limit = c.limit;
    bounds.check = check;
    bool over = read_reply_pieces(response, c.call, bounds, REPLY_READ_SIZE,
                                  [&](nb::handle piece) { return body.add(piece); });
    if (over || body.over()) {
        if (c.too_long_error) raise(c.too_long_error, c.too_long_text);
        raise_reply_too_long(import_attr("requests.exceptions", "RequestException"), c.call, c.limit);
    }
    response.attr("_content") = body.bytes();
    response.attr("_content_consumed") = true;
}

inline bool is_redirect(nb::handle response) {
    nb::object flag = try_except([&]() -> nb::object { return response.attr("is_redirect"); },
                                 [](nb::python_error &) -> nb::object { return nb::object(); });
    return flag.is_valid() && PyBool_Check(flag.ptr()) && truthy(flag);
}

// The address a redirect leads to, worked out as the HTTP client works it
// out: the Location header as the session reads it (latin-1 bytes read as
// UTF-8), a scheme-relative address given the reply's scheme, a relative
// one joined to the reply's address. The next request prepares it as any
// address given to the gateway.
inline nb::object redirect_target(nb::handle sender, nb::handle response) {
    static Lazy urlparse("urllib.parse", "urlparse");
    static Lazy urljoin("urllib.parse", "urljoin");
    static Lazy requote("requests.utils", "requote_uri");
    nb::object here = response.attr("url");
    nb::object location = sender.attr("get_redirect_target")(response);
    if (location.is_none()) return location;
    if (truthy(location.attr("startswith")("//")))
        location = py::fcat({urlparse(here).attr("scheme"), nb::str(":"), location});
    if (!truthy(urlparse(location).attr("netloc"))) location = urljoin(here, requote(location));
    return location;
}

[[noreturn]] inline void refuse_redirect(nb::handle response, nb::handle here, nb::handle there) {
    nb::object from = here.is_none() ? nb::object(nb::str("the host")) : nb::object(origin_text(here));
    nb::object text =
        there.is_none()
            ? py::fcat({nb::str("Refused a redirect from "), from,
                        nb::str(" to an address that cannot be read; nothing was sent there.")})
            : py::fcat({nb::str("Refused a redirect from "), from, nb::str(" to another origin, "), origin_text(there),
                        nb::str("; nothing was sent there.")});
    call_quietly(response, "close");
    nb::object error = import_attr("requests.exceptions", "ConnectionError")(text, nb::arg("response") = response);
    raise_obj(nb::handle((PyObject *)Py_TYPE(error.ptr())), error);
}

// kwargs' headers without those named (any letter case); a new dict.
inline void drop_headers(nb::dict &kwargs, std::initializer_list<const char *> names) {
    if (!kwargs.contains("headers")) return;
    nb::object headers = kwargs["headers"];
    if (headers.is_none()) return;
    nb::dict kept;
    for (nb::handle k : headers) {
        bool drop = false;
        if (PyUnicode_Check(k.ptr()))
            for (const char *n : names) drop = drop || lower(utf8(k)) == n;
        if (!drop) kept[k] = headers[k];
    }
    kwargs["headers"] = kept;
}

inline bool carries_body(nb::dict &kwargs) {
    for (const char *field : {"data", "json", "files"})
        if (kwargs.contains(field) && truthy(nb::object(kwargs[field]))) return true;
    return false;
}

// An error of the class of `error` (a request's) with its text masked
// (masked), standing alone, when its text quotes one of the request's
// credentials (a proxy's reason phrase echoing the request, say); else None.
// Raised in place of the original, which is left out of the chain.
inline nb::object masked_error(nb::handle error, nb::handle secrets) {
    nb::object text = try_except([&]() -> nb::object { return nb::str(error); },
                                 [](nb::python_error &) -> nb::object { return nb::none(); });
    if (text.is_none()) return text;
    nb::object shown = masked_secrets(text, secrets);
    if (py::eq(shown, text)) return nb::none();
    nb::object cls = nb::borrow((PyObject *)Py_TYPE(error.ptr()));
    nb::object made = try_except([&]() -> nb::object { return cls(shown); },
                                 [](nb::python_error &) -> nb::object { return nb::none(); });
    if (made.is_none()) made = nb::borrow(PyExc_ConnectionError)(shown);
    made.attr("__suppress_context__") = true;
    return made;
}

// Raises the error `e` of a request again, or its masked_error.
[[noreturn]] inline void raise_masked(nb::python_error &e, nb::handle secrets) {
    nb::object made = masked_error(e.value(), secrets);
    if (made.is_none()) throw e;
    raise_obj(nb::handle((PyObject *)Py_TYPE(made.ptr())), made);
}

}  // namespace detail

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
inline nb::object bounded_request(const ReplyCall &c, CallDeadline &deadline, nb::handle client, const char *method,
                                  nb::handle url, nb::dict given) {
    nb::dict kwargs = new_dict(given);
    detail::offer_decoded_encodings(kwargs);
    if (c.address) refuse_two_readings(url, c.address);
    else refuse_two_readings(url, utf8(py::fcat({nb::str(c.call), nb::str("'s address")})).c_str());
    // The proxies of the call: a Session's own, then the call's (the
    // environment's are read with them).
    nb::dict proxies;
    if (py::is_instance(client, import_attr("requests", "Session"))) {
        nb::object own = client.attr("proxies");
        if (PyDict_Check(own.ptr())) proxies.attr("update")(own);
    }
    if (kwargs.contains("proxies")) {
        nb::object call_proxies = kwargs["proxies"];
        if (PyDict_Check(call_proxies.ptr())) proxies.attr("update")(call_proxies);
    }
    std::string proxy_what = utf8(py::fcat({nb::str(c.call), nb::str("'s proxy")}));
    refuse_two_proxy_readings(url, proxies, proxy_what.c_str());
    nb::dict secret_kwargs = new_dict(kwargs);
    secret_kwargs["proxies"] = proxies;
    nb::list secrets = detail::request_secrets(url, secret_kwargs);
    bool follow = true;
    if (kwargs.contains("allow_redirects")) {
        follow = truthy(nb::object(kwargs["allow_redirects"]));
    }
    kwargs["allow_redirects"] = false;
    kwargs["stream"] = true;
    nb::dict hooks;
    nb::list chain;
    if (kwargs.contains("hooks")) {
        nb::object hooks_given = kwargs["hooks"];
        if (!hooks_given.is_none())
            for (auto [k, v] : nb::cast<nb::dict>(hooks_given)) hooks[k] = v;
        if (hooks.contains("response")) {
            nb::object before = hooks["response"];
            if (PyCallable_Check(before.ptr())) chain.append(before);
            else for (nb::handle h : before) chain.append(h);
        }
    }
    nb::object secrets_kept = secrets;
    chain.append(nb::cpp_function([c, secrets_kept](nb::handle response, nb::args, nb::kwargs) {
        NativeCall inside;  // entered through the nanobind runtime, not a native function
        detail::read_reply_body(c, secrets_kept, response);
    }));
    hooks["response"] = chain;
    kwargs["hooks"] = hooks;

    // The sender: a session of the gateway's adapter for the requests
    // module, the caller's Session mounted with it; any other client (a
    // test's stand-in) as given.
    nb::object requests_module = import("requests");
    nb::object sender = nb::borrow(client);
    nb::object own_session;
    if (client.ptr() == requests_module.ptr()) {
        own_session = requests_module.attr("Session")();
        sender = own_session;
    }
    AtExit closer(own_session.is_valid() ? own_session : nb::object(nb::none()), "close");
    if (py::is_instance(sender, requests_module.attr("Session"))) mount_gateway(sender);

    deadline.begin();
    std::string verb = method;
    nb::object here_url = nb::borrow(url);
    nb::object response;
    for (int hop = 0;; ++hop) {
        // No hop begins once the call's time is up; a later one's proxy is
        // read as the first's.
        if (hop > 0) {
            if (deadline.expired()) {
                call_quietly(response, "close");
                raise_reply_timeout(c.call, deadline.seconds());
            }
            refuse_two_proxy_readings(here_url, proxies, proxy_what.c_str());
        }
        try {
            response = deadline.watch([&]() { return sender.attr(verb.c_str())(here_url, **kwargs); });
        } catch (nb::python_error &e) {
            if (deadline.expired()) raise_reply_timeout(c.call, deadline.seconds());
            detail::raise_masked(e, secrets);
        }
        if (deadline.fired()) break;
        if (!follow || !detail::is_redirect(response)) break;
        if (hop >= MAX_REDIRECT_HOPS) {
            call_quietly(response, "close");
            raise_obj(import_attr("requests.exceptions", "TooManyRedirects"),
                      py::fcat({nb::str(c.call), nb::str(": more than "), nb::int_(MAX_REDIRECT_HOPS),
                                nb::str(" redirects; the last was not followed")}));
        }
        nb::object target = detail::redirect_target(sender, response);
        if (target.is_none()) break;
        nb::object here = origin_of(response.attr("url"));
        nb::object there = origin_of(target);
        if (there.is_none()) detail::refuse_redirect(response, here, there);
        bool cross = here.is_none() || !py::eq(here, there);
        long status = nb::cast<long>(response.attr("status_code"));
        bool keeps_body = status == 307 || status == 308;
        if (cross && (c.redirects == Redirects::SameOrigin || (keeps_body && detail::carries_body(kwargs))))
            detail::refuse_redirect(response, here, there);
        std::string v = lower(verb);
        if ((status == 303 && v != "head") || (status == 302 && v != "head") || (status == 301 && v == "post")) {
            verb = "get";
            for (const char *field : {"data", "json", "files"})
                if (kwargs.contains(field)) kwargs[field] = nb::none();
            detail::drop_headers(kwargs, {"content-type", "content-length"});
        }
        if (cross) {
            detail::drop_headers(kwargs, {"authorization", "cookie", "proxy-authorization"});
            for (const char *field : {"auth", "cookies"})
                if (kwargs.contains(field)) kwargs[field] = nb::none();
        }
        call_quietly(response, "close");
        here_url = target;
    }
    // A streamed reader arms the deadline again for each wait of its own.
    deadline.disarm();
    if (deadline.fired()) {
        call_quietly(response, "close");
        raise_reply_timeout(c.call, deadline.seconds());
    }
    return response;
}

// The same with a deadline of its own.
inline nb::object bounded_request(const ReplyCall &c, nb::handle client, const char *method, nb::handle url,
                                  nb::dict kwargs) {
    nb::object timeout = kwargs.contains("timeout") ? nb::object(kwargs["timeout"]) : nb::object(nb::none());
    CallDeadline deadline(timeout);
    return bounded_request(c, deadline, client, method, url, kwargs);
}

// The gateway for the uncompiled modules: the module function
// `gateway_request(call, method, url, **kwargs)`, bounded_request of the
// requests package with the call named `call`, its reply returned (its body
// read).
inline void add_gateway_function(Module &mod) {
    mod.def("gateway_request", "(call: str, method: str, url, **kwargs)",
            [](std::string call, std::string method, nb::handle url, nb::dict kwargs) {
                ReplyCall c{call.c_str()};
                return bounded_request(c, import("requests"), method.c_str(), url, kwargs);
            },
            "requests.<method>(url, **kwargs) through the package's gateway: the address read as it is sent, "
            "redirects followed by the gateway, every body within its limit, one deadline over the call.");
}

// The error of a stream whose wait for its next event passed the deadline:
// the ConnectionError a timed-out read of a streamed body gives in the
// requests package, naming the call.
[[noreturn]] inline void raise_stream_timeout(const char *call, double seconds) {
    nb::object error = import_attr("requests.exceptions", "ConnectionError");
    raise_obj(error, py::fcat({nb::str(call), nb::str(": no event of the streamed reply within "), nb::float_(seconds),
                               nb::str(" s; the read timed out")}));
}

// One read of a streamed reply's raw body (at most `n` bytes, the bytes one
// socket read gives): within the deadline, which the caller arms when it
// begins waiting for an event and disarms when it has one.
inline nb::object read_stream_piece(const char *call, CallDeadline &deadline, nb::handle raw, Py_ssize_t n) {
    nb::object data;
    try {
        data = raw.attr("read1")(n);
    } catch (nb::python_error &) {
        if (deadline.fired()) raise_stream_timeout(call, deadline.seconds());
        throw;
    }
    if (deadline.fired()) raise_stream_timeout(call, deadline.seconds());
    return data;
}

}  // namespace kvr

// The asynchronous HTTP client's gateway, in its own header.
#include "async_replies.hpp"
