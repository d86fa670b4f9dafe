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
// Most bytes of a handshake reply's head (its lines are bounded as every
// reply head's, detail::MOST_HEAD_LINES).
inline constexpr Py_ssize_t HANDSHAKE_HEAD_LIMIT = 64 * 1024;

namespace detail {

// The opening running on this thread (open_websocket): the library module
// it opens with and the peer it names; none outside an opening.
struct Opening {
    nb::handle ws;
    const std::string *peer;
};
extern constinit thread_local const Opening *opening;

// What the library's handshake reads the reply through: `sock` (the
// connection's socket) behind a recv of its own, which the library's
// handshake calls one byte at a time (then one read for a refusal's body):
// - no read is served once the opening's time is up, however much the peer
//   has sent already: the socket the watchdog shut down still hands out
//   what its buffer holds, a byte at a time for as long as that takes, so
//   each read looks at the time left first (WebSocketTimeoutException, which
//   the opening names as its time-out);
// - the head's lines (the status line, http.client's 100 header lines, the
//   blank line: MOST_HEAD_LINES) and its bytes (HANDSHAKE_HEAD_LIMIT) are
//   bounded, a head past either refused (WebSocketException naming the
//   peer and the limit);
// - a refusal's body, read in one read of the length the peer declares, is
//   read to ERROR_REPLY_LIMIT bytes at most.
// Everything else is the socket's own. The connection reads through it only
// while the opening runs (see make_gateway_websocket).
nb::object handshake_socket(nb::handle sock, const Opening &o);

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
// property whose setter notes each socket set (note_websocket_socket) and,
// when an opening runs on the thread, keeps the socket's handshake_socket,
// which the getter gives until the opening lets it go (end_handshake).
nb::object make_gateway_websocket(nb::handle base);

// The connection `webs` reads its socket directly from now on.
inline void end_handshake(nb::handle webs) {
    nb::borrow(webs.attr("__dict__")).attr("pop")("_gateway_handshake", nb::none());
}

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
// however fast it sends it; a reply head past its bounds (handshake_socket)
// is refused naming the peer. A handshake redirect is followed only
// within the address's origin (scheme, host and port: the handshake may
// carry a bearer token) and at most WEBSOCKET_REDIRECT_HOPS times; a redirect
// elsewhere is refused naming its target. The library follows none itself.
nb::object open_websocket(nb::handle ws, nb::object url, nb::dict options, const char *peer);

}  // namespace kvr
