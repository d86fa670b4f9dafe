// The out-of-line code of the websocket connections (see websocket.hpp).
#include "kvr/websocket.hpp"

#include <cmath>
#include <string>

namespace kvr {

namespace detail {

nb::object make_gateway_websocket(nb::handle base) {
    nb::object get = function("sock", "(self)", [](nb::handle self) -> nb::object {
        return nb::borrow(self.attr("__dict__")).attr("get")("_gateway_sock");
    });
    nb::object set = function("sock", "(self, sock)", [](nb::handle self, nb::handle sock) {
        note_websocket_socket(sock);
        self.attr("__dict__")["_gateway_sock"] = sock;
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
    try {
        webs = deadline.watch([&]() { return detail::websocket_hops(ws, url, options, who); });
    } catch (nb::python_error &) {
        deadline.disarm();
        if (deadline.fired()) detail::raise_handshake_timeout(ws, who, deadline.seconds());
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
