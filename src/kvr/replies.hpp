// Replies of HTTP peers (the requests package's Response) read within bounds:
// a failed reply's body is read only up to a limit, and a reply's text is
// decoded by the charset its Content-Type declares, else as UTF-8 with
// replacement, never by guessing the encoding over the whole body (which
// takes the HTTP client many seconds on a large body that is not ASCII, past
// any time-out of the request).
//
// Not included by kvr.hpp: `#include <kvr/replies.hpp>` where replies are read.
#pragma once

#include "util.hpp"

namespace kvr {

// Most bytes read of a failed reply's body.
inline constexpr Py_ssize_t ERROR_REPLY_LIMIT = 64 * 1024;

// The charset the reply's Content-Type declares (lower case), else None.
inline nb::object declared_charset(nb::handle response) {
    static Lazy message_class("email.message", "Message");
    nb::object ctype = response.attr("headers").attr("get")("content-type");
    if (ctype.is_none()) return nb::none();
    return try_except(
        [&]() -> nb::object {
            nb::object message = message_class();
            message.attr("__setitem__")("content-type", ctype);
            return message.attr("get_content_charset")();
        },
        [](nb::python_error &) -> nb::object { return nb::none(); });
}

// Sets the reply's `encoding` to its declared charset, else "utf-8", so that
// its `text` and `json()` decode by it (undecodable bytes replaced) and never
// guess.
inline void settle_text_encoding(nb::handle response) {
    nb::object charset = declared_charset(response);
    response.attr("encoding") = charset.is_none() ? nb::object(nb::str("utf-8")) : charset;
}

// `body` decoded by the reply's declared charset, else as UTF-8, undecodable
// bytes replaced; a charset the interpreter does not know decodes as UTF-8.
inline nb::object reply_body_text(nb::handle response, nb::handle body) {
    nb::object charset = declared_charset(response);
    if (!charset.is_none()) {
        nb::object text = try_except(
            nb::handle(PyExc_LookupError), [&]() -> nb::object { return body.attr("decode")(charset, "replace"); },
            [](nb::python_error &) -> nb::object { return nb::object(); });
        if (text.is_valid()) return text;
    }
    return body.attr("decode")("utf-8", "replace");
}

// The text of a failed reply: at most ERROR_REPLY_LIMIT bytes of its body are
// read (after content decoding), the rest is left unread, and a body cut
// there gives its text followed by "…"; decoded as reply_body_text says. The
// reply is closed on every path. Open the request with stream=True, so that
// the body is still unread.
inline nb::object failed_reply_text(nb::handle response) {
    AtExit closer(response, "close");
    nb::list pieces;
    Py_ssize_t have = 0;
    bool cut = false;
    for (nb::handle piece : response.attr("iter_content")(nb::arg("chunk_size") = 16 * 1024)) {
        if (!PyBytes_Check(piece.ptr())) raise(PyExc_TypeError, "the reply body gave no bytes");
        pieces.append(piece);
        have += PyBytes_GET_SIZE(piece.ptr());
        if (have > ERROR_REPLY_LIMIT) {
            cut = true;
            break;
        }
    }
    nb::object body = nb::bytes("", 0).attr("join")(pieces);
    if (cut) body = py::slice(body, 0, ERROR_REPLY_LIMIT);
    nb::object text = reply_body_text(response, body);
    return cut ? py::fcat({text, nb::str("\u2026")}) : text;
}

}  // namespace kvr
