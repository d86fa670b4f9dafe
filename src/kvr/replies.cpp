// The gateway's out-of-line code (see replies.hpp).
#include "kvr/replies.hpp"

#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace kvr {

namespace detail {

// Calls getproxies() again only when the process environment has changed since the last reading.
// The dict handed back is the kept one itself, shared by later calls, so callers read it and must
// not change it.
nb::object environment_proxies() {
    static Lazy getproxies("urllib.request", "getproxies");
    static std::vector<const char *> seen;  // the list the kept reading was made from
    // The kept reading, in a list of one (None before the first).
    static Lazy kept([]() -> nb::object { return nb::list(nb::make_tuple(nb::none())); });
    PyObject *cell = kept.get().ptr();
    size_t n = 0;
    bool same = PyList_GET_ITEM(cell, 0) != Py_None;
    // Entries are compared by address, not by text. The loop runs to the end even after a
    // mismatch, because n must be the full count for the assign below.
    for (char **e = environ; e && *e; ++e, ++n)
        if (same && (n >= seen.size() || seen[n] != *e)) same = false;
    // The count catches a list that only became shorter: with 40 entries seen and 39 now, all 39
    // can match while one is gone.
    if (same && n == seen.size()) return nb::borrow(PyList_GET_ITEM(cell, 0));
    // This call may raise. It comes before `seen` is replaced, so a failure leaves the old list
    // and the old reading still paired.
    nb::object fresh = getproxies();
    seen.assign(environ, environ + n);
    // PyList_SetItem takes over the reference it is given, so one is added for the list and
    // `fresh` keeps its own to return.
    checked(PyList_SetItem(cell, 0, fresh.inc_ref().ptr()));  // the earlier reading let go
    return fresh;
}

}  // namespace detail

// Lists the given proxies first and then those of the environment, without duplicates. A `url` of
// None asks for every proxy of the environment; otherwise only those its scheme can use are
// listed. All text values of `given` are listed, whatever the scheme.
nb::list proxy_addresses(nb::handle url, nb::handle given) {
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
    // An address urlsplit cannot read leaves the scheme None, so only the environment's "all"
    // entry can still match below.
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

// Parses the charset out of the content-type header with the email package and keeps the answer
// for each header text, so a repeated content type costs one dict lookup. None means that no
// charset is declared or that the header could not be parsed.
nb::object declared_charset(nb::handle response) {
    static Lazy message_class("email.message", "Message");
    static Lazy kept([]() -> nb::object { return nb::dict(); });
    nb::object ctype = response.attr("headers").attr("get")("content-type");
    if (ctype.is_none()) return nb::none();
    // Only an exact str serves as a key: a subclass may bring its own hash and equality, and would
    // then run its own code in the lookup.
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
    // "No charset" is an answer too and is kept as None, so a header without one is not parsed
    // again.
    if (keep && (charset.is_none() || PyUnicode_CheckExact(charset.ptr()))) {
        // The header text comes from the peer, so the number of distinct texts has no bound of its
        // own. At 64 entries the whole dict is emptied; no order of use is tracked.
        if (PyDict_GET_SIZE(kept.get().ptr()) >= 64) PyDict_Clear(kept.get().ptr());
        checked(PyDict_SetItem(kept.get().ptr(), ctype.ptr(), charset.ptr()));
    }
    return charset;
}

// Gives a charset that can be decoded with: the declared one if the interpreter accepts it, else
// "utf-8". Callers can pass the result to decode() without handling an unknown name.
nb::object reply_charset(nb::handle response) {
    nb::object charset = declared_charset(response);
    if (charset.is_none()) return nb::str("utf-8");
    bool usable = try_except(
        [&]() {
            // A trial decode shows whether the name is a usable codec. "replace" turns bytes the
            // charset cannot read into marks, so bad bytes alone do not reject a valid charset; an
            // unknown name raises and counts as unusable.
            nb::object text = nb::bytes("a\xff\x80", 3).attr("decode")(charset, "replace");
            return PyUnicode_Check(text.ptr()) != 0;
        },
        [](nb::python_error &) { return false; });
    return usable ? charset : nb::object(nb::str("utf-8"));
}

// Reads the body of an error or redirect reply up to ERROR_REPLY_LIMIT. A longer body is not an
// error here: its beginning is returned as text, so the peer's message is still shown.
nb::object failed_reply_text(nb::handle response, const char *call, std::function<void()> check) {
    AtExit closer(response, "close");
    BodyPieces body(ERROR_REPLY_LIMIT);
    DecodeBounds bounds;
    bounds.limit = ERROR_REPLY_LIMIT;
    bounds.check = std::move(check);
    bool over = read_reply_pieces(response, call, bounds, 16 * 1024, [&](nb::handle piece) { return body.add(piece); });
    // Here the reading stopped although every piece handed to `body` had fitted. `body` therefore
    // knows of no cut, and the mark is added here.
    if (over && !body.over()) return cut_marked(reply_body_text(response, body.bytes()));
    return body.text(response);
}

[[noreturn]] void raise_reply_too_long(nb::handle error_class, const char *call, Py_ssize_t limit) {
    raise_obj(error_class, py::fcat({nb::str(call), nb::str(": the reply's body is longer than "), nb::int_(limit),
                                     nb::str(" bytes; the rest was not read")}));
}

// The returned function keeps the pointer `call`, not a copy of its text, so the text must live as
// long as the function does.
std::function<void()> decoding_deadline_check(const char *call) {
    return [call]() {
        // The time left first: the watchdog marks a deadline fired before it
        // unarms it, so one that fires between the two reads is still seen.
        if (detail::watched_time_left() <= DEADLINE_SLACK_SEC || detail::watched_fired())
            raise_obj(import_attr("requests.exceptions", "ReadTimeout"),
                      py::fcat({nb::str(call), nb::str(" timed out while its reply's body was decoded")}));
    };
}

// Keeps bytes up to the limit and returns false to stop the reader. With a limit of 10 and 8 bytes
// held, a piece of 5 adds its first 2, sets over_ and returns false. A piece that exactly fills
// the limit returns true; only a further non-empty piece marks the body as over.
bool BodyPieces::add(nb::handle piece) {
    if (!PyBytes_Check(piece.ptr())) raise(PyExc_TypeError, "the reply body gave no bytes");
    Py_ssize_t n = PyBytes_GET_SIZE(piece.ptr());
    if (n == 0) return true;
    Py_ssize_t room = limit_ - have_;
    // Comparing with the room left, rather than adding n to have_, keeps the test free of overflow
    // for a huge piece.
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

namespace detail {

// Matches a part anywhere in the name, whatever its case: "X-Api-Key" and "Set-Cookie" match, and
// so does "monkey" through "key". A name that is not text does not match.
bool secret_name(nb::handle name) {
    if (!PyUnicode_Check(name.ptr())) return false;
    std::string n = lower(utf8(name));
    for (const char *part : {"pass", "token", "secret", "key", "refresh", "credential", "auth", "cookie"})
        if (n.find(part) != std::string::npos) return true;
    return false;
}

namespace {

// The parts of a signed Authorization ("AWS4-HMAC-SHA256 Credential=<key
// id>/<date>/..., SignedHeaders=..., Signature=<signature>") a reply may
// quote on their own: the key id and the signature.
void add_signature_parts(nb::list &out, nb::handle credential) {
    for (const char *field : {"Credential=", "Signature="}) {
        Py_ssize_t at = nb::cast<Py_ssize_t>(credential.attr("find")(field));
        if (at < 0) continue;
        nb::object rest = py::slice(credential, at + (Py_ssize_t)std::strlen(field), PY_SSIZE_T_MAX);
        // "Credential=ID/day/region, SignedHeaders=host" is cut at the first "/" to leave "ID".
        // "Signature=ab12, x" has no "/" and is cut at the comma to leave "ab12".
        nb::object part = rest.attr("split")("/", 1)[0].attr("split")(",", 1)[0].attr("strip")();
        add_secret(out, part);
    }
}

}  // namespace

// Records one secret in each spelling a reply might quote it in. Bytes are decoded and a header's
// scheme is taken off by calling itself again on what remains; each such call works on a simpler
// value, so the recursion ends.
void add_secret(nb::list &out, nb::handle value, bool header) {
    // A header's value as the HTTP client sends it: bytes as latin-1 text.
    if (PyBytes_Check(value.ptr())) {
        nb::object text = try_except([&]() -> nb::object { return value.attr("decode")("latin-1"); },
                                     [](nb::python_error &) -> nb::object { return nb::none(); });
        if (!text.is_none()) add_secret(out, text, header);
        return;
    }
    // Very short texts are left out because masking them would blot out unrelated parts of a
    // message.
    if (!PyUnicode_Check(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) < MIN_SECRET_LENGTH) return;
    if (header) {
        // "Bearer <token>", "Basic <...>": the credential is what follows the scheme.
        nb::object parts = value.attr("split")(nb::none(), 1);
        // "Bearer abc" splits in two and only "abc" is recorded, this time without the header
        // flag, so it is not split again. A value with no scheme gives one part and is recorded
        // whole below.
        if (py::length(parts) == 2) {
            add_signature_parts(out, parts[1]);
            return add_secret(out, parts[1]);
        }
    }
    static Lazy quote_plus("urllib.parse", "quote_plus");
    static Lazy quote("urllib.parse", "quote");
    // The spellings are plain, form-encoded, percent-encoded and JSON without its quotes: "a b/c"
    // also gives "a+b%2Fc" and "a%20b%2Fc". A secret of letters and digits is the same in all of
    // them and is added once.
    nb::object forms[] = {nb::borrow(value), quote_plus(value), quote(value, nb::arg("safe") = ""),
                          py::slice(json_dumps(value), 1, -1)};
    for (nb::handle f : forms)
        if (!py::contains(out, f)) out.append(f);
}

void add_secret_fields(nb::list &out, nb::handle fields) {
    if (!PyDict_Check(fields.ptr())) return;
    for (auto [k, v] : nb::borrow<nb::dict>(fields))
        if (secret_name(k)) add_secret(out, v);
}

// Records what an address carries before its "@": the parts address_secrets() finds, the decoded
// password and the Basic credential built from both. An address that cannot be parsed may raise,
// so the callers here wrap it in try_except.
void add_address_secrets(nb::list &out, nb::handle url) {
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
    // get_auth_from_url undoes percent escapes, so "pass%40word" is also recorded as "pass@word".
    // It gives two empty texts when the address has no user information.
    nb::object user_password = auth_from_url(url);
    nb::object user = user_password[0], password = user_password[1];
    add_secret(out, password);
    // A user without a password, or the reverse, still makes a Basic credential. The header flag
    // drops the word "Basic" and records the encoded text after it.
    if (py::truthy(user) || py::truthy(password))
        add_secret(out, make_headers(nb::arg("basic_auth") = py::fcat({user, nb::str(":"), password}))["authorization"],
                   true);
}

void add_proxy_secrets(nb::list &out, nb::handle given) {
    // Collecting secrets must not fail the request itself, so an error ends the collection
    // quietly. What was added to `out` before it stays.
    try_except(
        [&]() {
            for (nb::handle proxy : proxy_addresses(nb::none(), given)) add_address_secrets(out, proxy);
        },
        [](nb::python_error &) {});
}

// Gathers the secrets a call is given in its headers, auth, body fields, cookies, address and
// proxies, before anything is sent. The result is used to mask both error texts and the bodies of
// failed replies.
nb::list request_secrets(nb::handle url, nb::handle kwargs) {
    nb::list out;
    // The first error ends this block but keeps what `out` already holds. The proxies are read
    // after it, on their own, so an unreadable header does not lose their secrets.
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
                // Only a (user, password) pair is read, and only its password is recorded. Any
                // other auth object adds nothing here; sent_secrets() picks up the header it
                // produced.
                if (PyTuple_Check(auth.ptr()) && py::length(auth) == 2) add_secret(out, auth[1]);
            }
            for (const char *field : {"data", "json", "cookies"})
                if (kw.contains(field)) {
                    nb::object v = kw[field];
                    // Every cookie's value counts, whatever the cookie is called, while fields of
                    // data and json count only under a telling name.
                    if (py::eq(nb::str(field), nb::str("cookies")) && PyDict_Check(v.ptr()))
                        for (auto [k, c] : nb::borrow<nb::dict>(v)) add_secret(out, c);
                    else add_secret_fields(out, v);
                }
            add_address_secrets(out, url);
        },
        [](nb::python_error &) {});
    PyObject *given = PyDict_Check(kwargs.ptr()) ? PyDict_GetItemString(kwargs.ptr(), "proxies") : nullptr;
    add_proxy_secrets(out, given ? nb::handle(given) : nb::handle(Py_None));
    // A secret that contains another has to come first: with "abcdef" masked before "abcdefgh",
    // the tail "gh" would be left showing.
    longest_first(out);
    return out;
}

// Adds to the call's secrets those in the headers of the request as it went out, which include
// what a session or an auth object put there.
nb::list sent_secrets(nb::handle secrets, nb::handle response) {
    // A copy, so the list shared by the whole call does not grow with each reply.
    nb::list out = new_list(secrets);
    try_except(
        [&]() {
            nb::object headers = response.attr("request").attr("headers");
            for (nb::handle k : headers) {
                if (!secret_name(k)) continue;
                nb::object v = headers[k];
                // A Cookie header holds several pairs, so it is taken apart: "a=1; sid=x=y" offers
                // "1" and "x=y". partition() cuts at the first "=" only, which keeps a value with
                // its own "=" whole.
                if (lower(utf8(k)) != "cookie") add_secret(out, v, true);
                else if (PyUnicode_Check(v.ptr()))
                    for (nb::handle pair : v.attr("split")(";")) add_secret(out, pair.attr("partition")("=")[2]);
            }
        },
        [](nb::python_error &) {});
    longest_first(out);
    return out;
}

// Replaces any accept-encoding the caller gave, in whatever case it was written, with the
// encodings the gateway can undo. The headers are built as a new dict: `kwargs` changes, the
// caller's headers do not.
void offer_decoded_encodings(nb::dict &kwargs) {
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

void refuse_undecoded_encoding(const ReplyCall &c, nb::handle response) {
    nb::object encoding = response.attr("headers").attr("get")("content-encoding");
    if (ContentDecoder::undoes(encoding)) return;
    AtExit closer(response, "close");
    // The decoder is built only for the error its constructor raises for an encoding it cannot
    // undo. `closer` stands before it so that the reply is closed as that error leaves.
    ContentDecoder refusal(encoding, import_attr("requests.exceptions", "ContentDecodingError"),
                           import_attr("requests.exceptions", "ConnectionError"), c.call);
}

// The response hook of bounded_request(), run for each hop's reply. An informational status
// raises, a failed or redirect reply gets a cut and masked body, and a successful one is read
// within c.limit, or left unread when the call is streamed.
void read_reply_body(const ReplyCall &c, RequestSecrets &secrets, nb::handle response) {
    nb::object status = response.attr("status_code");
    if (checked(PyObject_RichCompareBool(status.ptr(), nb::int_(200).ptr(), Py_LT)) == 1) {
        // An informational reply left as the answer (101, the others are
        // skipped): no reply to read, never an empty answer.
        call_quietly(response, "close");
        raise_obj(import_attr("requests.exceptions", "ConnectionError"),
                  py::fcat({nb::str(c.call), nb::str(": the peer answered with the informational status "),
                            py::to_str(status), nb::str(" and no reply")}));
    }
    // The gateway gives its own time-out error for whatever a call raises
    // once its time is up.
    std::function<void()> check = decoding_deadline_check(c.call);
    bool failed = checked(PyObject_RichCompareBool(status.ptr(), nb::int_(400).ptr(), Py_GE)) == 1;
    if (failed || truthy(response.attr("is_redirect"))) {
        // The text is masked before it is stored on the reply, so whoever reads `text`, `content`
        // or `json` later sees only the masked form.
        nb::object text =
            masked_secrets(failed_reply_text(response, c.call, check), sent_secrets(secrets.get(), response));
        // The reply keeps its body in `_content` once read; finding it there,
        // the client reads no further, and `text` and `json` use it.
        response.attr("_content") = text.attr("encode")("utf-8");
        response.attr("_content_consumed") = true;
        // Must agree with the bytes stored above; with the peer's own charset left in place,
        // `text` would decode them wrongly.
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
    // Placed after the streamed return, because a streamed reply has to stay open for its reader.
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
    // Set only once the whole body is known to fit, so a reply that was too long never carries a
    // part of its body as if it were complete.
    response.attr("_content") = body.bytes();
    response.attr("_content_consumed") = true;
}

bool blank_location(nb::handle location) {
    return location.is_none() || !truthy(py::to_str(location).attr("strip")());
}

bool is_redirect(nb::handle response) {
    nb::object flag = try_except([&]() -> nb::object { return response.attr("is_redirect"); },
                                 [](nb::python_error &) -> nb::object { return nb::object(); });
    return flag.is_valid() && PyBool_Check(flag.ptr()) && truthy(flag) &&
           !blank_location(response.attr("headers").attr("get")("location"));
}

nb::object redirect_target(nb::handle sender, nb::handle response) {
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

// `here` and `there` are origins as origin_of() gives them, where None means the address could not
// be read as one. The message shows origins only, so the path and query of the target are not
// repeated in it.
[[noreturn]] void refuse_redirect(nb::handle response, nb::handle here, nb::handle there) {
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

// `names` must be in lower case, since each header name is lowered before it is compared. The kept
// headers go into a new dict, which leaves the one `kwargs` held before unchanged.
void drop_headers(nb::dict &kwargs, std::initializer_list<const char *> names) {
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

// Returns a masked copy of the error, or None when its text holds no secret or cannot be read.
// None tells raise_masked() to let the original go on.
nb::object masked_error(nb::handle error, nb::handle secrets) {
    nb::object text = try_except([&]() -> nb::object { return nb::str(error); },
                                 [](nb::python_error &) -> nb::object { return nb::none(); });
    if (text.is_none()) return text;
    nb::object shown = masked_secrets(text, secrets);
    if (py::eq(shown, text)) return nb::none();
    nb::object cls = nb::borrow((PyObject *)Py_TYPE(error.ptr()));
    // Some error classes need more than a message to be built; for those the masked text is
    // carried by a plain ConnectionError.
    nb::object made = try_except([&]() -> nb::object { return cls(shown); },
                                 [](nb::python_error &) -> nb::object { return nb::none(); });
    if (made.is_none()) made = nb::borrow(PyExc_ConnectionError)(shown);
    // Without this, a traceback would also print the error being handled, with its unmasked text.
    made.attr("__suppress_context__") = true;
    return made;
}

void refuse_unreadable_proxy(nb::handle proxy, const char *what) {
    if (!PyUnicode_Check(proxy.ptr())) return;
    // A text found read as one origin before was read by the client.
    if (PyUnicode_CheckExact(proxy.ptr()) && checked(PyDict_Contains(one_reading_texts().ptr(), proxy.ptr())) == 1)
        return;
    if (!sent_origin(proxy).is_none()) return;
    static Lazy parse_url("urllib3.util", "parse_url");
    // Only urllib3's own parse error becomes InvalidURL. The bare `throw` passes any other error
    // on, which works only because the handler runs while that error is still being caught.
    try_except([&]() { parse_url(proxy); },
               [&](nb::python_error &e) {
                   if (!e.matches(import_attr("urllib3.exceptions", "LocationParseError"))) throw;
                   raise_from(e, import_attr("requests.exceptions", "InvalidURL"),
                              py::fcat({nb::str(what), nb::str(" "), masked_address(proxy),
                                        nb::str(" cannot be read as an address: "),
                                        masked_address_in(py::to_str(e.value()), proxy),
                                        nb::str("; nothing was sent.")}));
               });
}

// Returns normally when the error has nothing to do with a tunnel, so callers follow it with
// raise_masked(). When a proxy refused the tunnel, it raises a ProxyError that names the proxy.
void raise_tunnel_refusal(nb::python_error &e, const char *call) {
    // The chain: the error's cause and context, an error among its
    // arguments (urllib3's ProtocolError holds the refusal), its reason.
    nb::list todo;
    todo.append(e.value());
    // The list grows while it is walked, which visits nearer errors first. No record of visited
    // errors is kept, so the cap of 32 is what ends a chain that leads back to itself.
    for (Py_ssize_t i = 0; i < py::length(todo) && i < 32; ++i) {
        nb::object err = todo[i];
        nb::object proxy = attr_or_nothing(err, TUNNEL_REFUSAL_ATTR);
        if (proxy.is_valid())
            raise_from(e, import_attr("requests.exceptions", "ProxyError"),
                       py::fcat({nb::str(call), nb::str("'s proxy "), proxy, nb::str(" did not open the tunnel: "),
                                 py::to_str(err)}));
        for (const char *link : {"__cause__", "__context__", "reason"}) {
            nb::object next = attr_or_nothing(err, link);
            if (next.is_valid() && PyExceptionInstance_Check(next.ptr())) todo.append(next);
        }
        nb::object args = attr_or_nothing(err, "args");
        if (args.is_valid() && PyTuple_Check(args.ptr()))
            for (nb::handle a : args)
                if (PyExceptionInstance_Check(a.ptr())) todo.append(a);
    }
}

[[noreturn]] void raise_masked(nb::python_error &e, nb::handle secrets) {
    nb::object made = masked_error(e.value(), secrets);
    if (made.is_none()) throw e;
    raise_obj(nb::handle((PyObject *)Py_TYPE(made.ptr())), made);
}

}  // namespace detail

// Checks the addresses and collects the secrets first, then sends one request per hop under a
// single deadline. Bodies are read inside the client's call by the hook added here, so that
// `deadline` covers them as well.
nb::object bounded_request(const ReplyCall &c, CallDeadline &deadline, nb::handle client, const char *method,
                           nb::handle url, nb::dict given) {
    // The settings below are written into this copy, so the caller's dict stays as it was.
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
    // Updated last, so the call's own entry wins: a Session with http and https proxies and a call
    // with only https use the call's https and the Session's http.
    if (kwargs.contains("proxies")) {
        nb::object call_proxies = kwargs["proxies"];
        if (PyDict_Check(call_proxies.ptr())) proxies.attr("update")(call_proxies);
    }
    std::string proxy_what = utf8(py::fcat({nb::str(c.call), nb::str("'s proxy")}));
    refuse_two_proxy_readings(url, proxies, proxy_what.c_str());
    // The merged proxies go into a separate dict, used only to find secrets. The request is sent
    // with the call's own `kwargs`, since a Session adds its proxies itself.
    nb::dict secret_kwargs = new_dict(kwargs);
    secret_kwargs["proxies"] = proxies;
    // Shared with the hook below: the reply's request object keeps its hooks and may outlive this
    // call.
    auto secrets = std::make_shared<detail::RequestSecrets>(url, secret_kwargs);
    bool follow = true;
    if (kwargs.contains("allow_redirects")) {
        follow = truthy(nb::object(kwargs["allow_redirects"]));
    }
    // The client must not follow redirects itself: the loop below checks each target before
    // anything is sent to it. The caller's wish is kept in `follow`.
    kwargs["allow_redirects"] = false;
    // Leaves the body unread by the client, so that read_reply_body() can read it within its limit
    // or leave it to a streamed reader.
    kwargs["stream"] = true;
    nb::dict hooks;
    nb::list chain;
    if (kwargs.contains("hooks")) {
        nb::object hooks_given = kwargs["hooks"];
        if (!hooks_given.is_none())
            for (auto [k, v] : nb::cast<nb::dict>(hooks_given)) hooks[k] = v;
        if (hooks.contains("response")) {
            // requests accepts one callable or a list of them; both end up in `chain`. The
            // gateway's own hook is appended last, so the caller's hooks run before it.
            nb::object before = hooks["response"];
            if (PyCallable_Check(before.ptr())) chain.append(before);
            else for (nb::handle h : before) chain.append(h);
        }
    }
    chain.append(nb::cpp_function([c, secrets](nb::handle response, nb::args, nb::kwargs) {
        NativeCall inside;  // entered through the nanobind runtime, not a native function
        detail::read_reply_body(c, *secrets, response);
    }));
    hooks["response"] = chain;
    kwargs["hooks"] = hooks;

    // The sender: a session of the gateway's adapter for the requests
    // module, the caller's Session mounted with it; any other client (a
    // test's stand-in) as given.
    nb::object requests_module = import("requests");
    nb::object sender = nb::borrow(client);
    nb::object own_session;
    // The requests module itself has nowhere to mount an adapter, so it is replaced by a Session
    // made for this call.
    if (client.ptr() == requests_module.ptr()) {
        own_session = requests_module.attr("Session")();
        sender = own_session;
    }
    std::optional<AtExit> closer;  // the session made here is closed on every path
    if (own_session.is_valid()) closer.emplace(own_session, "close");
    if (py::is_instance(sender, requests_module.attr("Session"))) mount_gateway(sender);

    // Started once, outside the loop: all hops share the same time, and a chain of slow redirects
    // cannot extend it.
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
                raise_reply_timeout(c.call, deadline.seconds(), deadline.why());
            }
            refuse_two_proxy_readings(here_url, proxies, proxy_what.c_str());
        }
        try {
            response = deadline.watch([&]() { return sender.attr(verb.c_str())(here_url, **kwargs); });
        } catch (nb::python_error &e) {
            // The order matters. Once time is up, any error may just be the result of the
            // connection being closed, so the time-out is reported first. A tunnel refusal comes
            // next, and raise_masked() never returns, so `response` is set whenever the code below
            // runs.
            if (deadline.expired()) raise_reply_timeout(c.call, deadline.seconds(), deadline.why());
            detail::raise_tunnel_refusal(e, c.call);
            detail::raise_masked(e, secrets->get());
        }
        if (deadline.fired()) break;
        if (!follow || !detail::is_redirect(response)) break;
        // `hop` counts the redirects already followed: with a limit of 5, hops 0 to 5 send six
        // requests and a sixth redirect raises.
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
        // An origin that cannot be read is treated as a different one, so the stricter rules
        // apply.
        bool cross = here.is_none() || !py::eq(here, there);
        long status = nb::cast<long>(response.attr("status_code"));
        bool keeps_body = status == 307 || status == 308;
        // 307 and 308 repeat the request with its body, so such a redirect to another origin is
        // refused even where the call allows other origins.
        if (cross && (c.redirects == Redirects::SameOrigin || (keeps_body && detail::carries_body(kwargs))))
            detail::refuse_redirect(response, here, there);
        std::string v = lower(verb);
        // A POST answered with 301, 302 or 303 goes on as a GET without its body. A DELETE stays a
        // DELETE after 301 but becomes a GET after 302, and a HEAD is left alone.
        if ((status == 303 && v != "head") || (status == 302 && v != "head") || (status == 301 && v == "post")) {
            verb = "get";
            for (const char *field : {"data", "json", "files"})
                if (kwargs.contains(field)) kwargs[field] = nb::none();
            // These two describe the body that was just taken out; sent with the GET they would
            // announce content that does not follow.
            detail::drop_headers(kwargs, {"content-type", "content-length"});
        }
        // Credentials were given for the first origin. They are taken out of `kwargs` itself, so
        // they stay out for all later hops, even one that leads back.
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
    // Asked after disarm(), so a deadline that fired just before it is still seen and the reply it
    // cut short is not returned as complete.
    if (deadline.fired()) {
        call_quietly(response, "close");
        raise_reply_timeout(c.call, deadline.seconds(), deadline.why());
    }
    return response;
}

namespace {

// The proxy of `proxies` (by scheme, "all" the fallback) a request to `url`
// goes through; None for none.
nb::object proxy_for(nb::dict &proxies, nb::handle url) {
    if (PyUnicode_Check(url.ptr())) {
        nb::object scheme = url.attr("partition")("://")[0].attr("lower")();
        if (PyObject *p = PyDict_GetItemWithError(proxies.ptr(), scheme.ptr()); p && p != Py_None)
            return nb::borrow(p);
        if (PyErr_Occurred()) throw nb::python_error();
    }
    PyObject *all = PyDict_GetItemString(proxies.ptr(), "all");
    return all ? nb::borrow(all) : nb::none();
}

// The urllib3 Timeout of a requests-style time-out ((connect, read), or
// seconds for both).
nb::object pool_timeout(nb::handle timeout) {
    static Lazy timeout_class("urllib3.util", "Timeout");
    // (3, 10) waits 3 seconds to connect and 10 for each read; a single number, or None for no
    // limit, applies to both.
    if (PyTuple_Check(timeout.ptr()) && PyTuple_GET_SIZE(timeout.ptr()) == 2)
        return timeout_class(nb::arg("connect") = nb::handle(PyTuple_GET_ITEM(timeout.ptr(), 0)),
                             nb::arg("read") = nb::handle(PyTuple_GET_ITEM(timeout.ptr(), 1)));
    return timeout_class(nb::arg("connect") = timeout, nb::arg("read") = timeout);
}

}  // namespace

// Sends one request on a urllib3 pool instead of through a requests client. No redirect is
// followed: such a reply is returned like a failed one, with its body cut and masked, and the
// caller decides on it by its status.
SentReply bounded_send(const ReplyCall &c, CallDeadline &deadline, nb::handle pool, nb::handle method, nb::handle url,
                       nb::dict headers, nb::handle body, nb::dict proxies, nb::handle verify, nb::handle timeout,
                       bool chunked) {
    if (c.address) refuse_two_readings(url, c.address);
    else refuse_two_readings(url, utf8(py::fcat({nb::str(c.call), nb::str("'s address")})).c_str());
    std::string proxy_what = utf8(py::fcat({nb::str(c.call), nb::str("'s proxy")}));
    refuse_two_proxy_readings(url, proxies, proxy_what.c_str());
    nb::object proxy = proxy_for(proxies, url);
    // A streamed call sends its headers as given, with its own accept-encoding, since its reader
    // unpacks the body. Other calls offer only what the gateway can undo.
    nb::dict sent = headers;
    if (!c.streamed) {
        nb::dict kwargs;
        kwargs["headers"] = headers;
        detail::offer_decoded_encodings(kwargs);
        sent = nb::borrow<nb::dict>(kwargs["headers"]);
    }
    nb::dict secret_kwargs;
    secret_kwargs["headers"] = sent;
    secret_kwargs["proxies"] = proxies;
    detail::RequestSecrets secrets(url, secret_kwargs);
    nb::object waits = pool_timeout(timeout);
    deadline.begin();
    SentReply reply;
    try {
        deadline.watch([&]() {
            // Stored in `reply` at once, outside the lambda's own variables, so that the time-out
            // path after the watch can still close it.
            reply.raw = open_on_pool(pool, method, url, sent, body, proxy, verify, waits, chunked);
            long status = nb::cast<long>(reply.raw.attr("status"));
            if (status < 200) {
                call_quietly(reply.raw, "close");
                raise_obj(import_attr("requests.exceptions", "ConnectionError"),
                          py::fcat({nb::str(c.call), nb::str(": the peer answered with the informational status "),
                                    nb::int_(status), nb::str(" and no reply")}));
            }
            bool success = status < 300;
            bool redirect = status >= 300 && status < 400 &&
                            !detail::blank_location(reply.raw.attr("headers").attr("get")("location"));
            // The reader takes the open reply from here; a body of None tells it that nothing has
            // been read yet.
            if (c.streamed && success) {
                reply.body = nb::none();
                return;
            }
            std::function<void()> check = decoding_deadline_check(c.call);
            // A 3xx without a location, such as 304, is no redirect: unless the call is streamed,
            // it goes on to the full read below, with the call's own limit.
            if (!success && (c.streamed || redirect || status >= 400)) {
                nb::object text = masked_secrets(failed_reply_text(reply.raw, c.call, check), secrets.get());
                reply.body = text.attr("encode")("utf-8");
                return;
            }
            detail::refuse_undecoded_encoding(c, reply.raw);
            BodyPieces whole(c.limit);
            DecodeBounds bounds;
            bounds.limit = c.limit;
            bounds.check = check;
            // A read that fails closes the reply and passes its error on unchanged; the outer
            // catch then decides whether to report it as a time-out, a tunnel refusal or a masked
            // error.
            bool over = try_except(
                [&]() {
                    return read_reply_pieces(reply.raw, c.call, bounds, REPLY_READ_SIZE,
                                             [&](nb::handle piece) { return whole.add(piece); });
                },
                [&](nb::python_error &) -> bool {
                    call_quietly(reply.raw, "close");
                    throw;
                });
            if (over || whole.over()) {
                call_quietly(reply.raw, "close");
                if (c.too_long_error) raise(c.too_long_error, c.too_long_text);
                raise_reply_too_long(import_attr("requests.exceptions", "RequestException"), c.call, c.limit);
            }
            reply.body = whole.bytes();
        });
    } catch (nb::python_error &e) {
        // Checked before the error is looked at, because closing the connection at the deadline
        // can surface as almost any read error.
        if (deadline.expired()) {
            deadline.disarm();
            raise_reply_timeout(c.call, deadline.seconds(), deadline.why());
        }
        deadline.disarm();
        detail::raise_tunnel_refusal(e, c.call);
        detail::raise_masked(e, secrets.get());
    }
    // A streamed reader arms the deadline again for each wait of its own.
    deadline.disarm();
    if (deadline.fired()) {
        call_quietly(reply.raw, "close");
        raise_reply_timeout(c.call, deadline.seconds(), deadline.why());
    }
    return reply;
}

nb::object bounded_request(const ReplyCall &c, nb::handle client, const char *method, nb::handle url, nb::dict kwargs) {
    // The value only sets up the deadline and stays in `kwargs`, so the client also applies it to
    // its own waits.
    nb::object timeout = kwargs.contains("timeout") ? nb::object(kwargs["timeout"]) : nb::object(nb::none());
    CallDeadline deadline(timeout);
    return bounded_request(c, deadline, client, method, url, kwargs);
}

void add_gateway_function(Module &mod) {
    mod.def("gateway_request", "(call: str, method: str, url, **kwargs)",
            [](std::string call, std::string method, nb::handle url, nb::dict kwargs) {
                // `c` points into the text of `call`, which lives until the lambda returns and so
                // outlasts the request.
                ReplyCall c{call.c_str()};
                return bounded_request(c, import("requests"), method.c_str(), url, kwargs);
            },
            "requests.<method>(url, **kwargs) through the package's gateway: the address read as it is sent, "
            "redirects followed by the gateway, every body within its limit, one deadline over the call.");
}

// A ConnectionError rather than ReadTimeout: it is what requests itself raises when reading a
// streamed body times out.
[[noreturn]] void raise_stream_timeout(const char *call, double seconds) {
    nb::object error = import_attr("requests.exceptions", "ConnectionError");
    raise_obj(error, py::fcat({nb::str(call), nb::str(": no event of the streamed reply within "), nb::float_(seconds),
                               nb::str(" s; the read timed out")}));
}

nb::object read_stream_piece(const char *call, CallDeadline &deadline, nb::handle raw, Py_ssize_t n) {
    nb::object data;
    try {
        // read1 returns what has arrived, up to n bytes, instead of waiting for all n, so an event
        // is handed on as soon as it comes.
        data = raw.attr("read1")(n);
    } catch (nb::python_error &) {
        if (deadline.fired()) raise_stream_timeout(call, deadline.seconds());
        throw;
    }
    // A connection closed by the deadline can also look like a normal end of the body. Without
    // this second check a stream that was cut off would pass for a finished one.
    if (deadline.fired()) raise_stream_timeout(call, deadline.seconds());
    return data;
}

}  // namespace kvr
