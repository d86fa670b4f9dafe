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
// The deadline: while a call runs, the sockets it opens on this thread are
// noted (an audit hook on socket creation), and a timer shuts them down when
// the time is up; a read then ends at once, and the call reports the
// time-out the requests package reports for a read (ReadTimeout).
//
// Not included by kvr.hpp: `#include <kvr/replies.hpp>` where replies are read.
#pragma once

#include "util.hpp"

#include <cstring>
#include <memory>
#include <string>

namespace kvr {

// Most bytes read of a failed reply's body.
inline constexpr Py_ssize_t ERROR_REPLY_LIMIT = 64 * 1024;
// Most bytes of a successful reply's body (after content decoding).
inline constexpr Py_ssize_t REPLY_BODY_LIMIT = 64 * 1024 * 1024;
// Bytes asked of the HTTP client at a time (a compressed body inflates in
// pieces of its own; smaller asks would only slice them finer).
inline constexpr Py_ssize_t REPLY_READ_SIZE = 1024 * 1024;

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
// ERROR_REPLY_LIMIT bytes of its body read (after content decoding), the
// rest left unread, decoded as BodyPieces::text says. The reply is closed on
// every path. Open the request with stream=True, so that the body is still
// unread.
inline nb::object failed_reply_text(nb::handle response) {
    AtExit closer(response, "close");
    BodyPieces body(ERROR_REPLY_LIMIT);
    for (nb::handle piece : response.attr("iter_content")(nb::arg("chunk_size") = 16 * 1024))
        if (!body.add(piece)) break;
    return body.text(response);
}

// A reply text already read, quoted as a failed reply's text is: `text`, or
// its first ERROR_REPLY_LIMIT characters followed by "…" (cut_marked).
inline nb::object clipped(nb::handle text) {
    if (!PyUnicode_Check(text.ptr()) || PyUnicode_GET_LENGTH(text.ptr()) <= ERROR_REPLY_LIMIT) return nb::borrow(text);
    return cut_marked(py::slice(text, 0, ERROR_REPLY_LIMIT));
}

// ---------------------------------------------------------------------------
// The deadline of a call.

namespace detail {

struct DeadlineState {
    nb::list sockets;  // the sockets opened on the watching thread
    bool fired = false;
};

// The deadline whose call runs on this thread, if any (per module: each
// module's hook serves its own calls).
inline thread_local DeadlineState *watching = nullptr;

// Audit hook: notes each socket made on a watching thread; once its
// deadline has passed, a new socket is refused with TimeoutError (an
// OSError, which the HTTP clients report as a failed connection).
inline int note_socket(const char *event, PyObject *args, void *) {
    DeadlineState *w = watching;
    if (w == nullptr || std::strcmp(event, "socket.__new__") != 0) return 0;
    if (w->fired) {
        PyErr_SetString(PyExc_TimeoutError, "the call's time is up");
        return -1;
    }
    if (PyTuple_Check(args) && PyTuple_GET_SIZE(args) > 0) return PyList_Append(w->sockets.ptr(), PyTuple_GET_ITEM(args, 0));
    return 0;
}

inline void install_socket_hook() {
    static bool installed = false;
    if (installed) return;
    checked(PySys_AddAuditHook(note_socket, nullptr));
    installed = true;
}

// The seconds of a requests-style time-out: a number, or (connect, read)
// whose sum bounds the call; None (or anything else) is no deadline.
inline double timeout_seconds(nb::handle timeout) {
    if (timeout.is_none()) return -1;
    if (PyTuple_Check(timeout.ptr())) {
        double total = 0;
        for (nb::handle part : timeout) {
            if (part.is_none()) return -1;
            total += nb::cast<double>(nb::float_(part));
        }
        return total;
    }
    return nb::cast<double>(nb::float_(timeout));
}

}  // namespace detail

// A deadline over a call: `arm` starts it (the time-out from now), `disarm`
// ends it; while `watch(f)` runs f, the sockets f opens on this thread are
// shut down when the armed time is up. A time-out of None never fires.
class CallDeadline {
public:
    explicit CallDeadline(nb::handle timeout)
        : seconds_(detail::timeout_seconds(timeout)), state_(std::make_shared<detail::DeadlineState>()) {
        detail::install_socket_hook();
    }
    ~CallDeadline() { disarm(); }
    CallDeadline(const CallDeadline &) = delete;
    CallDeadline &operator=(const CallDeadline &) = delete;

    double seconds() const { return seconds_; }
    bool fired() const { return state_->fired; }
    bool armed() const { return timer_.is_valid(); }

    void arm() {
        if (seconds_ < 0 || timer_.is_valid() || state_->fired) return;
        std::shared_ptr<detail::DeadlineState> state = state_;
        // At the time: _socket.socket.shutdown(sock, SHUT_RDWR) of each noted
        // socket, the plain socket's own shutdown (a TLS socket's would drop
        // its TLS state under its reader); one already closed or detached
        // refuses, and has nothing left to end.
        nb::object fire = nb::cpp_function([state]() {
            state->fired = true;
            static Lazy shutdown("_socket", "socket");
            for (nb::handle sock : state->sockets)
                try_except([&]() { shutdown.get().attr("shutdown")(sock, 2); }, [](nb::python_error &) {});
        });
        timer_ = import_attr("threading", "Timer")(seconds_, fire);
        timer_.attr("daemon") = true;
        timer_.attr("start")();
    }
    void disarm() {
        if (!timer_.is_valid()) return;
        call_quietly(timer_, "cancel");
        timer_ = nb::object();
    }

    template <typename F> auto watch(F &&f) -> decltype(f()) {
        struct Scope {
            detail::DeadlineState *before;
            explicit Scope(detail::DeadlineState *now) : before(detail::watching) { detail::watching = now; }
            ~Scope() { detail::watching = before; }
        } scope(state_.get());
        return f();
    }

private:
    double seconds_;
    std::shared_ptr<detail::DeadlineState> state_;
    nb::object timer_;
};

// The error of a call whose deadline has passed: the requests package's
// ReadTimeout, as a time-out of one read gives, naming the call.
[[noreturn]] inline void raise_reply_timeout(const char *call, double seconds) {
    nb::object error = import_attr("requests.exceptions", "ReadTimeout");
    raise_obj(error, py::fcat({nb::str(call), nb::str(" timed out: no whole reply within "), nb::float_(seconds),
                               nb::str(" s; the call was ended")}));
}

// f() within a deadline of `timeout` (a requests-style time-out): the
// sockets f opens on this thread are shut down when the time is up, and f's
// outcome then, error or result, becomes ReadTimeout naming the call. For a
// client that reads its replies its own way (the HTTP client's raw body, a
// decompressor of its own) and still needs the call bounded as a whole.
template <typename F> auto within_deadline(const char *call, nb::handle timeout, F &&f) -> decltype(f()) {
    CallDeadline deadline(timeout);
    deadline.arm();
    try {
        auto result = deadline.watch(std::forward<F>(f));
        deadline.disarm();
        if (deadline.fired()) raise_reply_timeout(call, deadline.seconds());
        return result;
    } catch (nb::python_error &) {
        deadline.disarm();
        if (deadline.fired()) raise_reply_timeout(call, deadline.seconds());
        throw;
    }
}

// The error of a body past its limit, naming the call and the limit.
[[noreturn]] inline void raise_reply_too_long(nb::handle error_class, const char *call, Py_ssize_t limit) {
    raise_obj(error_class, py::fcat({nb::str(call), nb::str(": the reply's body is longer than "), nb::int_(limit),
                                     nb::str(" bytes; the rest was not read")}));
}

// ---------------------------------------------------------------------------
// One call of the requests package within bounds.

struct ReplyCall {
    const char *call;        // names the call in errors ("The console call", ...)
    bool streamed = false;   // a successful body is left unread, for a line reader
    Py_ssize_t limit = REPLY_BODY_LIMIT;
    // A client whose documented error for a body past its limit is another:
    // that error's class and whole message.
    PyObject *too_long_error = nullptr;
    const char *too_long_text = nullptr;
};

namespace detail {

// Reads the body of one reply of the call into the reply: a failed reply's
// (400 and above) or a redirect's to ERROR_REPLY_LIMIT, its text, a cut one
// followed by "…", kept as UTF-8; a successful one whole up to the limit,
// past which the reply is closed and the call fails; the encoding of `text`
// and `json()` settled either way.
inline void read_reply_body(const ReplyCall &c, nb::handle response) {
    nb::object status = response.attr("status_code");
    bool failed = checked(PyObject_RichCompareBool(status.ptr(), nb::int_(400).ptr(), Py_GE)) == 1;
    if (failed || truthy(response.attr("is_redirect"))) {
        nb::object text = failed_reply_text(response);
        // The reply keeps its body in `_content` once read; finding it there,
        // the client reads no further, and `text` and `json` use it.
        response.attr("_content") = text.attr("encode")("utf-8");
        response.attr("_content_consumed") = true;
        response.attr("encoding") = "utf-8";
        return;
    }
    settle_text_encoding(response);
    if (c.streamed) return;
    AtExit closer(response, "close");
    BodyPieces body(c.limit);
    for (nb::handle piece : response.attr("iter_content")(nb::arg("chunk_size") = REPLY_READ_SIZE))
        if (!body.add(piece)) break;
    if (body.over()) {
        if (c.too_long_error) raise(c.too_long_error, c.too_long_text);
        raise_reply_too_long(import_attr("requests.exceptions", "RequestException"), c.call, c.limit);
    }
    response.attr("_content") = body.bytes();
    response.attr("_content_consumed") = true;
}

}  // namespace detail

// `method(url, **kwargs)` of the requests package (requests.get, a session's
// post, ...) within the bounds above: opened with stream=True, every reply
// of it (redirects included) read by a response hook put after the caller's
// hooks, all of it within one deadline of the call's `timeout` (kwargs'
// "timeout"), past which it raises ReadTimeout naming the call. Returns the
// final reply, its body read (or for a streamed success left unread; then
// `deadline` serves the reader's waits, see read_stream_piece).
inline nb::object bounded_request(const ReplyCall &c, CallDeadline &deadline, nb::handle method, nb::handle url,
                                  nb::dict kwargs) {
    kwargs["stream"] = true;
    nb::dict hooks;
    nb::list chain;
    if (kwargs.contains("hooks")) {
        nb::object given = kwargs["hooks"];
        if (!given.is_none())
            for (auto [k, v] : nb::cast<nb::dict>(given)) hooks[k] = v;
        if (hooks.contains("response")) {
            nb::object before = hooks["response"];
            if (PyCallable_Check(before.ptr())) chain.append(before);
            else for (nb::handle h : before) chain.append(h);
        }
    }
    chain.append(nb::cpp_function([c](nb::handle response, nb::args, nb::kwargs) {
        NativeCall inside;  // entered through the nanobind runtime, not a native function
        detail::read_reply_body(c, response);
    }));
    hooks["response"] = chain;
    kwargs["hooks"] = hooks;
    deadline.arm();
    nb::object response;
    try {
        response = deadline.watch([&]() { return method(url, **kwargs); });
    } catch (nb::python_error &) {
        if (deadline.fired()) raise_reply_timeout(c.call, deadline.seconds());
        throw;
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
inline nb::object bounded_request(const ReplyCall &c, nb::handle method, nb::handle url, nb::dict kwargs) {
    nb::object timeout = kwargs.contains("timeout") ? nb::object(kwargs["timeout"]) : nb::object(nb::none());
    CallDeadline deadline(timeout);
    return bounded_request(c, deadline, method, url, kwargs);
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

// ---------------------------------------------------------------------------
// Replies of the asynchronous HTTP client (httpx), read by the same rules:
// a module's shims read a body into a counted body (`_read_body(response,
// body)`) and wait within a deadline (`await _within(timeout_sec, awaitable,
// call)`), past which the HTTP client's ReadTimeout names the call. Add the
// shims once with add_async_reply_shims(shims), before the shims that use them.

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

inline void add_async_reply_shims(ShimSpace &s) {
    s.def("_reply_body_add", "(body, piece)", [](nb::handle body, nb::handle piece) {
        return async_body_pieces(body).add(piece);
    });
    s.def("_reply_timeout", "(call, timeout_sec)", [](nb::handle call, nb::handle timeout_sec) {
        raise_obj(import_attr("httpx", "ReadTimeout"), py::fcat({call, nb::str(": no reply within "),
                                                                 nb::float_(timeout_sec), nb::str(" s; the call was ended")}));
    });
    s.add("_read_body", s.function_of("_read_body", "_read_body",
                                      "async def _read_body(response, body):\n"
                                      "    async for piece in response.aiter_bytes():\n"
                                      "        if not _reply_body_add(body, piece):\n"
                                      "            break\n"
                                      "    return body\n"));
    s.add("_within", s.function_of("_within", "_within",
                                   "async def _within(timeout_sec, awaitable, call):\n"
                                   "    import asyncio\n"
                                   "    try:\n"
                                   "        return await asyncio.wait_for(awaitable, timeout_sec)\n"
                                   "    except asyncio.TimeoutError:\n"
                                   "        _reply_timeout(call, timeout_sec)\n"));
}

}  // namespace kvr
