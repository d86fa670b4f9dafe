// The websocket connections the package opens, the one way it opens them
// (websocket-client): one deadline over the whole opening, redirects of the
// handshake followed here and only within the origin.
//
// Not included by kvr.hpp: `#include <kvr/websocket.hpp>` where websocket
// connections are opened.
#pragma once

#include "addresses.hpp"
#include "replies.hpp"

#include <cmath>
#include <string>

namespace kvr {

// Most redirects of one websocket handshake.
inline constexpr int WEBSOCKET_REDIRECT_HOPS = 3;

namespace detail {

// An address as a refusal names it: its origin, or the address itself
// (repr) when it has none.
inline nb::object shown_origin(nb::handle url) {
    nb::object origin = origin_of(url);
    return origin.is_none() ? nb::object(nb::repr(url)) : nb::object(origin_text(origin));
}

// Notes a websocket connection's socket, as the library sets it (after its
// TCP connection, proxy tunnel and TLS, before the handshake runs on it), in
// the deadlines watching this thread (kvr::note_call_socket): the watchdog
// shuts it down when their time is up, and it is shut down at once when the
// time already was, so that the handshake ends there.
inline void note_websocket_socket(nb::handle sock) {
    if (sock.is_none()) return;
    note_call_socket(sock);
}

// `base` (the library's WebSocket class) with its `sock` attribute a
// property whose setter notes each socket set (note_websocket_socket).
nb::object make_gateway_websocket(nb::handle base);

// The gateway's class of connection for the library `ws` (made again only
// when its WebSocket class is another).
nb::object gateway_websocket(nb::handle ws);

// The handshakes of one opening, each redirect followed within the origin.
nb::object websocket_hops(nb::handle ws, nb::object url, nb::dict options, const std::string &peer);

[[noreturn]] void raise_handshake_timeout(nb::handle ws, const std::string &peer, double seconds);

}  // namespace detail

// `ws.create_connection(url, **options)` (`ws`: the websocket-client module
// as the caller binds it), its whole opening — connection, proxy tunnel,
// TLS, handshake, each redirect hop — within one deadline of
// options["timeout"] (kvr::CallDeadline, kept by the gateway's watchdog: the
// connection's socket is noted as the library sets it, before the
// handshake, and shut down when the time is up, at once when it already
// is; the steps before, which the library runs on a socket not yet set,
// are each bounded by the socket's own time-out, a redirect hop's by the
// time left, and no hop begins once the time is up; the library resolves a
// name itself, so only its resolver's own time-out bounds that), past which it fails with WebSocketTimeoutException
// naming `peer` ("worker"), however slowly the peer drips its reply or
// however many header lines it sends. A handshake redirect is followed only
// within the address's origin (scheme, host and port: the handshake may
// carry a bearer token) and at most WEBSOCKET_REDIRECT_HOPS times; a redirect
// elsewhere is refused naming its target. The library follows none itself.
nb::object open_websocket(nb::handle ws, nb::object url, nb::dict options, const char *peer);

}  // namespace kvr
