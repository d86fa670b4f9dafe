// Names given to a file loader that are addresses, and the calls of
// third-party clients the package starts.
//
// pandas opens a name it reads as an address (an http, ftp or file URL, or
// any "<scheme>://" path fsspec serves: s3, gs, ...) by itself, outside the
// gateway: no deadline over the whole fetch, no limit on the body, and a
// pickle fetched that way is unpickled. A loader hands pandas
// loader_source(name) instead: a local path as it is, an http(s) address
// fetched through the gateway (bounded_request: one deadline, the body
// limit, redirects and credentials kept to the origin, the address read
// once) as the bytes of its reply, any other address refused.
//
// A third-party client (the tracking library, say) sends through its own
// HTTP stack, whose time-outs bound each socket wait and never the whole of
// a reply that drips. within_client_deadline(call, timeout, f) runs f under
// a CallDeadline that knows the sockets the client uses on this thread: the
// interpreter's audit events "socket.connect" (raised by every socket's
// connect, before it connects) and "http.client.send" (raised before each
// request of an HTTP connection, a connection kept from an earlier call
// too) note each one while a deadline is watching the thread, and refuse the
// connect or send once that deadline has fired.
//
// Not included by kvr.hpp: `#include <kvr/fetched.hpp>` where loaders or
// third-party clients are called.
#pragma once

#include "replies.hpp"

#include <cstring>

namespace kvr {

// Whether pandas opens `name` itself as an address rather than as a local
// path: its own two tests (a URL of a scheme urllib knows, or a
// "<scheme>://" path for fsspec), after a path-like object is made text as
// pandas makes it. Buffers and other objects are no address.
bool names_an_address(nb::handle name);

// What a file loader reads for `name`: the name as it is when pandas would
// read it as a local path (or it is a buffer); for an http(s) address, the
// reply's bytes in a BytesIO, fetched with `client()` (the requests module
// as the caller binds it, asked for only then: reading local files never
// imports the HTTP client) through the gateway within `timeout`, a failed
// reply being requests' HTTPError naming the call and the status; any other
// address is refused with ValueError before anything is fetched. The
// address itself is never quoted (it may carry a password).
template <class Client>
nb::object loader_source(const ReplyCall &c, Client &&client, nb::handle name, nb::handle timeout) {
    if (!names_an_address(name)) return nb::borrow(name);
    static Lazy urlsplit("urllib.parse", "urlsplit");
    nb::object url = PyUnicode_Check(name.ptr()) ? nb::borrow(name) : take(PyOS_FSPath(name.ptr()));
    nb::object scheme = urlsplit(url).attr("scheme").attr("lower")();
    if (!py::eq(scheme, nb::str("http")) && !py::eq(scheme, nb::str("https")))
        raise_obj(PyExc_ValueError,
                  py::fcat({nb::str(c.call), nb::str(": "), nb::repr(scheme),
                            nb::str(" addresses are not read; give a local path or an http(s) address. "
                                    "Nothing was fetched.")}));
    nb::dict kwargs;
    kwargs["timeout"] = timeout;
    nb::object reply = bounded_request(c, client(), "get", url, kwargs);
    nb::object status = reply.attr("status_code");
    if (checked(PyObject_RichCompareBool(status.ptr(), nb::int_(400).ptr(), Py_GE)) == 1)
        raise_obj(import_attr("requests.exceptions", "HTTPError"),
                  py::fcat({nb::str(c.call), nb::str(" failed: "), status, nb::str(" "), reply.attr("reason"),
                            nb::str(": "), reply.attr("text")}));
    return import_attr("io", "BytesIO")(reply.attr("content"));
}

namespace detail {

// The audit hook: the socket a client connects ("socket.connect", raised
// before it connects) or sends a request on ("http.client.send", raised
// before each request of a connection, a reused one too: its `sock`), on a
// thread that a deadline watches, is noted in it (and in the deadlines
// around it) once; after one has fired, the connect or send is refused.
// Every other event passes at the cost of a comparison or two.
// The event that tells whether the hook runs (see client_sockets_watched).
inline constexpr const char *HOOK_PROBE = "kvr.client_sockets.probe";

int note_client_socket(const char *event, PyObject *args, void *heard);

// Whether the hook is in place in this module, added at the first ask. An
// audit hook already there may refuse the addition: with a RuntimeError the
// interpreter then reports success without adding it, so a probe event
// tells whether it runs. Kept in a plain flag under the interpreter's lock
// (a guarded static would deadlock when the hooks that run meanwhile let
// another thread in that asks too: adding it twice does no harm).
bool client_sockets_watched();

}  // namespace detail

// f() (calls of a third-party client) within one deadline of `timeout` (a
// requests-style time-out): every socket the client connects or sends a
// request on, on this thread, meanwhile is shut down when the time is up,
// nothing further connects or is sent, and f's outcome then becomes
// ReadTimeout naming the call (within_deadline).
// Give the client its own per-wait time-out too (a connect in progress is
// not ended by the shutdown) and no retries with pauses between them.
template <typename F> auto within_client_deadline(const char *call, nb::handle timeout, F &&f) -> decltype(f()) {
    // Once per module (each module has its own record of the watching
    // deadline); the hook stays for the interpreter's life, inert outside a
    // watch. Refused, the call fails at once rather than run unbounded.
    if (!detail::client_sockets_watched())
        raise(PyExc_RuntimeError, "could not watch the sockets of a third-party client: an audit hook refused "
                                  "the one that bounds its calls");
    return within_deadline(call, timeout, std::forward<F>(f));
}

}  // namespace kvr
