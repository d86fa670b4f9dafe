// The websocket connections the package opens, the one way it opens them
// (websocket-client): under the gateway's rules, one deadline over the whole
// opening, its socket made by the gateway's connection class, its address
// read once, redirects of the handshake followed here and only within the
// origin, its failures' texts masked.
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
// Most bytes of a handshake reply's head, as of every reply head read line
// by line (its lines are bounded as every reply head's,
// detail::MOST_HEAD_LINES).
inline constexpr Py_ssize_t HANDSHAKE_HEAD_LIMIT = detail::MOST_HEAD_BYTES;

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
// which the getter gives until the opening lets it go (end_handshake); and
// while an opening runs, its `connect` hands the library the socket
// opening_socket makes (unless given one).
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

// The socket a connection of the opening `o` hands the library for `url`
// (its connect's options): made the gateway's way, as an HTTP request's
// connection is made, within the time left to the opening's deadline:
// - the address read once, as the library reads it for its handshake
//   (host, port, TLS or not), and the proxy chosen as the library chooses it
//   (the options' HTTP proxy, else the environment's, its no_proxy hosts
//   aside; a proxy of the environment refused when it names two hosts);
// - a host name resolved on the resolver's threads, the connect given the
//   time left, the socket noted in the deadline before a proxy's tunnel
//   runs on it, the proxy's answer to CONNECT read as the handshake's reply
//   is (at most 100 header lines and 64 KiB: BoundedHead; a dripped one
//   ends at the deadline);
// - TLS the library's own (its sslopt), the socket's time-out cut to the
//   time left for the handshake, then set back to the connection's own.
// Failures are the library's own errors of them (raise_connect_failure).
// None for a SOCKS proxy, which the library reaches itself.
nb::object opening_socket(nb::handle webs, const Opening &o, nb::handle url, nb::dict options);

// The credentials an opening's handshake and tunnel carry, as a reply may
// echo them: the secret header lines' values (Authorization: the token after
// its scheme), the cookie, the proxy's password and its Basic credentials,
// the address's user information and the environment's proxies'. Longest
// first.
nb::list opening_secrets(nb::handle url, nb::dict options);

// Raises the error `e` of an opening again with the credentials of
// `secrets` masked wherever its text quotes them (detail::raise_masked); a
// refused handshake (WebSocketBadStatusException) keeps its class, status
// and fields, its reply's headers and body masked too.
[[noreturn]] void raise_masked_opening_error(nb::python_error &e, nb::handle ws, nb::handle secrets);

// The opening's time-out: WebSocketTimeoutException "The <peer> did not
// complete the websocket handshake within T s", then what held it when a
// step named it (`why`: a name that did not resolve, a proxy that did not
// open its tunnel), else "; the connection was closed".
[[noreturn]] void raise_handshake_timeout(nb::handle ws, const std::string &peer, double seconds,
                                         const std::string &why = std::string());

}  // namespace detail

// `ws.create_connection(url, **options)` (`ws`: the websocket-client module
// as the caller binds it), its whole opening — name resolution, connection,
// the proxy's tunnel, TLS, handshake, each redirect hop — within one
// deadline of options["timeout"] (kvr::CallDeadline, kept by the gateway's
// watchdog): the socket is made the gateway's way (detail::opening_socket:
// each step within the time left, the socket noted before the tunnel, the
// proxy's answer read as any reply head), noted again as the library sets
// it, before the handshake, and shut down when the time is up, at once when
// it already is; no hop begins once the time is up. Past it the opening
// fails with WebSocketTimeoutException naming `peer` ("worker"), however
// slowly the peer or its proxy drips its reply or however fast it sends
// it; a reply head past its bounds (handshake_socket) is refused naming the
// peer. The address, and each redirect's, is refused before anything is
// sent where the library and the HTTP client read two hosts in it, or its
// host name cannot be looked up (refuse_two_readings). A handshake redirect
// is followed only within the address's origin (scheme, host and port: the
// handshake may carry a bearer token) and at most WEBSOCKET_REDIRECT_HOPS
// times; a redirect elsewhere is refused naming its target. The library
// follows none itself. A failure's text shows the opening's credentials as
// the mask (detail::raise_masked_opening_error).
nb::object open_websocket(nb::handle ws, nb::object url, nb::dict options, const char *peer);

}  // namespace kvr
