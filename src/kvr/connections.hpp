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
//   ends those phases too; a connection kept from an earlier request notes
//   its socket again as each request begins on it (in that request's
//   deadline), and sends nothing once a deadline has fired; a proxy's reply
//   to CONNECT is bounded as a websocket handshake's reply head is (at most
//   100 header lines, 64 KiB in all: BoundedHead);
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
// - a request with a body that asks for "Expect: 100-continue" (an object
//   storage client's upload of a file-like body) sends its head, then waits
//   for the peer's first answer as that client's own HTTP client does: a
//   second at most, within the time left; "100 Continue" (or no answer in
//   the wait) and the body follows, a final answer first and that is the
//   reply, the body never sent and the connection closed after it;
// - a proxy's answer to CONNECT refused by its bounds carries the proxy
//   (TUNNEL_REFUSAL_ATTR) for the call's error to name it.
inline bool watched_fired() {
    for (DeadlineState *d = watching; d; d = d->outer)
        if (d->fired) return true;
    return false;
}

// Seconds left to the earliest end of the deadlines watching the thread
// (infinite when none is armed).
double watched_time_left();

// The descriptor of a noted socket; -1 once it is closed or detached (for
// a TLS socket that now holds it), or when `sock` is no socket.
long noted_descriptor(nb::handle sock);

// `sock` noted in every deadline watching the thread (once); the sockets
// noted before whose descriptor is gone (closed, or detached for the TLS
// socket noted now) are let go.
void note_socket(nb::handle sock);

// The socket a connection reads through `reads` (its `sock`): `reads`
// itself when it is a socket, else the socket under the wrapper (TLS inside
// a proxy's TLS tunnel reads through the tunnel's socket, its `socket`);
// None when there is none.
nb::object socket_read_through(nb::handle reads);

void shut_down_socket(nb::handle sock);

// The socket the connection reads now (see socket_read_through) noted in
// the deadlines watching the thread, and shut down at once when one has
// fired. One that cannot be found while a deadline watches is refused
// (RuntimeError): its reads would outlast the deadline.
void note_read_socket(nb::handle conn);

// The time-out of the socket the connection reads cut to the time left to
// the deadlines watching the thread: the TLS handshake that runs on it next
// keeps that time-out as one bound over the whole handshake (none is left:
// the socket is shut down, and the handshake fails at once).
void bound_handshake(nb::handle sock);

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

// Most bytes of a reply head read line by line (a proxy's answer to
// CONNECT, a websocket handshake's reply): 64 KiB, the HTTP client's limit
// of one line, over the whole head.
inline constexpr Py_ssize_t MOST_HEAD_BYTES = 64 * 1024;

// A reader of a reply head that refuses its line past MOST_HEAD_LINES (the
// HTTP client's own words, HTTPException "got more than 100 headers") and
// the head past MOST_HEAD_BYTES ("got more than 65536 bytes in the reply
// head"), never reading past that bound; the rest is the reader's.
nb::object make_bounded_head();

// The HTTP client's reply class, skipping informational replies (see above):
// one class for the process (kept in the toolkit's library), so every
// module's replies are instances of it.
nb::handle gateway_response();

// The reply class of a proxy's answer to CONNECT: its head read through a
// BoundedHead (one for the process).
nb::handle tunnel_response();

[[noreturn]] inline void raise_time_up() { raise(PyExc_TimeoutError, "the call's time is up"); }

// The connection's own time-out, or the time left when that ends sooner.
void bound_connect_timeout(nb::handle conn, double left);

// base._new_conn(conn) within the time left (see above).
nb::object new_conn_within(nb::handle base, nb::handle conn);

nb::object connection_class(const char *name, const char *base_name);

// The gateway's pool classes by scheme ("http", "https"), one registry
// for the process (kept in the toolkit's library).
nb::handle gateway_pools();

// The pool classes of a pool manager made the gateway's: urllib3's own
// PoolManager and ProxyManager, by identity (a SOCKS proxy's manager, a
// subclass, keeps its own).
void use_gateway_pools(nb::handle manager);

// The attribute of a proxy's CONNECT answer refused by its bounds (the
// HTTP client's HTTPException) naming that proxy (masked): the call's error
// names it (detail::raise_tunnel_refusal, replies.hpp).
inline constexpr const char *TUNNEL_REFUSAL_ATTR = "_kvr_tunnel_proxy";

// The adapter's attribute holding the socket options its pool managers give
// their sockets (gateway_pool).
inline constexpr const char *SOCKET_OPTIONS_ATTR = "_kvr_socket_options";

// The request target of `url`: its path and query ("/" when it has no path),
// or the whole address (`absolute`: a plain-HTTP request through a proxy).
nb::object request_target(nb::handle url, bool absolute);

}  // namespace detail

// A socket a client opened itself (a websocket's, not the gateway's
// adapter's), noted in the deadlines watching this thread (CallDeadline::watch)
// so that their time ends it too; shut down at once when one has fired.
inline void note_call_socket(nb::handle sock) {
    detail::note_socket(sock);
    if (detail::watched_fired()) detail::shut_down_socket(sock);
}

// The gateway's transport adapter class for the requests package: its
// connections note their sockets in the deadline of the call. One class for
// the process (kept in the toolkit's library).
nb::handle gateway_adapter();

// `session` (a requests.Session) sending through the gateway's adapter, and
// working out no redirect of its own: the gateway follows them, so the
// session's resolution of a next request (which it runs even when told not
// to follow, and which fails on some Location headers) is left out. The
// adapter keeps the HTTP client's default of 10 connections to a host.
void mount_gateway(nb::handle session);

// The kept connections of a client that sends its own prepared requests (an
// object storage client): a gateway adapter, not mounted on any session, of
// at most `pool_size` connections to a host (the HTTP client's default, 10,
// for 0), its pool managers (the direct one and one per proxy) giving each
// socket they connect `socket_options` (urllib3's list of setsockopt
// arguments: TCP_NODELAY, SO_KEEPALIVE, ...; None for urllib3's default).
// Its `close()` closes every connection it keeps.
nb::object gateway_pool(Py_ssize_t pool_size = 0, nb::handle socket_options = nb::none());

// `method` `url` sent on `pool` (gateway_pool) with `headers` and `body`
// (sent in chunks when `chunked`: an iterable of its pieces) through `proxy`
// (an address; None: direct), each wait within `timeout` (a urllib3 Timeout
// or seconds): the HTTP client's reply (urllib3's HTTPResponse), its body
// unread and as sent (no content decoding); once read to its end its
// connection goes back to the pool. Nothing is retried and no redirect
// followed. `verify` is the certificate check (True: the HTTP client's
// default bundle; False; or a bundle's path). Run it inside a
// CallDeadline's watch: the pool's connections are the gateway's, each phase
// within the time left (bounded_send is the gateway's road of it).
nb::object open_on_pool(nb::handle pool, nb::handle method, nb::handle url, nb::handle headers, nb::handle body,
                        nb::handle proxy, nb::handle verify, nb::handle timeout, bool chunked);

// A new session of `requests_module` (the requests package, or what a test
// put in its place) for several requests through the gateway (of one call,
// or of a client that keeps its connections): a requests.Session is
// mounted with the gateway's adapter (see mount_gateway).
nb::object gateway_session(nb::handle requests_module);

}  // namespace kvr
