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
// described at it; its deadline is kept by one watchdog for the process and
// the gateway's own connection classes, which know the sockets of a call.
//
// Not included by kvr.hpp: `#include <kvr/replies.hpp>` where replies are read.
#pragma once

#include "addresses.hpp"
#include "decoding.hpp"
#include "masking.hpp"
#include "threads.hpp"
#include "util.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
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
    static PyObject *kept = nullptr;
    size_t n = 0;
    bool same = kept != nullptr;
    for (char **e = environ; e && *e; ++e, ++n)
        if (same && (n >= seen.size() || seen[n] != *e)) same = false;
    if (same && n == seen.size()) return nb::borrow(kept);
    nb::object fresh = getproxies();
    seen.assign(environ, environ + n);
    PyObject *old = kept;
    kept = fresh.inc_ref().ptr();
    Py_XDECREF(old);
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

// ---------------------------------------------------------------------------
// The deadline of a call.
//
// One watchdog thread serves the whole process (every module finds it in
// the interpreter's own state dictionary, so there is one whichever module
// arms first). An armed deadline is an entry in its list with the time it
// ends: arming and disarming take a lock and touch that list, nothing more,
// and wake the watchdog only when an earlier end than the one it sleeps
// towards is armed. When an end has passed the watchdog marks the deadline
// fired and shuts down the sockets of its call.
//
// The sockets are known because the gateway opens them itself: its
// connection classes (gateway_adapter) note each socket they connect in the
// deadline watching the thread, and in the deadlines around it, and refuse
// to connect once one of them has fired. Nothing process-wide (an audit hook,
// a patched library) is involved, so nothing else can switch it off.

namespace detail {

struct DeadlineState {
    double end = 0;                  // steady-clock seconds, while armed (under the watchdog's lock)
    std::atomic<bool> armed{false};  // changed under the watchdog's lock, read without it
    std::atomic<bool> fired{false};
    PyObject *sockets = nullptr;     // a list of the call's sockets (GIL held)
    DeadlineState *outer = nullptr;  // the deadline watching this thread around this one
    ~DeadlineState() { Py_XDECREF(sockets); }  // last let go with the GIL held
};

inline double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Watchdog {
    std::mutex lock;
    std::condition_variable wake_up;
    std::vector<std::shared_ptr<DeadlineState>> armed;
    double wake = std::numeric_limits<double>::infinity();  // when it looks next (under lock)
    bool running = false;  // its thread started in this process (GIL held)
};

// The deadline watching the calls of this thread (per module: the gateway
// classes a module makes note into its own).
inline thread_local DeadlineState *watching = nullptr;

// Shuts down `sock`, a socket of a call whose deadline has passed: the
// plain socket's own shutdown, on the descriptor whichever object holds it
// (a TLS socket's own shutdown would drop its TLS state under its reader).
// A socket closed since (its descriptor gone: a socket detached for a TLS
// wrapper is no longer noted, see note_socket) or no longer connected has
// nothing left to end; any other failure means the call can run past its
// deadline, and is reported to sys.unraisablehook, never dropped.
inline void shut_down_at_deadline(nb::handle sock_class, nb::handle sock) {
    try_except([&]() { sock_class.attr("shutdown")(sock, 2); }, [&](nb::python_error &e) {
        if (e.matches(PyExc_OSError)) {
            nb::object no = e.value().attr("errno");
            if (py::eq(no, nb::int_(EBADF)) || py::eq(no, nb::int_(ENOTCONN))) return;
        }
        nb::object report = nb::borrow(PyExc_RuntimeError)(py::fcat(
            {nb::str("A call's deadline has passed, but its socket could not be shut down ("), nb::repr(e.value()),
             nb::str("): the call can run past its time-out")}));
        PyException_SetCause(report.ptr(), nb::borrow(e.value()).release().ptr());
        PyErr_SetObject(PyExc_RuntimeError, report.ptr());
        PyErr_WriteUnraisable(sock.ptr());
    });
}

// The watchdog's loop: sleeps (GIL given up) until the earliest armed end,
// then shuts down the sockets of every deadline that has passed.
inline void watchdog_loop(Watchdog &w) {
    static Lazy plain_socket("_socket", "socket");
    nb::handle sock_class = plain_socket.get();
    for (;;) {
        std::vector<std::shared_ptr<DeadlineState>> due;
        {
            Unlocked unlocked;
            std::unique_lock<std::mutex> held(w.lock);
            for (;;) {
                double now = steady_now(), next = std::numeric_limits<double>::infinity();
                for (size_t i = 0; i < w.armed.size();) {
                    DeadlineState *d = w.armed[i].get();
                    if (d->end <= now) {
                        d->fired = true;
                        d->armed = false;
                        due.push_back(std::move(w.armed[i]));
                        w.armed[i] = std::move(w.armed.back());
                        w.armed.pop_back();
                    } else {
                        next = std::min(next, d->end);
                        ++i;
                    }
                }
                w.wake = next;
                if (!due.empty()) break;
                if (std::isinf(next)) w.wake_up.wait(held);
                else w.wake_up.wait_for(held, std::chrono::duration<double>(std::min(next - now, 3600.0)));
            }
        }
        for (auto &d : due) {
            if (!d->sockets) continue;
            for (nb::handle sock : new_list(nb::handle(d->sockets))) shut_down_at_deadline(sock_class, sock);
        }
    }
}

// The process's watchdog, made by the first module that asks; in the child
// of a fork it starts afresh (no thread, nothing armed: the parent's calls
// are not the child's).
inline Watchdog &watchdog() {
    static Watchdog *found = nullptr;
    if (found) return *found;
    const char *key = "kvr.deadline_watchdog.1";
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (state) {
        if (PyObject *kept = PyDict_GetItemString(state, key)) {
            found = static_cast<Watchdog *>(checked(PyCapsule_GetPointer(kept, key)));
            return *found;
        }
    }
    auto *w = new Watchdog();  // lives as long as the process
    if (state) checked(PyDict_SetItemString(state, key, nb::capsule(w, key).ptr()));
    after_fork_in_child(function("_deadline_watchdog_after_fork", "()", [w]() {
        new (&w->lock) std::mutex();
        new (&w->wake_up) std::condition_variable();
        new (&w->armed) std::vector<std::shared_ptr<DeadlineState>>();  // the parent's entries let go
        w->wake = std::numeric_limits<double>::infinity();
        w->running = false;
    }));
    found = w;
    return *w;
}

inline void start_watchdog(Watchdog &w) {
    if (w.running) return;
    w.running = true;  // before the start, which may let another thread run
    Watchdog *p = &w;
    try {
        start_thread(function("_deadline_watchdog", "()", [p]() { watchdog_loop(*p); }), nb::tuple(), true,
                     "kvr-deadline-watchdog");
    } catch (...) {
        w.running = false;
        throw;
    }
}

// The largest time-out that counts as a time (about 31 years); past it a
// time-out is refused, as the socket layer cannot hold it.
inline constexpr double LONGEST_TIMEOUT_SEC = 1e9;

[[noreturn]] inline void refuse_timeout(nb::handle part) {
    raise_obj(PyExc_ValueError, py::fcat({nb::str("A time-out must be a finite number of seconds up to "),
                                          nb::float_(LONGEST_TIMEOUT_SEC), nb::str(", or None for none; got "),
                                          nb::repr(part), nb::str("; nothing was sent.")}));
}

// The seconds of one time-out value: a real number (not a truth value, text,
// a list or a complex number), finite and at most LONGEST_TIMEOUT_SEC, else
// refused (refuse_timeout), however large the number (10**400 included).
inline double one_timeout(nb::handle part) {
    static Lazy real("numbers", "Real");
    bool plain = PyLong_CheckExact(part.ptr()) || PyFloat_CheckExact(part.ptr());  // Real without the ABC's check
    if (!plain && (PyBool_Check(part.ptr()) || !py::is_instance(part, real.get()))) refuse_timeout(part);
    double s = try_except(
        [&]() { return nb::cast<double>(nb::float_(part)); },
        [&](nb::python_error &) -> double { refuse_timeout(part); });
    if (std::isnan(s) || std::isinf(s) || s > LONGEST_TIMEOUT_SEC) refuse_timeout(part);
    return s;
}

// The seconds of a requests-style time-out: a number, or a (connect, read)
// pair whose sum bounds the call; None is no deadline. Any other value (see
// one_timeout) is refused with ValueError before anything is sent; one of 0
// or below arms nothing and is left to the HTTP client, which refuses it.
inline double timeout_seconds(nb::handle timeout) {
    if (timeout.is_none()) return -1;
    if (PyTuple_Check(timeout.ptr())) {
        if (PyTuple_GET_SIZE(timeout.ptr()) != 2) refuse_timeout(timeout);
        double total = 0;
        bool none = false, refused = false;
        for (nb::handle part : timeout) {
            if (part.is_none()) { none = true; continue; }
            double s = one_timeout(part);
            if (s <= 0) refused = true;
            total += s;
        }
        if (refused) return -2;
        return none ? -1 : total;
    }
    double s = one_timeout(timeout);
    return s <= 0 ? -2 : s;
}

}  // namespace detail

// A step that waited for the time left counts as timed out this close to
// the end.
inline constexpr double DEADLINE_SLACK_SEC = 0.01;

// A deadline over a call. `begin` starts the whole call's time once (a
// second begin, for a further request of the same call, keeps the first
// end); `arm` starts a wait of its own (a streamed reader's wait for its
// next event), unless one is running; `disarm` ends either. While
// `watch(f)` runs f, the sockets the gateway opens on this thread are noted,
// and shut down when the armed time is up. A time-out of None never fires.
class CallDeadline {
public:
    explicit CallDeadline(nb::handle timeout)
        : seconds_(detail::timeout_seconds(timeout)), state_(std::make_shared<detail::DeadlineState>()) {}
    ~CallDeadline() { disarm(); }
    CallDeadline(const CallDeadline &) = delete;
    CallDeadline &operator=(const CallDeadline &) = delete;

    double seconds() const { return seconds_; }
    bool fired() const { return state_->fired; }
    bool armed() const { return state_->armed; }
    // Seconds left to the armed end (infinite when nothing is armed).
    double time_left() const {
        if (!state_->armed) return std::numeric_limits<double>::infinity();
        detail::Watchdog &w = detail::watchdog();
        std::lock_guard<std::mutex> held(w.lock);
        return state_->armed ? state_->end - detail::steady_now() : std::numeric_limits<double>::infinity();
    }
    // Fired, or its end reached (a step that gave up at the end may return
    // a moment before the watchdog marks it).
    bool expired() const { return state_->fired || time_left() <= DEADLINE_SLACK_SEC; }

    void begin() {
        if (seconds_ < 0) return;
        if (std::isnan(whole_end_)) whole_end_ = detail::steady_now() + seconds_;
        arm_until(whole_end_);
    }
    void arm() {
        if (seconds_ < 0 || state_->armed) return;
        arm_until(detail::steady_now() + seconds_);
    }
    void disarm() {
        if (!state_->armed) return;
        detail::Watchdog &w = detail::watchdog();
        std::lock_guard<std::mutex> held(w.lock);
        if (!state_->armed) return;
        state_->armed = false;
        for (size_t i = 0; i < w.armed.size(); ++i)
            if (w.armed[i].get() == state_.get()) {
                w.armed[i] = std::move(w.armed.back());
                w.armed.pop_back();
                break;
            }
    }

    template <typename F> auto watch(F &&f) -> decltype(f()) {
        struct Scope {
            detail::DeadlineState *now, *before;
            explicit Scope(detail::DeadlineState *s) : now(s), before(detail::watching) {
                if (now != before) now->outer = before;
                detail::watching = now;
            }
            ~Scope() {
                detail::watching = before;
                if (now != before) now->outer = nullptr;
            }
        } scope(state_.get());
        return f();
    }

private:
    void arm_until(double end) {
        if (state_->fired) return;
        detail::Watchdog &w = detail::watchdog();
        detail::start_watchdog(w);
        std::lock_guard<std::mutex> held(w.lock);
        if (!state_->armed) {
            w.armed.push_back(state_);
            state_->armed = true;
        }
        state_->end = end;
        if (end < w.wake) {
            w.wake = end;
            w.wake_up.notify_one();
        }
    }

    double seconds_;
    double whole_end_ = std::numeric_limits<double>::quiet_NaN();
    std::shared_ptr<detail::DeadlineState> state_;
};

// The error of a call whose deadline has passed: the requests package's
// ReadTimeout, as a time-out of one read gives, naming the call.
[[noreturn]] inline void raise_reply_timeout(const char *call, double seconds) {
    nb::object error = import_attr("requests.exceptions", "ReadTimeout");
    raise_obj(error, py::fcat({nb::str(call), nb::str(" timed out: no whole reply within "), nb::float_(seconds),
                               nb::str(" s; the call was ended")}));
}

// f() within a deadline of `timeout` (a requests-style time-out): the
// sockets the gateway opens for f on this thread are shut down when the time
// is up, and f's outcome then, error or result, becomes ReadTimeout naming
// the call. For a call whose reply is read after the request returns (a raw
// body unpacked by a codec of its own) and still needs bounding as a whole.
template <typename F> auto within_deadline(const char *call, nb::handle timeout, F &&f) -> decltype(f()) {
    CallDeadline deadline(timeout);
    deadline.begin();
    try {
        auto result = deadline.watch(std::forward<F>(f));
        deadline.disarm();
        if (deadline.fired()) raise_reply_timeout(call, deadline.seconds());
        return result;
    } catch (nb::python_error &) {
        bool expired = deadline.expired();
        deadline.disarm();
        if (expired) raise_reply_timeout(call, deadline.seconds());
        throw;
    }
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

// The gateway's own connection classes: urllib3's, each phase of a
// connection within the time left to the deadlines watching the thread
// (CallDeadline::watch):
// - no connection begins once one has fired or its end has passed;
// - a host name is resolved on the resolver's kept threads, waited for with
//   the time left (resolve_on_pool); an address already numeric is not
//   resolved;
// - the connect of each resolved address gets the time left as its
//   time-out;
// - the socket is noted in every deadline watching the thread as soon as it
//   is connected, before a proxy's tunnel and TLS run on it, so the watchdog
//   ends those phases too; a proxy's reply to CONNECT is bounded as any
//   reply head (at most 100 header lines of http.client's line limit);
// - TLS detaches the socket it wraps (its descriptor moves to the TLS
//   socket), so each socket the connection reads through next is noted as
//   soon as it exists: the proxy's TLS socket before the CONNECT runs on it,
//   and once connected the socket under what the connection reads (its TLS
//   socket, or under TLS inside a proxy's TLS tunnel the tunnel's socket):
//   every phase after the handshake ends at the deadline too. A handshake
//   runs before its TLS socket is known: its socket's time-out (which the
//   handshake keeps as one bound over itself) is cut to the time left;
// - an informational reply (102, 103, any 1xx but 100, which the HTTP client
//   skips itself, and 101) is skipped, its head bounded the same way, so the
//   answer that follows is read as the reply.
inline bool watched_fired() {
    for (DeadlineState *d = watching; d; d = d->outer)
        if (d->fired) return true;
    return false;
}

// Seconds left to the earliest end of the deadlines watching the thread
// (infinite when none is armed).
inline double watched_time_left() {
    double end = std::numeric_limits<double>::infinity();
    if (!watching) return end;
    Watchdog &w = watchdog();
    {
        std::lock_guard<std::mutex> held(w.lock);
        for (DeadlineState *d = watching; d; d = d->outer)
            if (d->armed) end = std::min(end, d->end);
    }
    return end - steady_now();
}

// The descriptor of a noted socket; -1 once it is closed or detached (for
// a TLS socket that now holds it), or when `sock` is no socket.
inline long noted_descriptor(nb::handle sock) {
    static Lazy plain_socket("_socket", "socket");
    return try_except([&]() { return nb::cast<long>(plain_socket.get().attr("fileno")(sock)); },
                      [](nb::python_error &) { return -1L; });
}

// `sock` noted in every deadline watching the thread (once); the sockets
// noted before whose descriptor is gone (closed, or detached for the TLS
// socket noted now) are let go.
inline void note_socket(nb::handle sock) {
    for (DeadlineState *d = watching; d; d = d->outer) {
        if (!d->sockets) d->sockets = take(PyList_New(0)).release().ptr();
        bool there = false;
        for (Py_ssize_t i = PyList_GET_SIZE(d->sockets); i-- > 0;) {
            nb::handle kept = PyList_GET_ITEM(d->sockets, i);
            if (kept.ptr() == sock.ptr()) there = true;
            else if (noted_descriptor(kept) < 0) checked(PySequence_DelItem(d->sockets, i));
        }
        if (!there) checked(PyList_Append(d->sockets, sock.ptr()));
    }
}

// The socket a connection reads through `reads` (its `sock`): `reads`
// itself when it is a socket, else the socket under the wrapper (TLS inside
// a proxy's TLS tunnel reads through the tunnel's socket, its `socket`);
// None when there is none.
inline nb::object socket_read_through(nb::handle reads) {
    static Lazy plain_socket("_socket", "socket");
    nb::object o = nb::borrow(reads);
    for (int depth = 0; depth < 8 && o.is_valid() && !o.is_none(); ++depth) {
        if (py::is_instance(o, plain_socket.get())) return o;
        o = attr_or_nothing(o, "socket");
    }
    return nb::none();
}

inline void shut_down_socket(nb::handle sock) {
    try_except([&]() { import_attr("_socket", "socket").attr("shutdown")(sock, 2); }, [](nb::python_error &) {});
}

// The socket the connection reads now (see socket_read_through) noted in
// the deadlines watching the thread, and shut down at once when one has
// fired. One that cannot be found while a deadline watches is refused
// (RuntimeError): its reads would outlast the deadline.
inline void note_read_socket(nb::handle conn) {
    if (!watching) return;
    nb::object reads = conn.attr("sock");
    if (reads.is_none()) return;
    nb::object sock = socket_read_through(reads);
    if (sock.is_none()) {
        nb::handle type((PyObject *)Py_TYPE(reads.ptr()));
        raise_obj(PyExc_RuntimeError,
                  py::fcat({nb::str("The connection reads through "), nb::repr(type),
                            nb::str(", whose socket the call's deadline cannot find; the call was not sent")}));
    }
    note_socket(sock);
    if (watched_fired()) shut_down_socket(sock);
}

// The time-out of the socket the connection reads cut to the time left to
// the deadlines watching the thread: the TLS handshake that runs on it next
// keeps that time-out as one bound over the whole handshake (none is left:
// the socket is shut down, and the handshake fails at once).
inline void bound_handshake(nb::handle sock) {
    double left = watched_time_left();
    if (std::isinf(left) || sock.is_none()) return;
    if (left <= 0) return shut_down_socket(sock);
    nb::object t = sock.attr("gettimeout")();
    if (t.is_none() || nb::cast<double>(t) > left) sock.attr("settimeout")(nb::float_(left));
}

inline nb::object new_class(const char *name, nb::handle base, nb::dict ns) {
    ns["__module__"] = "kvr.gateway";
    return nb::borrow((PyObject *)&PyType_Type)(name, nb::make_tuple(base), ns);
}

inline nb::object call_with(nb::handle fn, nb::handle first, nb::tuple rest, nb::dict kwargs) {
    nb::object args = take(PySequence_Concat(nb::make_tuple(first).ptr(), rest.ptr()));
    return take(PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr()));
}

// Lines of a reply head the HTTP client reads at most: the status line,
// http.client's 100 header lines, the blank line.
inline constexpr long MOST_HEAD_LINES = 102;

// A reader of a reply head that refuses its line past MOST_HEAD_LINES (the
// HTTP client's own words); the rest is the reader's.
inline nb::object make_bounded_head() {
    nb::dict ns;
    ns["__init__"] = function("__init__", "(self, fp)", [](nb::handle self, nb::handle fp) {
        self.attr("_fp") = fp;
        self.attr("_lines") = 0;
    });
    ns["readline"] = function("readline", "(self, *args)", [](nb::handle self, nb::tuple args) {
        long lines = nb::cast<long>(self.attr("_lines")) + 1;
        self.attr("_lines") = lines;
        if (lines > MOST_HEAD_LINES)
            raise_obj(import_attr("http.client", "HTTPException"),
                      py::fcat({nb::str("got more than "), nb::int_(MOST_HEAD_LINES - 2), nb::str(" headers")}));
        return take(PyObject_Call(self.attr("_fp").attr("readline").ptr(), args.ptr(), nullptr));
    });
    ns["__getattr__"] = function("__getattr__", "(self, name)", [](nb::handle self, nb::handle name) {
        return nb::getattr(nb::borrow(self.attr("__dict__"))["_fp"], name);
    });
    return new_class("BoundedHead", nb::borrow((PyObject *)&PyBaseObject_Type), ns);
}

// The HTTP client's reply class, skipping informational replies (see above).
inline nb::object make_gateway_response() {
    nb::object base = import_attr("http.client", "HTTPResponse");
    nb::dict ns;
    ns["_read_status"] = function("_read_status", "(self)", [base](nb::handle self) {
        static Lazy parse_headers("http.client", "parse_headers");
        for (;;) {
            nb::object status = base.attr("_read_status")(self);
            long code = nb::cast<long>(status[1]);
            if (code <= 101 || code >= 200) return status;
            parse_headers(self.attr("fp"));  // the informational reply's head, skipped
        }
    });
    return new_class("GatewayHTTPResponse", base, ns);
}

inline nb::handle gateway_response() {
    static Lazy cls(make_gateway_response);
    return cls.get();
}

// The reply class of a proxy's answer to CONNECT: its head read through a
// BoundedHead.
inline nb::object make_tunnel_response() {
    static Lazy bounded_head(make_bounded_head);
    nb::handle base = gateway_response();
    nb::dict ns;
    ns["__init__"] = function("__init__", "(self, *args, **kwargs)",
                              [base](nb::handle self, nb::tuple args, nb::dict kwargs) {
                                  call_with(base.attr("__init__"), self, args, kwargs);
                                  self.attr("fp") = bounded_head(self.attr("fp"));
                              });
    return new_class("GatewayTunnelResponse", base, ns);
}

inline nb::handle tunnel_response() {
    static Lazy cls(make_tunnel_response);
    return cls.get();
}

[[noreturn]] inline void raise_time_up() { raise(PyExc_TimeoutError, "the call's time is up"); }

// Whether `host` is a numeric IPv4 or IPv6 address (brackets allowed),
// which the resolver answers at once.
inline bool numeric_host(nb::handle host) {
    if (!PyUnicode_Check(host.ptr())) return false;
    std::string h = utf8(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Name resolution. The resolver cannot be interrupted, so names are
// resolved on a few threads of the process kept for it (each waits for the
// next name once it has answered), which a call waits for with the time it
// has left:
// - one resolution per (name, port, family) is in flight: a call for a name
//   already being resolved waits for that resolution, with its own time left;
// - at most MOST_RESOLVER_THREADS threads resolve; a name asked for while
//   every one is busy waits its turn, at most MOST_QUEUED_NAMES names, past
//   which a call fails at once naming its host (the resolver is not
//   answering); a name every caller stopped waiting for before its turn is
//   dropped unresolved;
// - a caller past its time gives up; the answer that comes later is dropped
//   (nothing is kept between calls: each call resolves afresh, as urllib3
//   does);
// - a thread with no name to resolve for RESOLVER_IDLE_SEC ends;
// - the child of a fork starts with none of it (no thread, nothing queued).
inline constexpr int MOST_RESOLVER_THREADS = 4;
inline constexpr size_t MOST_QUEUED_NAMES = 32;
inline constexpr double RESOLVER_IDLE_SEC = 60;

struct Resolution {
    std::string key;
    nb::object name, port, family;  // what getaddrinfo is asked (GIL held)
    nb::object found, error;        // its answer (GIL held; set before `done`)
    bool started = false, done = false;  // under the resolver's lock
    int waiting = 0;                     // callers waiting for it (under the lock)
};

struct Resolver {
    std::mutex lock;
    std::condition_variable work, answered;
    std::vector<std::shared_ptr<Resolution>> queue;     // oldest first, not yet started
    std::vector<std::shared_ptr<Resolution>> in_flight;  // queued or started, not answered
    int threads = 0, idle = 0;
    // Shared pointers to Resolutions are let go with the GIL held only: each
    // holds interpreter objects.
};

inline void resolver_loop(Resolver &r);

// The process's resolver, made by the first module that asks (kept in the
// interpreter's state dictionary, as the watchdog is).
inline Resolver &resolver() {
    static Resolver *found = nullptr;
    if (found) return *found;
    const char *key = "kvr.resolver.1";
    PyObject *state = PyInterpreterState_GetDict(PyInterpreterState_Get());
    if (state) {
        if (PyObject *kept = PyDict_GetItemString(state, key)) {
            found = static_cast<Resolver *>(checked(PyCapsule_GetPointer(kept, key)));
            return *found;
        }
    }
    auto *r = new Resolver();  // lives as long as the process
    if (state) checked(PyDict_SetItemString(state, key, nb::capsule(r, key).ptr()));
    after_fork_in_child(function("_resolver_after_fork", "()", [r]() {
        // The parent's threads are not the child's; their resolutions are let
        // go (no caller of the child waits for them).
        new (&r->lock) std::mutex();
        new (&r->work) std::condition_variable();
        new (&r->answered) std::condition_variable();
        // A list another thread was changing at the fork may be half
        // changed: set aside (leaked), never walked.
        new (&r->queue) std::vector<std::shared_ptr<Resolution>>();
        new (&r->in_flight) std::vector<std::shared_ptr<Resolution>>();
        r->threads = r->idle = 0;
    }));
    found = r;
    return *r;
}

inline void forget_resolution(Resolver &r, const Resolution *job) {
    for (auto *list : {&r.queue, &r.in_flight})
        for (size_t i = 0; i < list->size(); ++i)
            if ((*list)[i].get() == job) {
                list->erase(list->begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
}

// A resolver thread: takes the oldest queued name, resolves it (the GIL held
// only around the interpreter's getaddrinfo, which gives it up itself),
// hands the answer to the callers still waiting, and goes on; ends after
// RESOLVER_IDLE_SEC without a name.
inline nb::handle socket_module() {
    static Lazy m([]() -> nb::object { return import("socket"); });
    return m.get();
}

inline void resolver_loop(Resolver &r) {
    for (;;) {
        std::shared_ptr<Resolution> job;
        {
            Unlocked unlocked;
            std::unique_lock<std::mutex> held(r.lock);
            ++r.idle;
            bool waited = r.work.wait_for(held, std::chrono::duration<double>(RESOLVER_IDLE_SEC),
                                          [&]() { return !r.queue.empty(); });
            --r.idle;
            if (!waited) {
                --r.threads;
                break;
            }
            job = r.queue.front();  // a copy: the in-flight list still holds it
            r.queue.erase(r.queue.begin());
            job->started = true;
        }
        nb::object found, error;
        try_except(
            nb::handle(PyExc_BaseException),
            [&]() {
                nb::handle sm = socket_module();
                found = sm.attr("getaddrinfo")(job->name, job->port, job->family, sm.attr("SOCK_STREAM"));
            },
            [&](nb::python_error &e) { error = nb::borrow(e.value()); });
        job->found = found;
        job->error = error;
        {
            Unlocked unlocked;
            std::lock_guard<std::mutex> held(r.lock);
            job->done = true;
            forget_resolution(r, job.get());  // a late answer, nobody waiting: dropped with `job`
            r.answered.notify_all();
        }
    }
}

[[noreturn]] inline void raise_resolver_not_answering(nb::handle conn, nb::handle host, const char *why) {
    raise_obj(import_attr("urllib3.exceptions", "NameResolutionError"),
              nb::make_tuple(host, conn,
                             import_attr("socket", "gaierror")(py::fcat(
                                 {nb::str("the resolver is not answering: "), nb::str(why),
                                  nb::str("; nothing was sent")}))));
}

// The answer to getaddrinfo(name, port, family, SOCK_STREAM) within `left`
// seconds, from the resolver's threads (see above): (found, error).
inline std::pair<nb::object, nb::object> resolve_on_pool(nb::handle conn, nb::handle host, nb::handle name,
                                                         nb::handle port, nb::handle family, double left) {
    static Lazy thread_target([]() -> nb::object {
        return function("_resolve", "()", []() { resolver_loop(resolver()); });
    });
    Resolver &r = resolver();
    socket_module();  // imported here: a resolver thread makes no first import
    std::string key = utf8(py::to_str(name)) + '\n' + utf8(nb::repr(port)) + '\n' + utf8(nb::repr(family));
    double end = steady_now() + left;
    std::shared_ptr<Resolution> job;
    bool start = false, full = false;
    {
        std::lock_guard<std::mutex> held(r.lock);  // never held while waiting for the GIL
        for (auto &j : r.in_flight)
            if (j->key == key) job = j;
        if (!job && r.queue.size() >= MOST_QUEUED_NAMES && r.idle == 0 && r.threads >= MOST_RESOLVER_THREADS) {
            full = true;
        } else if (!job) {
            job = std::make_shared<Resolution>();
            job->key = key;
            job->name = nb::borrow(name);
            job->port = nb::borrow(port);
            job->family = nb::borrow(family);
            r.in_flight.push_back(job);
            r.queue.push_back(job);
            if (r.idle > static_cast<int>(r.queue.size()) - 1) r.work.notify_one();
            else if (r.threads < MOST_RESOLVER_THREADS) start = true, ++r.threads;
        }
        if (job) ++job->waiting;
    }
    if (full)
        raise_resolver_not_answering(
            conn, host,
            utf8(py::fcat({nb::int_(MOST_RESOLVER_THREADS), nb::str(" resolutions and "), nb::int_(MOST_QUEUED_NAMES),
                           nb::str(" names waiting for them are still unanswered")}))
                .c_str());
    // Stops waiting on every path: a name nobody waits for any more is
    // dropped before its turn.
    struct Leave {
        Resolver &r;
        std::shared_ptr<Resolution> &job;
        ~Leave() {
            std::lock_guard<std::mutex> held(r.lock);
            if (--job->waiting == 0 && !job->started) forget_resolution(r, job.get());
        }
    } leave{r, job};
    if (start) {
        try {
            start_thread(thread_target.get(), nb::tuple(), true, "kvr-resolve");
        } catch (nb::python_error &e) {
            // Without a thread of its own the name may still get a turn on
            // a running one; with none running it never would.
            int running;
            {
                std::lock_guard<std::mutex> held(r.lock);
                running = --r.threads;
            }
            if (running == 0)
                raise_resolver_not_answering(conn, host,
                                             utf8(py::fcat({nb::str("no resolver thread could be started ("),
                                                            py::to_str(e.value()), nb::str(")")}))
                                                 .c_str());
        }
    }
    // The main thread looks at its signals between short waits, so an
    // interrupt is not held up by a slow resolver.
    bool main = on_main_thread();
    for (;;) {
        bool done;
        {
            Unlocked unlocked;
            std::unique_lock<std::mutex> held(r.lock);
            double wait = end - steady_now();
            if (main) wait = std::min(wait, 0.05);
            if (wait > 0)
                r.answered.wait_for(held, std::chrono::duration<double>(wait), [&]() { return job->done; });
            done = job->done;
        }
        if (done) return {job->found, job->error};
        if (steady_now() >= end) break;
        if (main && PyErr_CheckSignals() != 0) throw nb::python_error();
    }
    bool started;
    {
        std::lock_guard<std::mutex> held(r.lock);
        started = job->started;
    }
    if (!started)
        raise_obj(import_attr("urllib3.exceptions", "ConnectTimeoutError"),
                  nb::make_tuple(conn, py::fcat({nb::str("Resolving "), host,
                                                 nb::str(" did not begin within the call's time left: the resolver "
                                                         "is not answering (its threads are all waiting on other "
                                                         "names); gave up")})));
    raise_obj(import_attr("urllib3.exceptions", "ConnectTimeoutError"),
              nb::make_tuple(conn, py::fcat({nb::str("Resolving "), host,
                                             nb::str(" took longer than the call's time left; gave up")})));
}

// The numeric addresses of `host` as the connection would resolve them
// (getaddrinfo with urllib3's address family, in its order, each once),
// resolved within `left` seconds (see above).
inline nb::list resolve_within(nb::handle conn, nb::handle host, nb::handle port, double left) {
    static Lazy gai_family("urllib3.util.connection", "allowed_gai_family");
    nb::object name = nb::borrow(host);
    if (py::starts_with(name, "[")) name = name.attr("strip")("[]");  // as urllib3 resolves a bracketed host
    auto [found, error] = resolve_on_pool(conn, host, name, port, gai_family(), left);
    if (!found.is_valid() || found.is_none()) {
        if (py::is_instance(error, import_attr("socket", "gaierror")))
            raise_obj(import_attr("urllib3.exceptions", "NameResolutionError"),
                      nb::make_tuple(conn.attr("host"), conn, error));
        raise_obj(nb::handle((PyObject *)Py_TYPE(error.ptr())), error);
    }
    nb::list addresses;
    for (nb::handle info : found) {
        nb::object address = nb::borrow(info)[4][0];
        if (!py::contains(addresses, address)) addresses.append(address);
    }
    if (py::length(addresses) == 0)
        raise_obj(import_attr("urllib3.exceptions", "NameResolutionError"),
                  nb::make_tuple(conn.attr("host"), conn,
                                 import_attr("socket", "gaierror")("getaddrinfo returns an empty list")));
    return addresses;
}

// The connection's own time-out, or the time left when that ends sooner.
inline void bound_connect_timeout(nb::handle conn, double left) {
    static Lazy real("numbers", "Real");
    nb::object t = conn.attr("timeout");
    bool number = PyLong_CheckExact(t.ptr()) || PyFloat_CheckExact(t.ptr()) ||
                  (!PyBool_Check(t.ptr()) && py::is_instance(t, real.get()));
    if (!number || nb::cast<double>(nb::float_(t)) > left) conn.attr("timeout") = nb::float_(left);
}

// base._new_conn(conn) within the time left (see above).
inline nb::object new_conn_within(nb::handle base, nb::handle conn) {
    double left = watched_time_left();
    if (watched_fired() || left <= 0) raise_time_up();
    if (std::isinf(left)) return base.attr("_new_conn")(conn);
    bound_connect_timeout(conn, left);
    nb::object host = conn.attr("_dns_host");
    if (numeric_host(host)) return base.attr("_new_conn")(conn);
    nb::list addresses = resolve_within(conn, host, conn.attr("port"), left);
    // Each address connected to as urllib3 connects to a name's, the name
    // put back for what follows (TLS, errors, the Host header).
    struct Restore {
        nb::handle conn;
        nb::object host;
        ~Restore() {
            nb::error_scope in_flight;
            if (PyObject_SetAttrString(conn.ptr(), "_dns_host", host.ptr()) != 0) PyErr_Clear();
        }
    } restore{conn, host};
    Py_ssize_t n = py::length(addresses);
    for (Py_ssize_t i = 0;; ++i) {
        conn.attr("_dns_host") = addresses[i];
        try {
            return base.attr("_new_conn")(conn);
        } catch (nb::python_error &) {
            left = watched_time_left();
            if (i + 1 >= n || watched_fired() || left <= 0) throw;
            bound_connect_timeout(conn, left);
        }
    }
}

inline nb::object connection_class(const char *name, const char *base_name) {
    nb::object base = import_attr("urllib3.connection", base_name);
    nb::dict ns;
    ns["response_class"] = gateway_response();
    ns["connect"] = function("connect", "(self)", [base](nb::handle self) {
        if (watched_fired()) raise_time_up();
        base.attr("connect")(self);
        note_read_socket(self);
    });
    ns["_new_conn"] = function("_new_conn", "(self)", [base](nb::handle self) {
        nb::object sock = new_conn_within(base, self);
        note_socket(sock);
        if (watched_fired()) shut_down_socket(sock);
        bound_handshake(sock);
        return sock;
    });
    ns["_tunnel"] = function("_tunnel", "(self)", [base](nb::handle self) {
        note_read_socket(self);  // a proxy's TLS socket, which the CONNECT runs on
        self.attr("response_class") = tunnel_response();
        struct Back {
            nb::handle self;
            ~Back() {
                nb::error_scope in_flight;
                if (PyObject_DelAttrString(self.ptr(), "response_class") != 0) PyErr_Clear();
            }
        } back{self};
        base.attr("_tunnel")(self);
        bound_handshake(self.attr("sock"));  // the TLS inside the tunnel
    });
    return new_class(name, base, ns);
}

inline nb::object make_gateway_pools() {
    nb::dict ns_http, ns_https, pools;
    ns_http["ConnectionCls"] = connection_class("GatewayHTTPConnection", "HTTPConnection");
    ns_https["ConnectionCls"] = connection_class("GatewayHTTPSConnection", "HTTPSConnection");
    pools["http"] = new_class("GatewayHTTPConnectionPool", import_attr("urllib3.connectionpool", "HTTPConnectionPool"),
                              ns_http);
    pools["https"] = new_class("GatewayHTTPSConnectionPool",
                               import_attr("urllib3.connectionpool", "HTTPSConnectionPool"), ns_https);
    return pools;
}

inline nb::handle gateway_pools() {
    static Lazy pools(make_gateway_pools);
    return pools.get();
}

// The pool classes of a pool manager made the gateway's: urllib3's own
// PoolManager and ProxyManager, by identity (a SOCKS proxy's manager, a
// subclass, keeps its own).
inline void use_gateway_pools(nb::handle manager) {
    static Lazy pool_manager("urllib3.poolmanager", "PoolManager");
    static Lazy proxy_manager("urllib3.poolmanager", "ProxyManager");
    nb::handle type = (PyObject *)Py_TYPE(manager.ptr());
    if (type.is(pool_manager.get()) || type.is(proxy_manager.get()))
        manager.attr("pool_classes_by_scheme") = gateway_pools();
}

inline nb::object make_gateway_adapter() {
    nb::object base = import_attr("requests.adapters", "HTTPAdapter");
    nb::dict ns;
    ns["init_poolmanager"] = function("init_poolmanager", "(self, *args, **kwargs)",
                                      [base](nb::handle self, nb::tuple args, nb::dict kwargs) {
                                          call_with(base.attr("init_poolmanager"), self, args, kwargs);
                                          use_gateway_pools(self.attr("poolmanager"));
                                      });
    ns["proxy_manager_for"] = function("proxy_manager_for", "(self, proxy, **kwargs)",
                                       [base](nb::handle self, nb::handle proxy, nb::dict kwargs) {
                                           nb::object m = call_with(base.attr("proxy_manager_for"), self,
                                                                    nb::make_tuple(proxy), kwargs);
                                           use_gateway_pools(m);
                                           return m;
                                       });
    return new_class("GatewayAdapter", base, ns);
}

}  // namespace detail

// A socket a client opened itself (a websocket's, not the gateway's
// adapter's), noted in the deadlines watching this thread (CallDeadline::watch)
// so that their time ends it too; shut down at once when one has fired.
inline void note_call_socket(nb::handle sock) {
    detail::note_socket(sock);
    if (detail::watched_fired()) detail::shut_down_socket(sock);
}

// The gateway's transport adapter class for the requests package: its
// connections note their sockets in the deadline of the call.
inline nb::handle gateway_adapter() {
    static Lazy adapter(detail::make_gateway_adapter);
    return adapter.get();
}

// `session` (a requests.Session) sending through the gateway's adapter, and
// working out no redirect of its own: the gateway follows them, so the
// session's resolution of a next request (which it runs even when told not
// to follow, and which fails on some Location headers) is left out.
inline void mount_gateway(nb::handle session) {
    static Lazy no_redirects([]() -> nb::object {
        return function("resolve_redirects", "(*args, **kwargs)",
                        [](nb::tuple, nb::dict) { return take(PyObject_GetIter(nb::tuple().ptr())); });
    });
    session.attr("resolve_redirects") = no_redirects.get();
    // One adapter serves both schemes (its pools are kept by scheme, host
    // and port).
    nb::handle cls = gateway_adapter();
    nb::object adapter;
    for (const char *prefix : {"https://", "http://"}) {
        nb::object current = session.attr("adapters").attr("get")(prefix);
        if (!current.is_none() && py::is_instance(current, cls)) continue;
        if (!adapter.is_valid()) adapter = cls();
        session.attr("mount")(prefix, adapter);
    }
}

// A new session of `requests_module` (the requests package, or what a test
// put in its place) for several requests of one call through the gateway:
// a requests.Session is mounted with the gateway's adapter.
inline nb::object gateway_session(nb::handle requests_module) {
    nb::object session = requests_module.attr("Session")();
    if (py::is_instance(session, import_attr("requests", "Session"))) mount_gateway(session);
    return session;
}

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
    // Longest first, so that a secret holding another is masked whole.
    out.attr("sort")(nb::arg("key") = nb::borrow((PyObject *)&PyUnicode_Type).attr("__len__"),
                     nb::arg("reverse") = true);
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
    out.attr("sort")(nb::arg("key") = nb::borrow((PyObject *)&PyUnicode_Type).attr("__len__"),
                     nb::arg("reverse") = true);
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
