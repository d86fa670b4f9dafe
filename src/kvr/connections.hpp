// The gateway's transport for the requests package: its own urllib3
// connection and pool classes, each phase of a connection within the
// deadlines watching the thread (the sockets of a call noted, TLS sockets
// included), informational (1xx) replies skipped, a proxy's answer to
// CONNECT bounded; the adapter that uses them and a session mounted with it.
//
// Not included by kvr.hpp: included by replies.hpp (the gateway), which is
// what module code includes.
#pragma once

#include "deadline.hpp"
#include "resolver.hpp"
#include "util.hpp"

#include <cmath>
#include <limits>
#include <mutex>

namespace kvr {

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

}  // namespace kvr
