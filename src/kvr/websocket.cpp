// The out-of-line code of the websocket connections (see websocket.hpp).
#include "kvr/websocket.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace kvr {

namespace detail {

constinit thread_local const Opening *opening = nullptr;

namespace {

// A byte that str.strip() takes off a line of ASCII (the library reads each
// head line decoded and stripped: a line of these alone ends the head).
bool head_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

// What handshake_socket keeps of the reply read so far.
struct HandshakeReading {
    Py_ssize_t head = 0;                     // bytes of the head
    long lines = 0;                          // its lines that are not blank
    bool blank = true;                       // the line being read is blank so far
    bool ended = false;                      // the head has ended
    Py_ssize_t body_left = ERROR_REPLY_LIMIT;  // bytes of a refusal's body still read
};

[[noreturn]] void refuse_head(nb::handle self, const char *what) {
    nb::dict d = nb::borrow<nb::dict>(self.attr("__dict__"));
    raise_obj(nb::handle(d["_ws"]).attr("WebSocketException"),
              py::fcat({nb::str("The "), nb::handle(d["_peer"]), nb::str("'s handshake reply "), nb::str(what),
                        nb::str("; the connection was closed")}));
}

nb::object make_handshake_socket() {
    nb::dict ns;
    ns["__doc__"] = "A websocket connection's socket as its handshake reads it: within the opening's time, its "
                    "reply head bounded.";
    ns["recv"] = function("recv", "(self, n, *args)", [](nb::handle self, Py_ssize_t n, nb::tuple args) {
        nb::dict d = nb::borrow<nb::dict>(self.attr("__dict__"));
        double left = watched_time_left();
        if (watched_fired() || left <= DEADLINE_SLACK_SEC)
            raise_obj(nb::handle(d["_ws"]).attr("WebSocketTimeoutException"), nb::str("the opening's time is up"));
        auto *r = static_cast<HandshakeReading *>(PyCapsule_GetPointer(nb::handle(d["_reading"]).ptr(), nullptr));
        if (!r) throw nb::python_error();
        Py_ssize_t room = r->ended ? r->body_left : HANDSHAKE_HEAD_LIMIT - r->head;
        if (!r->ended && room <= 0)
            refuse_head(self, ("head is longer than " + std::to_string(HANDSHAKE_HEAD_LIMIT) + " bytes").c_str());
        n = std::max<Py_ssize_t>(0, std::min(n, room));
        nb::handle recv = d["_recv"];
        nb::object data = PyTuple_GET_SIZE(args.ptr()) == 0 ? recv(n) : call_with(recv, nb::int_(n), args, nb::dict());
        if (!PyBytes_Check(data.ptr())) return data;
        const unsigned char *b = (const unsigned char *)PyBytes_AS_STRING(data.ptr());
        Py_ssize_t size = PyBytes_GET_SIZE(data.ptr());
        for (Py_ssize_t i = 0; i < size; ++i) {
            if (r->ended) {
                r->body_left -= size - i;
                break;
            }
            ++r->head;
            if (b[i] == '\n') {
                if (r->blank) {
                    r->ended = true;
                    continue;
                }
                if (++r->lines > MOST_HEAD_LINES - 1)  // the status line and the header lines
                    refuse_head(self, ("has more than " + std::to_string(MOST_HEAD_LINES - 2) + " header lines").c_str());
                r->blank = true;
            } else if (!head_space(b[i])) {
                r->blank = false;
            }
        }
        return data;
    });
    ns["__getattr__"] = function("__getattr__", "(self, name)", [](nb::handle self, nb::handle name) {
        return nb::getattr(nb::borrow(self.attr("__dict__"))["_sock"], name);
    });
    return new_class("HandshakeSocket", nb::borrow((PyObject *)&PyBaseObject_Type), ns);
}

}  // namespace

nb::object handshake_socket(nb::handle sock, const Opening &o) {
    static Lazy cls(make_handshake_socket);
    nb::object made = cls.get()();
    nb::dict d = nb::borrow<nb::dict>(made.attr("__dict__"));
    d["_sock"] = sock;
    d["_recv"] = sock.attr("recv");
    d["_ws"] = o.ws;
    d["_peer"] = nb::str(o.peer->c_str());
    d["_reading"] = take(PyCapsule_New(new HandshakeReading(), nullptr, [](PyObject *c) {
        delete static_cast<HandshakeReading *>(PyCapsule_GetPointer(c, nullptr));
    }));
    return made;
}

nb::object make_gateway_websocket(nb::handle base) {
    nb::object get = function("sock", "(self)", [](nb::handle self) -> nb::object {
        nb::dict d = nb::borrow<nb::dict>(self.attr("__dict__"));
        if (d.contains("_gateway_handshake")) return d["_gateway_handshake"];
        return d.attr("get")("_gateway_sock");
    });
    nb::object set = function("sock", "(self, sock)", [](nb::handle self, nb::handle sock) {
        note_websocket_socket(sock);
        nb::dict d = nb::borrow<nb::dict>(self.attr("__dict__"));
        d["_gateway_sock"] = sock;
        if (opening && !sock.is_none()) d["_gateway_handshake"] = handshake_socket(sock, *opening);
        else d.attr("pop")("_gateway_handshake", nb::none());
    });
    nb::dict ns;
    ns["__module__"] = "kvr.gateway";
    ns["__doc__"] = "A websocket connection whose socket the opening's deadline knows.";
    ns["sock"] = import_attr("builtins", "property")(get, set);
    return nb::borrow((PyObject *)&PyType_Type)("GatewayWebSocket", nb::make_tuple(base), ns);
}

nb::object gateway_websocket(nb::handle ws) {
    // [the library's class, the gateway's class made of it]; empty before the first
    static Lazy kept(+[]() -> nb::object { return nb::list(); });
    PyObject *pair = kept.get().ptr();
    nb::object current = ws.attr("WebSocket");
    if (PyList_GET_SIZE(pair) == 2 && PyList_GET_ITEM(pair, 0) == current.ptr())
        return nb::borrow(PyList_GET_ITEM(pair, 1));
    nb::object cls = make_gateway_websocket(current);
    checked(PyList_SetSlice(pair, 0, PY_SSIZE_T_MAX, nb::make_tuple(current, cls).ptr()));
    return cls;
}

nb::object websocket_hops(nb::handle ws, nb::object url, nb::dict options, const std::string &peer) {
    options["redirect_limit"] = 0;  // redirects are followed here, not by the library
    options["class_"] = gateway_websocket(ws);
    nb::object timeout = options.contains("timeout") ? nb::object(options["timeout"]) : nb::object(nb::none());
    for (int hops = 0;; ++hops) {
        // No hop begins once the opening's time is up; a later one's steps
        // before its socket is set (resolving, connecting, a proxy's tunnel,
        // TLS) get only the time left, the connection keeping its own
        // time-out afterwards.
        double left = watched_time_left();
        if (watched_fired() || left <= 0) raise(PyExc_TimeoutError, "the opening's time is up");
        bool shortened = hops > 0 && !std::isinf(left);
        if (shortened) options["timeout"] = nb::float_(left);
        nb::object webs = ws.attr("create_connection")(url, **options);
        end_handshake(webs);
        if (shortened) webs.attr("settimeout")(timeout);
        nb::object response = nb::none();
        if (py::has_attr(webs, "handshake_response")) response = webs.attr("handshake_response");
        if (response.is_none() || py::eq(response.attr("status"), nb::int_(101))) return webs;
        // Told to go elsewhere: this socket never became a websocket.
        call_quietly(webs, "shutdown");
        nb::object headers = response.attr("headers");
        nb::object location = py::truthy(headers) ? headers.attr("get")("location") : nb::none();
        if (location.is_none())
            raise_obj(ws.attr("WebSocketException"),
                      py::fcat({nb::str(("The " + peer + " answered the handshake with a redirect (").c_str()),
                                py::to_str(response.attr("status")), nb::str(") without a location")}));
        nb::object target = import_attr("urllib.parse", "urljoin")(url, py::to_str(location));
        if (!same_origin(url, target))
            raise_obj(ws.attr("WebSocketException"),
                      py::fcat({nb::str(("Refused the " + peer + "'s redirect to another host: ").c_str()),
                                shown_origin(target), nb::str((" (the " + peer + " is at ").c_str()),
                                shown_origin(url), nb::str(")")}));
        if (hops >= WEBSOCKET_REDIRECT_HOPS)
            raise_obj(ws.attr("WebSocketException"),
                      py::fcat({nb::str(("The " + peer + " redirected the handshake more than ").c_str()),
                                nb::int_(WEBSOCKET_REDIRECT_HOPS), nb::str(" times")}));
        url = target;
    }
}

[[noreturn]] void raise_handshake_timeout(nb::handle ws, const std::string &peer, double seconds) {
    raise_obj(ws.attr("WebSocketTimeoutException"),
              py::fcat({nb::str(("The " + peer + " did not complete the websocket handshake within ").c_str()),
                        nb::float_(seconds), nb::str(" s; the connection was closed")}));
}

}  // namespace detail

nb::object open_websocket(nb::handle ws, nb::object url, nb::dict options, const char *peer) {
    std::string who(peer);
    nb::object timeout = options.contains("timeout") ? nb::object(options["timeout"]) : nb::object(nb::none());
    CallDeadline deadline(timeout);
    deadline.begin();
    nb::object webs;
    // The handshakes of this opening read through handshake_socket.
    detail::Opening here{ws, &who};
    struct Scope {
        const detail::Opening *before = detail::opening;
        explicit Scope(const detail::Opening *o) { detail::opening = o; }
        ~Scope() { detail::opening = before; }
    } scope(&here);
    try {
        webs = deadline.watch([&]() { return detail::websocket_hops(ws, url, options, who); });
    } catch (nb::python_error &) {
        // A read refused at the end (expired) may come before the watchdog
        // has marked the deadline fired.
        bool expired = deadline.expired();
        deadline.disarm();
        if (expired) detail::raise_handshake_timeout(ws, who, deadline.seconds());
        throw;
    }
    deadline.disarm();
    if (deadline.fired()) {
        call_quietly(webs, "shutdown");
        detail::raise_handshake_timeout(ws, who, deadline.seconds());
    }
    return webs;
}

}  // namespace kvr
