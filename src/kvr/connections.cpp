// The gateway's transport's out-of-line code (see connections.hpp).
#include "kvr/connections.hpp"
#include "kvr/masking.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace kvr {

namespace detail {

double watched_time_left() {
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

long noted_descriptor(nb::handle sock) {
    static Lazy plain_socket("_socket", "socket");
    return try_except([&]() { return nb::cast<long>(plain_socket.get().attr("fileno")(sock)); },
                      [](nb::python_error &) { return -1L; });
}

void note_socket(nb::handle sock) {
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

nb::object socket_read_through(nb::handle reads) {
    static Lazy plain_socket("_socket", "socket");
    nb::object o = nb::borrow(reads);
    for (int depth = 0; depth < 8 && o.is_valid() && !o.is_none(); ++depth) {
        if (py::is_instance(o, plain_socket.get())) return o;
        o = attr_or_nothing(o, "socket");
    }
    return nb::none();
}

void shut_down_socket(nb::handle sock) {
    try_except([&]() { import_attr("_socket", "socket").attr("shutdown")(sock, 2); }, [](nb::python_error &) {});
}

void note_read_socket(nb::handle conn) {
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

void bound_handshake(nb::handle sock) {
    double left = watched_time_left();
    if (std::isinf(left) || sock.is_none()) return;
    if (left <= 0) return shut_down_socket(sock);
    nb::object t = sock.attr("gettimeout")();
    if (t.is_none() || nb::cast<double>(t) > left) sock.attr("settimeout")(nb::float_(left));
}

nb::object make_bounded_head() {
    nb::dict ns;
    ns["__init__"] = function("__init__", "(self, fp)", [](nb::handle self, nb::handle fp) {
        self.attr("_fp") = fp;
        self.attr("_lines") = 0;
        self.attr("_bytes") = 0;
    });
    ns["readline"] = function("readline", "(self, limit=-1)", [](nb::handle self, nb::handle limit) {
        long lines = nb::cast<long>(self.attr("_lines")) + 1;
        self.attr("_lines") = lines;
        if (lines > MOST_HEAD_LINES)
            raise_obj(import_attr("http.client", "HTTPException"),
                      py::fcat({nb::str("got more than "), nb::int_(MOST_HEAD_LINES - 2), nb::str(" headers")}));
        // One byte past the room left at most: enough to tell the head went past it.
        Py_ssize_t had = nb::cast<Py_ssize_t>(self.attr("_bytes"));
        Py_ssize_t most = MOST_HEAD_BYTES - had + 1;
        Py_ssize_t asked = limit.is_none() ? -1 : nb::cast<Py_ssize_t>(limit);
        nb::object line = self.attr("_fp").attr("readline")(asked < 0 || asked > most ? most : asked);
        had += py::length(line);
        self.attr("_bytes") = had;
        if (had > MOST_HEAD_BYTES)
            raise_obj(import_attr("http.client", "HTTPException"),
                      py::fcat({nb::str("got more than "), nb::int_(MOST_HEAD_BYTES), nb::str(" bytes in the reply head")}));
        return line;
    });
    ns["__getattr__"] = function("__getattr__", "(self, name)", [](nb::handle self, nb::handle name) {
        return nb::getattr(nb::borrow(self.attr("__dict__"))["_fp"], name);
    });
    return new_class("BoundedHead", nb::borrow((PyObject *)&PyBaseObject_Type), ns);
}

nb::object make_gateway_response() {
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

nb::handle gateway_response() {
    static Lazy cls(make_gateway_response);
    return cls.get();
}

nb::object make_tunnel_response() {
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

nb::handle tunnel_response() {
    static Lazy cls(make_tunnel_response);
    return cls.get();
}

void bound_connect_timeout(nb::handle conn, double left) {
    static Lazy real("numbers", "Real");
    nb::object t = conn.attr("timeout");
    bool number = PyLong_CheckExact(t.ptr()) || PyFloat_CheckExact(t.ptr()) ||
                  (!PyBool_Check(t.ptr()) && py::is_instance(t, real.get()));
    if (!number || nb::cast<double>(nb::float_(t)) > left) conn.attr("timeout") = nb::float_(left);
}

nb::object new_conn_within(nb::handle base, nb::handle conn) {
    double left = watched_time_left();
    if (watched_fired() || left <= 0) raise_time_up();
    if (std::isinf(left)) return base.attr("_new_conn")(conn);
    bound_connect_timeout(conn, left);
    nb::object host = conn.attr("_dns_host");
    if (numeric_host(host)) return base.attr("_new_conn")(conn);
    nb::list addresses = resolve_within(conn, host, left);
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

// Whether a request's headers ask for "Expect: 100-continue" (an object
// storage client's upload of a file-like body).
bool expects_continue(nb::handle headers) {
    auto text_of = [](nb::handle v) -> std::string {
        if (PyUnicode_Check(v.ptr())) return lower(utf8(v));
        if (PyBytes_Check(v.ptr())) return lower(std::string(PyBytes_AS_STRING(v.ptr()), PyBytes_GET_SIZE(v.ptr())));
        return std::string();
    };
    auto continues = [&](nb::handle value) {
        std::string v = text_of(value);
        size_t a = v.find_first_not_of(" \t"), b = v.find_last_not_of(" \t");
        return a != std::string::npos && v.substr(a, b - a + 1) == "100-continue";
    };
    if (headers.is_none()) return false;
    if (PyDict_CheckExact(headers.ptr())) {  // a prepared request's own (an object storage client's)
        PyObject *k, *v;
        Py_ssize_t pos = 0;
        while (PyDict_Next(headers.ptr(), &pos, &k, &v))
            if (PyUnicode_Check(k) && PyUnicode_GET_LENGTH(k) == 6 && text_of(k) == "expect") return continues(v);
        return false;
    }
    // A mapping whose keys are read in any case (requests', urllib3's).
    if (!PyObject_HasAttrString(headers.ptr(), "get")) return false;
    nb::object value = headers.attr("get")("Expect");
    return !value.is_none() && continues(value);
}

// The reply class of an answer whose status line was read before the body
// was sent (await_continue): that status given first, and the connection
// closed after it (the endpoint never had the body it announced).
nb::object make_early_response() {
    nb::handle base = gateway_response();
    nb::dict ns;
    ns["_read_status"] = function("_read_status", "(self)", [base](nb::handle self) -> nb::object {
        nb::object kept = nb::borrow(self.attr("__dict__")).attr("pop")("_kvr_status", nb::none());
        if (!kept.is_none()) return kept;
        return base.attr("_read_status")(self);
    });
    ns["begin"] = function("begin", "(self)", [base](nb::handle self) {
        base.attr("begin")(self);
        self.attr("will_close") = true;
    });
    return new_class("GatewayEarlyResponse", base, ns);
}

// After the head of a request that asked for "Expect: 100-continue": the
// endpoint's first answer waited for as the object storage client's own
// HTTP client waits for it, a second at most (and never past the time left
// to the deadlines watching the thread, nor the socket's own time-out): a
// first byte of it within that wait (a readable socket is not enough: a
// TLS server sends session tickets unasked), then its head read within the
// bounds of a reply head (BoundedHead). "100 Continue" (after any other interim
// reply): the body follows. A final status: the endpoint answered before
// the body, which is not sent (the connection's send does nothing until the
// reply is read, whose status is the one read here; the connection is
// closed after it). No answer within the wait: the body is sent, as the
// client sends it to an endpoint that ignores the header.
void await_continue(nb::handle conn) {
    static Lazy bounded_head(make_bounded_head);
    static Lazy early_response(make_early_response);
    static Lazy parse_headers("http.client", "parse_headers");
    double wait = std::min(1.0, watched_time_left());
    if (watched_fired() || wait <= 0) raise_time_up();
    nb::object sock = conn.attr("sock");
    if (sock.is_none()) return;
    // The answer's first byte, within the wait (a socket that is readable
    // may hold no answer: a TLS session ticket the server sends unasked).
    nb::object first;
    {
        nb::object kept = sock.attr("gettimeout")();
        struct Back {
            nb::handle sock, kept;
            ~Back() { call_quietly(sock, "settimeout", kept); }
        } back{sock, kept};
        if (!kept.is_none()) wait = std::min(wait, nb::cast<double>(kept));
        sock.attr("settimeout")(nb::float_(wait));
        first = try_except([&]() -> nb::object { return sock.attr("recv")(1); },
                           [](nb::python_error &e) -> nb::object {
                               if (!e.matches(PyExc_TimeoutError)) throw;
                               return nb::bytes("", 0);
                           });
    }
    if (PyBytes_GET_SIZE(first.ptr()) == 0) return;  // no answer: the body is sent
    nb::object raw = sock.attr("makefile")("rb", 0);
    AtExit closer(raw, "close");
    nb::object fp = bounded_head(raw);
    for (;;) {
        nb::object line = fp.attr("readline")(MOST_HEAD_BYTES + 1);
        if (first.is_valid()) {  // the status line's first byte, read above
            line = take(PyNumber_Add(first.ptr(), line.ptr()));
            first = nb::object();
        }
        nb::list parts = nb::borrow<nb::list>(line.attr("split")(nb::none(), 2));
        long code = -1;
        if (py::length(parts) >= 2 && py::truthy(nb::object(parts[0]).attr("startswith")(nb::bytes("HTTP/", 5))))
            code = try_except([&]() { return nb::cast<long>(nb::int_(nb::object(parts[1]))); },
                              [](nb::python_error &) { return -1L; });
        if (code < 100 || code > 999)
            raise_obj(import_attr("http.client", "BadStatusLine"), nb::repr(line));
        if (code == 100 || (code > 101 && code < 200)) {
            parse_headers(fp);  // an interim reply's head, read and let go
            if (code == 100) return;
            continue;
        }
        nb::object reason = py::length(parts) > 2 ? nb::object(nb::object(parts[2]).attr("decode")("iso-8859-1").attr("strip")())
                                                  : nb::object(nb::str(""));
        nb::object status = nb::make_tuple(nb::object(parts[0]).attr("decode")("iso-8859-1"), nb::int_(code), reason);
        nb::handle self = conn;  // the connection holds these two until its reply is made
        conn.attr("send") = function("send", "(data)", [](nb::handle) {});
        conn.attr("response_class") = function(
            "response_class", "(sock, *args, **kwargs)", [self, status](nb::handle s, nb::tuple args, nb::dict kwargs) {
                nb::object reply = call_with(early_response.get(), s, args, kwargs);
                reply.attr("_kvr_status") = status;
                for (const char *name : {"send", "response_class"})
                    if (PyObject_DelAttrString(self.ptr(), name) != 0) PyErr_Clear();
                return reply;
            });
        return;
    }
}

// A request's headers and body as urllib3 passes them to the connection's
// request(method, url, body=None, headers=None, ...).
nb::object request_argument(nb::tuple args, nb::dict kwargs, Py_ssize_t at, const char *name) {
    if (py::length(args) > at) return args[at];
    if (kwargs.contains(name)) return kwargs[name];
    return nb::none();
}

nb::object connection_class(const char *name, const char *base_name) {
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
    ns["request"] = function("request", "(self, *args, **kwargs)",
                             [base](nb::handle self, nb::tuple args, nb::dict kwargs) {
                                 // A connection kept from an earlier request: its socket
                                 // noted in this request's deadline (a new one notes its
                                 // own as it connects).
                                 if (watching) {
                                     if (watched_fired()) raise_time_up();
                                     note_read_socket(self);
                                 }
                                 // An earlier early answer's send and reply class, should
                                 // that reply never have been read.
                                 nb::object own = nb::borrow(self.attr("__dict__"));
                                 for (nb::handle name : {KVR_S("send"), KVR_S("response_class"), KVR_S("endheaders")})
                                     if (found(PyDict_GetItemWithError(own.ptr(), name.ptr())).is_valid())
                                         checked(PyDict_DelItem(own.ptr(), name.ptr()));
                                 if (request_argument(args, kwargs, 2, "body").is_none() ||
                                     !expects_continue(request_argument(args, kwargs, 3, "headers")))
                                     return call_with(base.attr("request"), self, args, kwargs);
                                 // The head sent, then the endpoint's first answer waited for.
                                 own["endheaders"] = function("endheaders", "(*args, **kwargs)",
                                                              [base, self](nb::tuple a, nb::dict k) {
                                                                  call_with(base.attr("endheaders"), self, a, k);
                                                                  await_continue(self);
                                                              });
                                 struct Back {
                                     nb::handle dict;
                                     ~Back() {
                                         nb::error_scope in_flight;
                                         if (PyDict_DelItemString(dict.ptr(), "endheaders") != 0) PyErr_Clear();
                                     }
                                 } back{own};
                                 return call_with(base.attr("request"), self, args, kwargs);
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
        try {
            base.attr("_tunnel")(self);
        } catch (nb::python_error &e) {
            // The answer to CONNECT refused by its bounds: the error marked
            // with the proxy it came from, for the call's error to name.
            if (e.matches(import_attr("http.client", "HTTPException"))) {
                nb::object proxy = attr_or_nothing(self, "proxy");
                nb::object named = proxy.is_valid() && !proxy.is_none()
                                       ? nb::object(masked_address(py::to_str(proxy)))
                                       : nb::object(py::fcat({py::to_str(self.attr("host")), nb::str(":"),
                                                              py::to_str(self.attr("port"))}));
                if (PyObject_SetAttrString(e.value().ptr(), TUNNEL_REFUSAL_ATTR, named.ptr()) != 0) PyErr_Clear();
            }
            throw;
        }
        bound_handshake(self.attr("sock"));  // the TLS inside the tunnel
    });
    return new_class(name, base, ns);
}

nb::object make_gateway_pools() {
    nb::dict ns_http, ns_https, pools;
    ns_http["ConnectionCls"] = connection_class("GatewayHTTPConnection", "HTTPConnection");
    ns_https["ConnectionCls"] = connection_class("GatewayHTTPSConnection", "HTTPSConnection");
    pools["http"] = new_class("GatewayHTTPConnectionPool", import_attr("urllib3.connectionpool", "HTTPConnectionPool"),
                              ns_http);
    pools["https"] = new_class("GatewayHTTPSConnectionPool",
                               import_attr("urllib3.connectionpool", "HTTPSConnectionPool"), ns_https);
    return pools;
}

nb::handle gateway_pools() {
    static Lazy pools(make_gateway_pools);
    return pools.get();
}

void use_gateway_pools(nb::handle manager) {
    static Lazy pool_manager("urllib3.poolmanager", "PoolManager");
    static Lazy proxy_manager("urllib3.poolmanager", "ProxyManager");
    nb::handle type = (PyObject *)Py_TYPE(manager.ptr());
    if (type.is(pool_manager.get()) || type.is(proxy_manager.get()))
        manager.attr("pool_classes_by_scheme") = gateway_pools();
}

// The socket options an adapter was given (gateway_pool) added to a pool
// manager's arguments, unless they name their own.
void add_socket_options(nb::handle adapter, nb::dict &kwargs) {
    nb::object options = attr_or_nothing(adapter, SOCKET_OPTIONS_ATTR);
    if (options.is_valid() && !options.is_none() && !kwargs.contains("socket_options"))
        kwargs["socket_options"] = options;
}

nb::object make_gateway_adapter() {
    nb::object base = import_attr("requests.adapters", "HTTPAdapter");
    nb::dict ns;
    // socket_options=[...] (gateway_pool) kept before the adapter makes its
    // pool manager, which it does as it is made.
    ns["__init__"] = function("__init__", "(self, *args, **kwargs)",
                              [base](nb::handle self, nb::tuple args, nb::dict kwargs) {
                                  if (kwargs.contains("socket_options")) {
                                      self.attr(SOCKET_OPTIONS_ATTR) = kwargs["socket_options"];
                                      PyDict_DelItemString(kwargs.ptr(), "socket_options");
                                  }
                                  call_with(base.attr("__init__"), self, args, kwargs);
                              });
    ns["init_poolmanager"] = function("init_poolmanager", "(self, *args, **kwargs)",
                                      [base](nb::handle self, nb::tuple args, nb::dict kwargs) {
                                          add_socket_options(self, kwargs);
                                          call_with(base.attr("init_poolmanager"), self, args, kwargs);
                                          use_gateway_pools(self.attr("poolmanager"));
                                      });
    ns["proxy_manager_for"] = function("proxy_manager_for", "(self, proxy, **kwargs)",
                                       [base](nb::handle self, nb::handle proxy, nb::dict kwargs) {
                                           add_socket_options(self, kwargs);
                                           nb::object m = call_with(base.attr("proxy_manager_for"), self,
                                                                    nb::make_tuple(proxy), kwargs);
                                           use_gateway_pools(m);
                                           return m;
                                       });
    return new_class("GatewayAdapter", base, ns);
}

}  // namespace detail

nb::handle gateway_adapter() {
    static Lazy adapter(detail::make_gateway_adapter);
    return adapter.get();
}

void mount_gateway(nb::handle session) {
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

nb::object gateway_pool(Py_ssize_t pool_size, nb::handle socket_options) {
    nb::dict kwargs;
    if (pool_size > 0) kwargs["pool_maxsize"] = pool_size;
    if (!socket_options.is_none()) kwargs["socket_options"] = socket_options;
    return take(PyObject_Call(gateway_adapter().ptr(), nb::tuple().ptr(), kwargs.ptr()));
}

namespace detail {

nb::object request_target(nb::handle url, bool absolute) {
    if (absolute) return nb::borrow(url);
    std::string u = utf8(url);
    size_t start = u.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    size_t path = u.find_first_of("/?#", start);
    std::string target = path == std::string::npos ? std::string() : u.substr(path);
    size_t fragment = target.find('#');
    if (fragment != std::string::npos) target.resize(fragment);
    if (target.empty() || target[0] != '/') target.insert(0, "/");
    return nb::str(target.c_str(), target.size());
}

}  // namespace detail

nb::object open_on_pool(nb::handle pool, nb::handle method, nb::handle url, nb::handle headers, nb::handle body,
                        nb::handle proxy, nb::handle verify, nb::handle timeout, bool chunked) {
    static Lazy no_retries([]() -> nb::object { return import_attr("urllib3.util", "Retry")(false); });
    bool proxied = !proxy.is_none();
    nb::object manager = proxied ? nb::object(pool.attr("proxy_manager_for")(proxy)) : nb::object(pool.attr("poolmanager"));
    nb::object conn = manager.attr("connection_from_url")(url);
    nb::object bundle = nb::borrow(verify);
    if (verify.is(Py_True)) {
        static Lazy default_bundle(+[]() -> nb::object { return import_attr("requests.certs", "where")(); });
        bundle = nb::borrow(default_bundle.get());
    }
    pool.attr("cert_verify")(conn, url, bundle, nb::none());
    // Through a proxy, a plain-HTTP request names the whole address (the proxy
    // forwards it); an HTTPS one goes through a tunnel to the host, as a
    // direct one does.
    bool absolute = proxied && PyUnicode_Check(url.ptr()) &&
                    lower(utf8(nb::object(url.attr("partition")(":")[0]))) == "http";
    nb::dict kwargs;
    kwargs["method"] = method;
    kwargs["url"] = detail::request_target(url, absolute);
    kwargs["body"] = body;
    kwargs["headers"] = headers;
    kwargs["retries"] = no_retries.get();
    kwargs["assert_same_host"] = false;
    kwargs["preload_content"] = false;
    kwargs["decode_content"] = false;
    kwargs["chunked"] = chunked;
    kwargs["timeout"] = timeout;
    return take(PyObject_Call(conn.attr("urlopen").ptr(), nb::tuple().ptr(), kwargs.ptr()));
}

nb::object gateway_session(nb::handle requests_module) {
    nb::object session = requests_module.attr("Session")();
    if (py::is_instance(session, import_attr("requests", "Session"))) mount_gateway(session);
    return session;
}

}  // namespace kvr
