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
    // The socket's methods the library calls on each read (its time-out) or
    // write, found in the wrapper's own dictionary: a failed lookup before
    // __getattr__ costs an AttributeError each time, a read a byte.
    for (const char *name : {"gettimeout", "send", "fileno"}) d[name] = sock.attr(name);
    d["_ws"] = o.ws;
    d["_peer"] = nb::str(o.peer->c_str());
    d["_reading"] = take(PyCapsule_New(new HandshakeReading(), nullptr, [](PyObject *c) {
        delete static_cast<HandshakeReading *>(PyCapsule_GetPointer(c, nullptr));
    }));
    return made;
}

namespace {

// The Proxy-Authorization header of a proxy's user and password, as the
// library writes it (Basic, the user alone when there is no password, UTF-8).
nb::object proxy_authorization(nb::handle auth) {
    static Lazy b64encode("base64", "b64encode");
    nb::object text = py::to_str(nb::borrow(auth)[0]);
    nb::object password = nb::borrow(auth)[1];
    if (py::truthy(password)) text = py::fcat({text, nb::str(":"), py::to_str(password)});
    return py::fcat({nb::str("Basic "), b64encode(text.attr("encode")("utf-8")).attr("decode")("ascii")});
}

// The opening's time ran out while its proxy (shown as "host:port"; None
// when there is none) was asked for the tunnel: the reason its time-out
// names (a name that did not resolve has named itself already).
void note_tunnel_time_out(const Opening &o, nb::handle proxy) {
    if (proxy.is_none() || !watching) return;
    note_time_out_reason(utf8(py::fcat({nb::str(("the " + *o.peer + "'s proxy ").c_str()), proxy,
                                        nb::str(" did not open the tunnel within "), nb::float_(watching->seconds),
                                        nb::str(" s")})));
}

// A failed connection of the opening as the library reports its own: a name
// that does not resolve is WebSocketAddressException, a refused or failed
// connect the socket's own error (ConnectionRefusedError, ...), a connect's
// time-out WebSocketTimeoutException, a proxy that does not open the tunnel
// (refused, cut, or an answer past the head's bounds)
// WebSocketProxyException naming it. Past the opening's time the error goes
// on as it is: the opening names its time-out.
[[noreturn]] void raise_connect_failure(nb::python_error &e, const Opening &o, nb::handle proxy) {
    static Lazy name_error("urllib3.exceptions", "NameResolutionError");
    static Lazy new_connection_error("urllib3.exceptions", "NewConnectionError");
    static Lazy connect_timeout("urllib3.exceptions", "ConnectTimeoutError");
    if (watched_fired() || watched_time_left() <= DEADLINE_SLACK_SEC) {
        note_tunnel_time_out(o, proxy);
        throw e;
    }
    nb::object text = py::to_str(e.value());
    if (e.matches(name_error.get())) raise_from(e, o.ws.attr("WebSocketAddressException"), text);
    if (e.matches(new_connection_error.get())) {
        nb::object cause = attr_or_nothing(e.value(), "__cause__");
        if (cause.is_valid() && PyObject_TypeCheck(cause.ptr(), (PyTypeObject *)PyExc_OSError))
            raise_obj(nb::handle((PyObject *)Py_TYPE(cause.ptr())), cause);
        raise_from(e, o.ws.attr("WebSocketException"), text);
    }
    if (e.matches(connect_timeout.get())) raise_from(e, o.ws.attr("WebSocketTimeoutException"), text);
    if (proxy.is_none() || !e.matches(PyExc_Exception)) throw e;
    raise_from(e, o.ws.attr("WebSocketProxyException"),
               py::fcat({nb::str(("The " + *o.peer + "'s proxy ").c_str()), proxy,
                         nb::str(" did not open the tunnel: "), text}));
}

}  // namespace

nb::object opening_socket(nb::handle webs, const Opening &o, nb::handle url, nb::dict options) {
    nb::handle ws = o.ws;
    auto option = [&](const char *name) -> nb::object {
        return options.contains(name) ? nb::object(options[name]) : nb::object(nb::none());
    };
    nb::object type = option("proxy_type");
    nb::object given_host = option("http_proxy_host");
    if (py::truthy(given_host) && !type.is_none() && !py::eq(type, nb::str("http")))
        return nb::none();  // a SOCKS proxy: the library's own way
    // The address as the library reads it for its handshake (host, port,
    // resource, TLS or not), read here once for the connection as well.
    nb::object parts = ws.attr("_url").attr("parse_url")(url);
    nb::object host = parts[0], port = parts[1];
    bool secure = py::truthy(parts[3]);
    nb::object given_port = option("http_proxy_port");
    nb::object proxy = ws.attr("_url").attr("get_proxy_info")(
        host, secure, given_host, given_port.is_none() ? nb::object(nb::int_(0)) : given_port,
        option("http_proxy_auth"), option("http_no_proxy"));
    nb::object proxy_host = proxy[0], proxy_port = proxy[1], proxy_auth = proxy[2];
    bool tunnel = py::truthy(proxy_host);
    // A proxy of the environment is read once as well.
    if (tunnel && !py::truthy(given_host))
        refuse_two_proxy_readings(nb::none(), nb::none(), ("The " + *o.peer + "'s proxy").c_str());
    if (tunnel && !py::truthy(proxy_port)) proxy_port = nb::int_(80);
    nb::object sock_opt = webs.attr("sock_opt");
    nb::object timeout = sock_opt.attr("timeout");
    nb::list socket_options = new_list(ws.attr("DEFAULT_SOCKET_OPTION"));
    nb::object own_options = sock_opt.attr("sockopt");
    if (py::truthy(own_options)) socket_options.attr("extend")(own_options);
    nb::object conn_class = nb::borrow(gateway_pools())["http"].attr("ConnectionCls");
    nb::object conn = conn_class(tunnel ? proxy_host : host, tunnel ? proxy_port : port,
                                 nb::arg("timeout") = timeout, nb::arg("socket_options") = socket_options);
    nb::object shown_proxy = nb::none();
    if (tunnel) {
        shown_proxy = py::fcat({py::to_str(proxy_host), nb::str(":"), py::to_str(proxy_port)});
        nb::dict headers;
        if (py::truthy(proxy_auth) && py::truthy(nb::borrow(proxy_auth)[0]))
            headers["Proxy-Authorization"] = proxy_authorization(proxy_auth);
        conn.attr("set_tunnel")(host, port, headers);
    }
    // The gateway's connection: the name resolved on the resolver's threads
    // and the connect within the time left, the socket noted before the
    // tunnel, the proxy's answer to CONNECT read as any reply head is.
    try {
        conn.attr("connect")();
    } catch (nb::python_error &e) {
        call_quietly(conn, "close");
        raise_connect_failure(e, o, shown_proxy);
    }
    nb::object sock = conn.attr("sock");
    conn.attr("sock") = nb::none();  // the connection is the websocket's from here on
    try {
        if (watched_fired()) {
            note_tunnel_time_out(o, shown_proxy);  // its answer cut short at the deadline
            raise_time_up();
        }
        if (secure) {
            bound_handshake(sock);
            sock = ws.attr("_http").attr("_ssl_socket")(sock, sock_opt.attr("sslopt"), host);
        }
        sock.attr("settimeout")(timeout);
    } catch (nb::python_error &) {
        call_quietly(sock, "close");
        throw;
    }
    return sock;
}

namespace {

// Whether `e`, raised by the library's connect of `self`, is its refusal of a
// redirect it was told not to follow (redirect_limit=0): the library's own
// WebSocketException, not one of its subclasses (a refused status is
// WebSocketBadStatusException), after a handshake whose answer it kept is a
// redirect (3xx: it keeps no other status short of 101).
bool redirect_refused(nb::handle self, nb::python_error &e, nb::handle ws) {
    if (!nb::handle((PyObject *)Py_TYPE(e.value().ptr())).is(ws.attr("WebSocketException"))) return false;
    nb::object response = nb::borrow(self.attr("__dict__")).attr("get")("handshake_response");
    if (response.is_none()) return false;
    nb::object status = response.attr("status");
    if (!PyLong_Check(status.ptr())) return false;
    long code = PyLong_AsLong(status.ptr());
    return code >= 300 && code < 400;
}

}  // namespace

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
    nb::object connect = function(
        "connect", "(self, url, **options)", [base](nb::handle self, nb::handle url, nb::dict options) {
            nb::object sock = nb::none();
            if (opening && (!options.contains("socket") || nb::handle(options["socket"]).is_none()))
                sock = opening_socket(self, *opening, url, options);
            if (!sock.is_none()) options["socket"] = sock;
            try {
                call_with(base.attr("connect"), self, nb::make_tuple(url), options);
            } catch (nb::python_error &e) {
                // A socket the library never took (it refused an option first).
                nb::object taken = nb::borrow(self.attr("__dict__")).attr("get")("_gateway_sock");
                if (!sock.is_none() && !taken.is(sock)) call_quietly(sock, "close");
                // Told to go elsewhere, with no redirect left to follow: the
                // opening follows redirects itself (websocket_hops), so the
                // answer is the handshake's, whatever the library makes of it
                // (from 1.9.1 it refuses it, its socket closed).
                if (opening && redirect_refused(self, e, opening->ws)) return;
                throw;
            }
        });
    nb::dict ns;
    ns["__module__"] = "kvr.gateway";
    ns["__doc__"] = "A websocket connection whose socket the opening's deadline knows.";
    ns["sock"] = import_attr("builtins", "property")(get, set);
    ns["connect"] = connect;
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

namespace {

// The library before 1.9 sends no connection to localhost or 127.0.0.1
// through a proxy unless a no_proxy list (the options', else the
// environment's no_proxy or NO_PROXY) says otherwise; from 1.9 it has no
// such default, and a loopback peer (a worker on this machine) would be
// asked for through the configured proxy. The opening keeps the earlier
// rule whichever release is installed, for its own connection and the
// library's (a SOCKS proxy's).
void keep_loopback_off_proxies(nb::dict options) {
    if (options.contains("http_no_proxy") && py::truthy(options["http_no_proxy"])) return;
    nb::object listed = env_get("no_proxy", env_get("NO_PROXY", nb::str("")));
    if (PyUnicode_Check(listed.ptr()) && py::truthy(listed.attr("replace")(" ", ""))) return;
    nb::list loopback;
    loopback.append(nb::str("localhost"));
    loopback.append(nb::str("127.0.0.1"));
    options["http_no_proxy"] = loopback;
}

}  // namespace

nb::object websocket_hops(nb::handle ws, nb::object url, nb::dict options, const std::string &peer) {
    options["redirect_limit"] = 0;  // redirects are followed here, not by the library
    keep_loopback_off_proxies(options);
    options["class_"] = gateway_websocket(ws);
    // The address as the library reads it and as the HTTP client reads it
    // must name one host, each redirect's too: the handshake carries
    // credentials.
    refuse_two_readings(url, ("The " + peer + "'s address").c_str());
    for (int hops = 0;; ++hops) {
        // No hop begins once the opening's time is up (each step of a hop
        // gets only the time left: see opening_socket).
        double left = watched_time_left();
        if (watched_fired() || left <= 0) raise(PyExc_TimeoutError, "the opening's time is up");
        nb::object webs = ws.attr("create_connection")(url, **options);
        end_handshake(webs);
        nb::object response = nb::none();
        if (py::has_attr(webs, "handshake_response")) response = webs.attr("handshake_response");
        if (response.is_none() || py::eq(response.attr("status"), nb::int_(101))) return webs;
        // Told to go elsewhere: this socket never became a websocket.
        call_quietly(webs, "shutdown");
        nb::object headers = response.attr("headers");
        nb::object location = py::truthy(headers) ? headers.attr("get")("location") : nb::none();
        if (detail::blank_location(location))
            raise_obj(ws.attr("WebSocketException"),
                      py::fcat({nb::str(("The " + peer + " answered the handshake with a redirect (").c_str()),
                                py::to_str(response.attr("status")), nb::str(") without a location")}));
        nb::object target = import_attr("urllib.parse", "urljoin")(url, py::to_str(location));
        refuse_two_readings(target, ("The " + peer + "'s redirect").c_str());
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

nb::list opening_secrets(nb::handle url, nb::dict options) {
    nb::list out;
    try_except(
        [&]() {
            nb::object header = options.contains("header") ? nb::object(options["header"]) : nb::object(nb::none());
            if (PyDict_Check(header.ptr())) {
                for (auto [k, v] : nb::borrow<nb::dict>(header))
                    if (secret_name(k)) add_secret(out, v, true);
            } else if (py::truthy(header)) {
                for (nb::handle line : header) {
                    if (!PyUnicode_Check(line.ptr())) continue;
                    nb::object parts = nb::borrow(line).attr("partition")(":");
                    if (secret_name(parts[0])) add_secret(out, parts[2].attr("strip")(), true);
                }
            }
            if (options.contains("cookie")) add_secret(out, options["cookie"]);
            nb::object auth = options.contains("http_proxy_auth") ? nb::object(options["http_proxy_auth"])
                                                                   : nb::object(nb::none());
            if (PyTuple_Check(auth.ptr()) && py::length(auth) == 2 && py::truthy(auth[0])) {
                add_secret(out, auth[1]);
                add_secret(out, proxy_authorization(auth), true);
            }
            add_address_secrets(out, url);
        },
        [](nb::python_error &) {});
    add_proxy_secrets(out, nb::none());
    longest_first(out);
    return out;
}

namespace {

// `value` (a text, or bytes read as UTF-8, their other bytes kept) with the
// secrets masked.
nb::object masked_value(nb::handle value, nb::handle secrets) {
    if (!PyBytes_Check(value.ptr())) return masked_secrets(value, secrets);
    nb::object text = nb::borrow(value).attr("decode")("utf-8", "surrogateescape");
    return masked_secrets(text, secrets).attr("encode")("utf-8", "surrogateescape");
}

}  // namespace

[[noreturn]] void raise_masked_opening_error(nb::python_error &e, nb::handle ws, nb::handle secrets) {
    nb::handle bad_status = ws.attr("WebSocketBadStatusException");
    if (!e.matches(bad_status)) raise_masked(e, secrets);
    // A refused handshake keeps its class and its fields (the status, the
    // reply's headers and body, which may echo the request), each masked.
    nb::object error = nb::borrow(e.value());
    nb::object text = py::to_str(error);
    nb::object shown = masked_secrets(text, secrets);
    if (py::eq(shown, text)) throw e;
    nb::object headers = attr_or_nothing(error, "resp_headers");
    if (headers.is_valid() && PyDict_Check(headers.ptr())) {
        nb::dict masked;
        for (auto [k, v] : nb::borrow<nb::dict>(headers)) masked[k] = masked_value(v, secrets);
        headers = masked;
    }
    nb::object body = attr_or_nothing(error, "resp_body");
    nb::object status_message = attr_or_nothing(error, "status_message");
    auto or_none = [](nb::object o) { return o.is_valid() ? o : nb::object(nb::none()); };
    nb::object made = nb::borrow(bad_status)(shown, or_none(attr_or_nothing(error, "status_code")),
                                             masked_value(or_none(status_message), secrets), or_none(headers),
                                             body.is_valid() ? masked_value(body, secrets) : nb::object(nb::none()));
    made.attr("__suppress_context__") = true;
    raise_obj(bad_status, made);
}

[[noreturn]] void raise_handshake_timeout(nb::handle ws, const std::string &peer, double seconds,
                                         const std::string &why) {
    nb::object head = py::fcat({nb::str(("The " + peer + " did not complete the websocket handshake within ").c_str()),
                                nb::float_(seconds)});
    raise_obj(ws.attr("WebSocketTimeoutException"),
              why.empty() ? py::fcat({head, nb::str(" s; the connection was closed")})
                          : py::fcat({head, nb::str(" s: "), nb::str(why.c_str())}));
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
    nb::list secrets = detail::opening_secrets(url, options);
    try {
        webs = deadline.watch([&]() { return detail::websocket_hops(ws, url, options, who); });
    } catch (nb::python_error &e) {
        // A read refused at the end (expired) may come before the watchdog
        // has marked the deadline fired.
        bool expired = deadline.expired();
        deadline.disarm();
        if (expired) detail::raise_handshake_timeout(ws, who, deadline.seconds(), deadline.why());
        detail::raise_masked_opening_error(e, ws, secrets);
    }
    deadline.disarm();
    if (deadline.fired()) {
        call_quietly(webs, "shutdown");
        detail::raise_handshake_timeout(ws, who, deadline.seconds(), deadline.why());
    }
    return webs;
}

}  // namespace kvr
