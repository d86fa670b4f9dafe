"""A hostile HTTP peer on loopback: a raw socket server that reads each
request and answers with what its `behaviour` says: headers or a body
dripped a byte at a time, a body that never ends, a gzip bomb, a large body
that is not UTF-8 with or without a charset, an odd charset; redirects (one,
an endless chain, one whose body never ends), a lying length, a bad chunk
size, chunks dripped, silence, deflate and nested gzip bombs, empty deflate
blocks (gzipped, or without end), streams cut inside a layer, a deflate
stream whose first byte comes alone, six gzip layers, a large body,
an echo of the request, a whole body as given (a file served), a whole
body on a kept connection and then a drip on it, whole bodies on kept
connections, a compressed event stream,
a body in an encoding the clients do not offer (br, compress), a websocket
handshake dripped or with header lines that never end, header lines, one
header line or a status line that never end (a proxy's answer to CONNECT
too), a status whose reason phrase quotes the request, an object storage
error whose message quotes it, informational replies (102, 103) before the
answer, an object whose HeadObject gives its size and whose GetObject never
ends, a connection accepted and never read, and a listener whose backlog is
full, so that a connection to it stalls. A name that resolves slowly is
SlowResolver's. A peer serves as an HTTP proxy as it is: its answer is its
reply to whatever it is sent, CONNECT included; "tunnel" is a plain proxy
that works (CONNECT relayed to this machine). With `tls` (a server context, tls_context) it speaks HTTPS: each
connection's TLS handshake first (none at all for "silent_handshake"), then
the behaviour inside it; a CONNECT sent before the handshake, or inside it,
is answered 200 and the TLS inside that tunnel follows, so that such a peer
is also the plain or HTTPS proxy of its own address (proxy_url,
tls_proxy_url). Interim replies (102) dripped without end are "info_drip".
HTTPS only: a handshake dripped a byte at a time ("handshake_drip"), a TLS
record whose rest never comes, a whole TLS record that does not decrypt
("bad_record"), and a body cut short by close_notify or by a half-closed
connection, each held open after.
Every answer
stops by itself (a bounded count of bytes and a bounded time), and stopping
the peer closes its connections.

    with HostilePeer("byte_drip", status=200) as peer:
        requests.get(peer.url, timeout=1)
"""
from __future__ import annotations

import contextlib
import datetime
import gzip
import ipaddress
import re
import socket
import struct
import ssl
import threading
import time
import zlib
from pathlib import Path

from standins.loopback import hold_stopped_port

# An endless body ends after this many bytes, a drip after DRIP_FOR seconds.
ENDLESS_BYTES = 200 * 1024 * 1024
DRIP_FOR = 30.0
DRIP_PACE = 0.1
NOT_UTF8 = bytes(range(0x80, 0x100)) * (2 * 1024 * 1024 // 128)  # 2 MB, no valid UTF-8 in it

_bombs: dict[int, bytes] = {}


def gzip_bomb(inflated: int) -> bytes:
    """`inflated` zero bytes, gzipped (about a thousandth of the size),
    compressed a MiB at a time (never held inflated)."""
    if inflated not in _bombs:
        packer = zlib.compressobj(9, zlib.DEFLATED, 31)  # 31: the gzip format
        mib = b"\0" * (1 << 20)
        parts = [packer.compress(mib) for _ in range(inflated >> 20)]
        parts += [packer.compress(b"\0" * (inflated & ((1 << 20) - 1))), packer.flush()]
        _bombs[inflated] = b"".join(parts)
    return _bombs[inflated]


# Behaviours of an HTTPS peer only.
TLS_ONLY = ("silent_handshake", "handshake_drip", "close_notify_held", "half_closed", "record_cut", "bad_record")
BEHAVIOURS = ["byte_drip", "header_drip", "endless", "gzip_bomb", "not_utf8", "not_utf8_latin1",
              "charset_idna", "charset_undefined", "charset_base64"]


class HostilePeer:
    """`behaviour` one of BEHAVIOURS; `status` the reply's status;
    `content_type` the media type of the reply (its charset is the
    behaviour's); `bomb` the inflated size of a gzip bomb; `prefix` bytes
    sent first in a dripped or endless body (a stream's first event, say);
    `location` where a redirect sends its client; `host` the loopback
    address it listens on; `size` the length of a large body; `delay` the
    seconds a redirect waits before it answers; `tls` a server context
    (tls_context) for an HTTPS peer.
    `requests_seen` keeps each request as received (head and body; over TLS
    the requests inside it), `connects` the CONNECT requests answered;
    `client_ended` is set when a behaviour that holds its connection open
    sees the client end it."""

    def __init__(self, behaviour: str, status: int = 200, content_type: str = "application/json",
                 bomb: int = 256 * 1024 * 1024, prefix: bytes = b"", location: str = "", host: str = "127.0.0.1",
                 size: int = 0, delay: float = 0, tls: ssl.SSLContext | None = None):
        assert behaviour in BEHAVIOURS and (tls or behaviour not in TLS_ONLY), behaviour
        self.behaviour, self.status, self.content_type, self.bomb, self.prefix = (
            behaviour, status, content_type, bomb, prefix)
        self.location, self.size, self.delay, self.tls = location, size, delay, tls
        self.requests_seen: list[bytes] = []
        self.connects: list[bytes] = []
        self.client_ended = threading.Event()
        self._listener = socket.create_server((host, 0))
        port = self._listener.getsockname()[1]
        self.url = f"{'https' if tls else 'http'}://{host}:{port}/"
        # The peer as a proxy of its own address: a plain one (CONNECT first),
        # and over TLS an HTTPS one (CONNECT inside its TLS).
        self.proxy_url = f"http://{host}:{port}"
        self.tls_proxy_url = f"https://{host}:{port}"
        self._stop = threading.Event()
        self._conns: list[socket.socket] = []
        self._lock = threading.Lock()
        self.requests = 0
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._fillers: list[socket.socket] = []

    def __enter__(self):
        if self.behaviour == "backlog_full":
            self._fill_backlog()
        else:
            self._thread.start()
        return self

    def _fill_backlog(self):
        """A listener that accepts nothing, its queue of connections full:
        the kernel drops each new connection's first packet, and a connect
        to it waits until its own time-out."""
        self._listener.listen(0)
        for _ in range(4):
            filler = socket.socket()
            filler.setblocking(False)
            filler.connect_ex(self._listener.getsockname())
            self._fillers.append(filler)
            time.sleep(0.02)

    def __exit__(self, *exc):
        self._stop.set()
        if self._thread.is_alive():
            self._thread.join(5)
        if self._listener.fileno() != -1:  # a peer stopped twice holds its port once
            address = self._listener.getsockname()
            self._listener.close()
            hold_stopped_port(*address[:2])
        for filler in self._fillers:
            filler.close()
        with self._lock:
            for c in self._conns:
                try:  # the descriptor's own shutdown (a TLS socket's would drop its state under its sender)
                    socket.socket.shutdown(c, socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()

    def _accept(self):
        self._listener.settimeout(0.05)  # so that a stop is seen
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except TimeoutError:
                continue
            except OSError:
                return
            conn.settimeout(None)
            with self._lock:
                self._conns.append(conn)
                self.requests += 1
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _read_request(self, conn):
        """The request as received (head and body); None when the client went away."""
        data = b""
        while b"\r\n\r\n" not in data:
            piece = conn.recv(65536)
            if not piece:
                return None
            data += piece
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        while len(body) < length:
            piece = conn.recv(65536)
            if not piece:
                return None
            body += piece
        return head + b"\r\n\r\n" + body

    def _headers(self, extra: dict) -> bytes:
        return _head(self.status, extra)

    def _drip(self, conn, data: bytes):
        end = time.monotonic() + DRIP_FOR
        for i in range(len(data)):
            if self._stop.is_set() or time.monotonic() > end:
                return
            conn.sendall(data[i:i + 1])
            self._stop.wait(DRIP_PACE)

    def _tls_up(self, conn):
        """(the TLS connection, its first request) once the handshake is
        done: after a CONNECT answered 200 when one comes before it (the peer
        as a plain proxy of its own address), with the TLS of a tunnel inside
        it when a CONNECT comes inside it (the peer as an HTTPS proxy of its
        own address). (None, None) when the client went away or the
        behaviour is "silent_handshake" (held, nothing sent)."""
        if conn.recv(1, socket.MSG_PEEK) == b"C":  # a TLS handshake begins with 0x16
            connect = self._read_request(conn)
            if connect is None:
                return None, None
            self.connects.append(connect)
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if self.behaviour == "silent_handshake":
            self._stop.wait(DRIP_FOR)
            return None, None
        conn.settimeout(DRIP_FOR)
        if self.behaviour == "handshake_drip":  # its handshake's bytes a byte at a time
            tls = _TlsInTls(conn, self.tls, drip=self)
        else:
            tls = self.tls.wrap_socket(conn, server_side=True)
        tls.settimeout(None)
        with self._lock:  # stopping the peer ends the TLS socket: `conn` is detached
            self._conns.append(tls)
        request = self._read_request(tls)
        if request is not None and request.startswith(b"CONNECT "):
            self.connects.append(request)
            tls.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            tls = _TlsInTls(tls, self.tls)
            request = self._read_request(tls)
        return tls, request

    def _serve(self, accepted):
        conn = accepted
        try:
            if self.behaviour == "unread":  # the connection accepted, nothing of it read, held
                self._stop.wait(DRIP_FOR)
                return
            if self.behaviour in FROM_HEAD:
                data = b""
                while b"\r\n\r\n" not in data and (piece := conn.recv(65536)):
                    data += piece
                if b"\r\n\r\n" in data:
                    head, _, rest = data.partition(b"\r\n\r\n")
                    FROM_HEAD[self.behaviour](self, conn, head, rest)
                return
            if self.tls is None:
                request = self._read_request(conn)
            else:
                conn, request = self._tls_up(conn)
                if conn is None:
                    return
            with self._lock:
                self.requests_seen.append(request)
            b, ctype = self.behaviour, self.content_type
            if b in SERVES:
                if request is not None:
                    SERVES[b](self, conn, request)
            elif b == "byte_drip":
                body = self.prefix + b"x" * 100000
                conn.sendall(self._headers({"Content-Type": ctype, "Content-Length": len(body)}) + self.prefix)
                self._drip(conn, body[len(self.prefix):])
            elif b == "header_drip":
                self._drip(conn, self._headers({"Content-Type": ctype, "X-Padding": "p" * 100000}))
            elif b == "endless":
                conn.sendall(self._headers({"Content-Type": ctype}) + self.prefix)
                piece = b"y" * 65536
                sent = 0
                while sent < ENDLESS_BYTES and not self._stop.is_set():
                    conn.sendall(piece)
                    sent += len(piece)
            elif b == "gzip_bomb":
                body = gzip_bomb(self.bomb)
                conn.sendall(self._headers({"Content-Type": ctype, "Content-Encoding": "gzip",
                                            "Content-Length": len(body)}) + body)
            else:
                charset = {"not_utf8": "", "not_utf8_latin1": "; charset=latin-1", "charset_idna": "; charset=idna",
                           "charset_undefined": "; charset=undefined", "charset_base64": "; charset=base64"}[b]
                body = NOT_UTF8 if b.startswith("not_utf8") else '{"detail": "d\u00e9j\u00e0"}'.encode("utf-8")
                conn.sendall(self._headers({"Content-Type": ctype + charset, "Content-Length": len(body)}) + body)
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass  # the client went away
        finally:
            if conn is not None:
                conn.close()
            accepted.close()  # detached by its TLS socket, if it has one


class _TlsInTls:
    """The server side of TLS inside a TLS connection (a tunnel through an
    HTTPS proxy): the few calls of a socket that the behaviours make."""

    def __init__(self, outer: socket.socket, context: ssl.SSLContext, drip: HostilePeer | None = None):
        self._outer, self._in, self._out = outer, ssl.MemoryBIO(), ssl.MemoryBIO()
        self._tls = context.wrap_bio(self._in, self._out, server_side=True)
        self._drip = drip  # the peer that drips what the handshake sends (over a plain connection)
        self._run(self._tls.do_handshake)
        self._drip = None

    def _run(self, step, *args):
        while True:
            try:
                result = step(*args)
            except ssl.SSLWantReadError:
                self._flush()
                data = self._outer.recv(65536)
                if data:
                    self._in.write(data)
                else:
                    self._in.write_eof()
                continue
            self._flush()
            return result

    def _flush(self):
        data = self._out.read()
        if data and self._drip is not None:
            self._drip._drip(self._outer, data)
        elif data:
            self._outer.sendall(data)

    def settimeout(self, value):
        self._outer.settimeout(value)

    def sendall(self, data):
        self._run(self._tls.write, data)

    def recv(self, n):
        try:
            return self._run(self._tls.read, n)
        except ssl.SSLZeroReturnError:
            return b""

    def shutdown(self, how):
        socket.socket.shutdown(self._outer, how)

    def close(self):
        self._outer.close()


# -- behaviours served by a function -------------------------------------------------------
# Each answers one request: serve(peer, conn, the request as received, head
# and body). Redirects point back at this peer unless `location` is given.

# A valid event stream of two fragments, "Hello" and " world".
HELLO_EVENTS = (b'data: {"choices": [{"delta": {"content": "Hello"}}]}\n\n'
                b'data: {"choices": [{"delta": {"content": " world"}}]}\n\n'
                b"data: [DONE]\n\n")
# Where redirect_endless_body sends its client (unless `location` is given),
# and what this peer answers there: a chat completion that is also a plain
# JSON document.
LANDING = "/landed"
LANDED = b'{"id": "landed", "choices": [{"message": {"content": "landed"}}], "usage": {"total_tokens": 1}}'


def _head(status: int, fields: dict) -> bytes:
    lines = [f"HTTP/1.1 {status} Whatever", "Connection: close"] + [f"{k}: {v}" for k, v in fields.items()]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def _path(request) -> str:
    parts = (request or b"").split(b" ", 2)
    return parts[1].decode("latin-1") if len(parts) > 1 else ""


def _endless(peer, conn, line_of):
    """Sends line_of(i) for i = 0, 1, ... until ENDLESS_BYTES or the peer stops."""
    sent, i = 0, 0
    while sent < ENDLESS_BYTES and not peer._stop.is_set():
        batch = b"".join(line_of(i + k) for k in range(1024))
        conn.sendall(batch)
        sent += len(batch)
        i += 1024


def _redirect(peer, conn, request):
    """`status` (a 3xx) to `location` (else this peer), with an empty body and a cookie, after `delay`."""
    peer._stop.wait(peer.delay)
    conn.sendall(peer._headers({"Location": peer.location or peer.url, "Set-Cookie": "session=kept-here; Path=/",
                                "Content-Length": 0}))


def _redirect_loop(peer, conn, request):
    """A redirect to a new address of this peer, every time: a chain without end."""
    conn.sendall(peer._headers({"Location": f"{peer.url}hop{peer.requests}", "Content-Length": 0}))


def _redirect_endless_body(peer, conn, request):
    """A redirect (`status` when it is a 3xx, else 302) whose body never ends
    (until ENDLESS_BYTES), to `location`, else to LANDING of this peer, which
    answers LANDED."""
    if _path(request) == LANDING:
        conn.sendall(_head(200, {"Content-Type": "application/json", "Content-Length": len(LANDED)}) + LANDED)
        return
    status = peer.status if 300 <= peer.status < 400 else 302
    conn.sendall(_head(status, {"Location": peer.location or LANDING, "Content-Type": "text/plain"}))
    _endless(peer, conn, lambda i: b"z" * 64 + b"\n")


def _lying_length(peer, conn, request):
    """Content-Length says 100000, ten bytes come, then the connection closes."""
    conn.sendall(peer._headers({"Content-Type": peer.content_type, "Content-Length": 100000}) + b"0123456789")


def _bad_chunk(peer, conn, request):
    """A chunked body whose chunk size is no number."""
    conn.sendall(peer._headers({"Content-Type": peer.content_type, "Transfer-Encoding": "chunked"}) + b"zz\r\nabc\r\n")


def _chunk_drip(peer, conn, request):
    """A chunked body of one-byte chunks, one each DRIP_PACE."""
    conn.sendall(peer._headers({"Content-Type": peer.content_type, "Transfer-Encoding": "chunked"}))
    end = time.monotonic() + DRIP_FOR
    while not peer._stop.is_set() and time.monotonic() < end:
        conn.sendall(b"1\r\nx\r\n")
        peer._stop.wait(DRIP_PACE)


def _silent(peer, conn, request):
    """Reads the request and answers nothing, holding the connection."""
    peer._stop.wait(DRIP_FOR)


def _encoded(encoding, body):
    def serve(peer, conn, request):
        conn.sendall(peer._headers({"Content-Type": peer.content_type, "Content-Encoding": encoding,
                                    "Content-Length": len(body(peer))}) + body(peer))
    return serve


_deflated: dict[int, bytes] = {}
_nested: dict[int, bytes] = {}


def deflate_bomb(inflated: int) -> bytes:
    """`inflated` zero bytes in the zlib format (HTTP's deflate), compressed a MiB at a time."""
    if inflated not in _deflated:
        packer = zlib.compressobj(9)
        mib = b"\0" * (1 << 20)
        parts = [packer.compress(mib) for _ in range(inflated >> 20)]
        parts += [packer.compress(b"\0" * (inflated & ((1 << 20) - 1))), packer.flush()]
        _deflated[inflated] = b"".join(parts)
    return _deflated[inflated]


def nested_gzip_bomb(inflated: int) -> bytes:
    """gzip_bomb(inflated) gzipped once more ("Content-Encoding: gzip, gzip"):
    a GiB of zeros in about 2 kB."""
    if inflated not in _nested:
        _nested[inflated] = gzip.compress(gzip_bomb(inflated), 9)
    return _nested[inflated]


# A deflate stored block that is not the last and holds no byte: five bytes
# that inflate to nothing. A zlib header (deflate, 32 KiB window) opens a
# stream of them.
EMPTY_BLOCK = b"\x00\x00\x00\xff\xff"
ZLIB_HEAD = b"\x78\x9c"
_empty: dict[tuple, bytes] = {}


def _repeated_gzip(head: bytes, unit: bytes, count: int) -> bytes:
    """A gzip member of `head` then `unit` `count` times, made without
    compressing it all: `unit` compressed once after a full flush (its blocks
    stand alone) and those bytes repeated. Its trailer's check value is left
    0: a reader bounded as it should be never reaches it."""
    first = zlib.compressobj(9, zlib.DEFLATED, -15)
    opening = first.compress(head) + first.flush(zlib.Z_FULL_FLUSH)
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    middle = packer.compress(unit) + packer.flush(zlib.Z_FULL_FLUSH)
    closing = zlib.compressobj(9, zlib.DEFLATED, -15).flush()
    size = (len(head) + len(unit) * count) & 0xFFFFFFFF
    return (b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff" + opening + middle * count + closing
            + b"\x00\x00\x00\x00" + size.to_bytes(4, "little"))


def empty_blocks_in_gzip(inflated: int, depth: int = 1) -> bytes:
    """A zlib stream of about `inflated` bytes of empty blocks (no end: it
    gives out nothing), gzipped `depth` times ("deflate, gzip", "deflate,
    gzip, gzip"). The first gzip is about 1/700 of `inflated`."""
    key = (inflated, depth)
    if key not in _empty:
        unit = EMPTY_BLOCK * (1 << 18)
        body = _repeated_gzip(ZLIB_HEAD, unit, max(1, inflated // len(unit)))
        for _ in range(depth - 1):
            body = gzip.compress(body, 9)
        _empty[key] = body
    return _empty[key]


def _endless_empty_deflate(peer, conn, request):
    """A "deflate" body of empty blocks with no end, sent as fast as the
    client reads (until DRIP_FOR or 4 GiB): a stream that never gives out a
    byte."""
    conn.sendall(peer._headers({"Content-Type": peer.content_type, "Content-Encoding": "deflate"}) + ZLIB_HEAD)
    batch = EMPTY_BLOCK * (1 << 14)
    sent, end = 0, time.monotonic() + DRIP_FOR
    while sent < (4 << 30) and not peer._stop.is_set() and time.monotonic() < end:
        conn.sendall(batch)
        sent += len(batch)


def _large(peer, conn, request):
    """A body of `size` bytes with its true Content-Length (a 70 MiB success, a 2 MB failure)."""
    conn.sendall(peer._headers({"Content-Type": "text/plain", "Content-Length": peer.size}))
    sent, piece = 0, b"z" * 65536
    while sent < peer.size and not peer._stop.is_set():
        n = min(len(piece), peer.size - sent)
        conn.sendall(piece[:n])
        sent += n


def _body(peer, conn, request):
    """`prefix` as the whole body with its true length: a file served as it is."""
    conn.sendall(peer._headers({"Content-Type": peer.content_type, "Content-Length": len(peer.prefix)}) + peer.prefix)


def _body_then_drip(peer, conn, request):
    """`prefix` as a whole reply that keeps the connection open; the next
    request on that connection gets a body dripped a byte at a time: a peer
    that turns slow on a connection its client kept from an earlier call."""
    kept = {"Content-Type": peer.content_type, "Content-Length": len(peer.prefix)}
    conn.sendall(_head(peer.status, kept).replace(b"Connection: close", b"Connection: keep-alive") + peer.prefix)
    if peer._read_request(conn) is None:
        return
    body = b"x" * 100000
    conn.sendall(_head(peer.status, {"Content-Type": peer.content_type, "Content-Length": len(body)}))
    peer._drip(conn, body)


def _kept_answers(peer, conn, request):
    """`prefix` as the whole reply (its head alone to a HEAD) to every request
    of a kept connection, until the client ends it: an endpoint that keeps
    its connections, as servers do (`requests` counts the connections;
    `requests_seen` keeps every request, a kept connection's later ones too)."""
    while request is not None and not peer._stop.is_set():
        head = _head(peer.status, {"Content-Type": peer.content_type, "Content-Length": len(peer.prefix)})
        body = b"" if request.startswith(b"HEAD ") else peer.prefix
        conn.sendall(head.replace(b"Connection: close", b"Connection: keep-alive") + body)
        request = peer._read_request(conn)
        if request is not None:
            with peer._lock:
                peer.requests_seen.append(request)


def _echo(peer, conn, request):
    """The request, head and body, as the reply's body: a peer quoting what it was sent."""
    conn.sendall(peer._headers({"Content-Type": "text/plain; charset=utf-8", "Content-Length": len(request)}) + request)


def encoded_stream(encoding: str, encode):
    """The serve of an event stream (`prefix` when given, else HELLO_EVENTS)
    sent as encode(events) with "Content-Encoding: <encoding>"."""
    def serve(peer, conn, request):
        body = encode(peer.prefix or HELLO_EVENTS)
        conn.sendall(peer._headers({"Content-Type": "text/event-stream", "Content-Encoding": encoding,
                                    "Content-Length": len(body)}) + body)
    return serve


def _bare_deflate(data: bytes) -> bytes:
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)  # deflate without its zlib header, as some servers send it
    return packer.compress(data) + packer.flush()


def _gzipped(data: bytes, times: int) -> bytes:
    for _ in range(times):
        data = gzip.compress(data)
    return data


def _gzip_members(data: bytes) -> bytes:
    half = len(data) // 2
    return gzip.compress(data[:half]) + gzip.compress(data[half:])


def _gzip_members_apart(peer, conn, request):
    """An event stream of two gzip members, the second sent a moment after
    the first (a server that flushes a member at a time): each arrives in a
    read of its own."""
    events = peer.prefix or HELLO_EVENTS
    first, second = (gzip.compress(part) for part in (events[:len(events) // 2], events[len(events) // 2:]))
    conn.sendall(peer._headers({"Content-Type": "text/event-stream", "Content-Encoding": "gzip",
                                "Content-Length": len(first) + len(second)}) + first)
    time.sleep(0.3)
    conn.sendall(second)


def _first_byte_apart(encode):
    """The serve of an event stream encode(events) ("deflate") whose first
    byte is sent alone, the rest a moment later: a first read of one byte."""
    def serve(peer, conn, request):
        body = encode(peer.prefix or HELLO_EVENTS)
        conn.sendall(peer._headers({"Content-Type": "text/event-stream", "Content-Encoding": "deflate",
                                    "Content-Length": len(body)}) + body[:1])
        time.sleep(0.3)
        conn.sendall(body[1:])
    return serve


def _br_stream(peer, conn, request):
    """An event stream in an encoding the clients do not offer."""
    body = b"\x8b\x05\x80" + HELLO_EVENTS
    conn.sendall(peer._headers({"Content-Type": "text/event-stream", "Content-Encoding": "br",
                                "Content-Length": len(body)}) + body)


def _ws_drip(peer, conn, request):
    """A websocket handshake's "101" reply dripped a byte at a time."""
    peer._drip(conn, _head(101, {"Upgrade": "websocket", "X-Padding": "p" * 1000})
               .replace(b"Connection: close", b"Connection: Upgrade"))


def _endless_headers(peer, conn, request):
    """A "200" reply (or a proxy's answer to CONNECT) whose header lines never end."""
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n")
    _endless(peer, conn, lambda i: b"X-Header-%d: v\r\n" % i)


def _endless_line(peer, conn, request):
    """A "200" reply (or a proxy's answer to CONNECT) one of whose header lines never ends."""
    conn.sendall(b"HTTP/1.1 200 Connection established\r\nX-Long: ")
    _endless(peer, conn, lambda i: b"v" * 64)


def _endless_status(peer, conn, request):
    """A status line (a reply's, or a proxy's answer to CONNECT) that never ends."""
    conn.sendall(b"HTTP/1.1 200 ")
    _endless(peer, conn, lambda i: b"v" * 64)


def _tunnel(peer, conn, request):
    """A plain proxy that works: CONNECT answered 200, then the bytes relayed
    both ways to the port it names on 127.0.0.1, whatever host it names (every
    name is this machine), for at most DRIP_FOR seconds. Any other request is
    refused (405)."""
    if not request.startswith(b"CONNECT "):
        conn.sendall(_head(405, {"Content-Length": 0}))
        return
    peer.connects.append(request)
    port = int(request.split(b" ")[1].rsplit(b":", 1)[1])
    with socket.create_connection(("127.0.0.1", port), timeout=DRIP_FOR) as target:
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")

        def pump(source, sink):
            try:
                while data := source.recv(65536):
                    sink.sendall(data)
            except OSError:
                pass
            finally:
                with contextlib.suppress(OSError):
                    sink.shutdown(socket.SHUT_WR)

        back = threading.Thread(target=pump, args=(target, conn), daemon=True)
        back.start()
        conn.settimeout(DRIP_FOR)
        pump(conn, target)
        back.join(DRIP_FOR)


def _sized_head_endless_get(peer, conn, request):
    """An object `size` bytes long to HeadObject (its Content-Length), whose
    GetObject answers without a length and a body that never ends (until
    ENDLESS_BYTES): an endpoint that sends far more than the object it lists."""
    if request.startswith(b"HEAD "):
        conn.sendall(peer._headers({"Content-Type": "binary/octet-stream", "Content-Length": peer.size}))
        return
    conn.sendall(peer._headers({"Content-Type": "binary/octet-stream"}))
    _endless(peer, conn, lambda i: b"y" * 64)


def _echo_xml_error(peer, conn, request):
    """`status` with an object storage error document whose message quotes
    the request's head: an endpoint refusing a request in words of what it
    was sent (its headers, credentials included)."""
    from xml.sax.saxutils import escape
    head = request.partition(b"\r\n\r\n")[0].decode("latin-1")
    body = (f"<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>AccessDenied</Code>"
            f"<Message>{escape(head)}</Message></Error>").encode("utf-8")
    conn.sendall(peer._headers({"Content-Type": "application/xml", "Content-Length": len(body)}) + body)


def _echo_reason(peer, conn, request):
    """`status` whose reason phrase quotes the request's head, its lines
    joined by " | ": a proxy refusing CONNECT in words of what it was sent."""
    head = request.partition(b"\r\n\r\n")[0].replace(b"\r\n", b" | ")
    conn.sendall(b"HTTP/1.1 %d %s\r\nConnection: close\r\nContent-Length: 0\r\n\r\n" % (peer.status, head))


def _reset(peer, conn, request):
    """The connection reset (RST, no reply) once the request has come."""
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def _reset_in_body(peer, conn, request):
    """`status` with part of its announced body (`prefix`, else LANDED's first half), then the connection
    reset."""
    body = peer.prefix or LANDED
    conn.sendall(peer._headers({"Content-Type": peer.content_type, "Content-Length": 2 * len(body)}) + body)
    time.sleep(0.1)
    _reset(peer, conn, request)


def _answer(informational):
    """Each status of `informational` (102, 103) as an interim reply, then the
    answer: `status` with `prefix` when given, else HELLO_EVENTS to a request
    for a stream, else LANDED."""
    interim = {102: b"HTTP/1.1 102 Processing\r\n\r\n",
               103: b"HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"}

    def serve(peer, conn, request):
        streamed = re.search(rb'"stream":\s*true', request) is not None
        body = peer.prefix or (HELLO_EVENTS if streamed else LANDED)
        ctype = "text/event-stream" if streamed and not peer.prefix else peer.content_type
        conn.sendall(b"".join(interim[code] for code in informational)
                     + peer._headers({"Content-Type": ctype, "Content-Length": len(body)}) + body)
    return serve


def _info_drip(peer, conn, request):
    """Interim replies (102) one each DRIP_PACE, without end: no answer follows."""
    end = time.monotonic() + DRIP_FOR
    while not peer._stop.is_set() and time.monotonic() < end:
        conn.sendall(b"HTTP/1.1 102 Processing\r\n\r\n")
        peer._stop.wait(DRIP_PACE)


def _close_notify(conn):
    """TLS's close_notify sent on `conn`, the client's own not awaited."""
    if isinstance(conn, _TlsInTls):
        with contextlib.suppress(ssl.SSLWantReadError):
            conn._tls.unwrap()
        conn._flush()
        return
    conn.settimeout(0.2)  # the alert is sent at once; its answer is not waited for
    with contextlib.suppress(OSError, ValueError):
        conn.unwrap()


def _tls_ended_early(how):
    """The serve of an HTTPS reply that promises 100000 bytes, sends ten and
    then holds the TCP connection open after: TLS's close_notify
    ("close_notify"), the TCP connection's sending half closed without one
    ("half_close"), the first bytes of a TLS record whose rest never
    comes ("record_cut"), or a whole record of bytes that do not decrypt
    ("bad_record")."""
    def serve(peer, conn, request):
        head = peer._headers({"Content-Type": peer.content_type, "Content-Length": 100000})
        if how in ("record_cut", "bad_record"):
            conn.sendall(head)
            # a record's head (64 bytes follow) and 3 of them, or all 64
            part = b"\x17\x03\x03\x00\x40" + (b"\0" * 3 if how == "record_cut" else b"\x5a" * 64)
            if isinstance(conn, _TlsInTls):
                conn._outer.sendall(part)
            else:
                socket.socket.sendall(conn, part)
        else:
            conn.sendall(head + b"0123456789")
            if how == "close_notify":
                _close_notify(conn)
            else:
                socket.socket.shutdown(conn._outer if isinstance(conn, _TlsInTls) else conn, socket.SHUT_WR)
        peer._stop.wait(DRIP_FOR)
    return serve


def _ws_endless_headers(peer, conn, request):
    """A websocket handshake's "101" reply whose header lines never end."""
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n")
    _endless(peer, conn, lambda i: b"X-Header-%d: v\r\n" % i)



def _ws_endless_line(peer, conn, request):
    """A websocket handshake's "101" reply one of whose header lines never ends."""
    conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nX-Long: ")
    _endless(peer, conn, lambda i: b"v" * 64)


def _ws_head_held(peer, conn, request):
    """A websocket handshake's "101" reply of 50 header lines, sent at once,
    then the connection held open until the client ends it (client_ended)."""
    try:
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\n"
                     + b"".join(b"X-Header-%d: v\r\n" % i for i in range(50)) + b"\r\n")
        while conn.recv(65536):
            pass
    finally:
        peer.client_ended.set()


SERVES = {
    "redirect": _redirect,
    "redirect_loop": _redirect_loop,
    "redirect_endless_body": _redirect_endless_body,
    "lying_length": _lying_length,
    "bad_chunk": _bad_chunk,
    "chunk_drip": _chunk_drip,
    "silent": _silent,
    "deflate_bomb": _encoded("deflate", lambda peer: deflate_bomb(peer.bomb)),
    "nested_gzip": _encoded("gzip, gzip", lambda peer: nested_gzip_bomb(peer.bomb)),
    "large": _large,
    "body": _body,
    "body_then_drip": _body_then_drip,
    "kept_answers": _kept_answers,
    "echo": _echo,
    "gzip_stream": encoded_stream("gzip", gzip.compress),
    "gzip_members_stream": encoded_stream("gzip", _gzip_members),
    "gzip_members_apart": _gzip_members_apart,
    "deflate_stream": encoded_stream("deflate", zlib.compress),
    "bare_deflate_stream": encoded_stream("deflate", _bare_deflate),
    "br_stream": _br_stream,
    "br_body": _encoded("br", lambda peer: b"\x8b\x05\x80" + (peer.prefix or LANDED)),
    "compress_body": _encoded("compress", lambda peer: b"\x1f\x9d\x90" + (peer.prefix or LANDED)),
    "x_compress_body": _encoded("x-compress", lambda peer: b"\x1f\x9d\x90" + (peer.prefix or LANDED)),
    "zstd_body": _encoded("zstd", lambda peer: b"\x28\xb5\x2f\xfd" + (peer.prefix or LANDED)),
    # empty deflate blocks: gzipped once ("deflate, gzip", 2.3 GB of them in
    # 3.5 MB), twice (23 GB in 60 kB), and without end
    "deflate_in_gzip": _encoded("deflate, gzip", lambda peer: empty_blocks_in_gzip(2300 << 20)),
    "deflate_in_gzip_in_gzip": _encoded("deflate, gzip, gzip", lambda peer: empty_blocks_in_gzip(23 << 30, 2)),
    "endless_empty_deflate": _endless_empty_deflate,
    # an event stream cut before the end of a layer's stream, its length true
    "gzip_cut_in_trailer": encoded_stream("gzip", lambda events: gzip.compress(events)[:-4]),
    "gzip_cut_in_data": encoded_stream("gzip", lambda events: gzip.compress(events)[:30]),
    "deflate_cut": encoded_stream("deflate", lambda events: zlib.compress(events)[:-2]),
    "gzip_cut_inside_gzip": encoded_stream("gzip, gzip", lambda events: gzip.compress(gzip.compress(events)[:-4])),
    "deflate_byte_apart": _first_byte_apart(zlib.compress),
    "bare_deflate_byte_apart": _first_byte_apart(_bare_deflate),
    "six_gzip_layers": encoded_stream(", ".join(["gzip"] * 6), lambda events: _gzipped(events, 6)),
    "broken_gzip_stream": encoded_stream("gzip", lambda events: b"\x1f\x8b\x08\x00" + events),
    "ws_drip": _ws_drip,
    "ws_endless_headers": _ws_endless_headers,
    "ws_endless_line": _ws_endless_line,
    "ws_head_held": _ws_head_held,
    "endless_headers": _endless_headers,
    "endless_line": _endless_line,
    "endless_status": _endless_status,
    "tunnel": _tunnel,
    "echo_reason": _echo_reason,
    "echo_xml_error": _echo_xml_error,
    "sized_head_endless_get": _sized_head_endless_get,
    "reset": _reset,
    "reset_in_body": _reset_in_body,
    "answer": _answer(()),
    "info_102": _answer((102,)),
    "info_103": _answer((103,)),
    "info_102_103": _answer((102, 103)),
    "info_drip": _info_drip,
    "close_notify_held": _tls_ended_early("close_notify"),
    "half_closed": _tls_ended_early("half_close"),
    "record_cut": _tls_ended_early("record_cut"),
    "bad_record": _tls_ended_early("bad_record"),
}


# -- behaviours served from the head alone ----------------------------------------------------
# Each is handed the request's head and whatever of its body came with it:
# serve(peer, conn, head, rest), before anything more is read.

def _waiting_bytes(conn) -> bytes:
    """What the client has sent that is waiting to be read, without waiting for more."""
    data = b""
    conn.setblocking(False)
    try:
        while piece := conn.recv(65536):
            data += piece
    except (BlockingIOError, InterruptedError):
        pass
    finally:
        conn.setblocking(True)
    return data


def _length_of(head: bytes) -> int:
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            return int(value.strip())
    return 0


def _expect_continue(peer, conn, head, rest):
    """An endpoint that takes a body only after its "100 Continue" (sent a
    moment after the head), then answers `status` with `prefix`; a body
    that came before the 100 is refused with 400."""
    peer._stop.wait(0.3)
    early = rest + _waiting_bytes(conn)
    if early:
        peer.requests_seen.append(head + b"\r\n\r\n" + early)
        conn.sendall(_head(400, {"Content-Length": 0}))
        return
    conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
    body = b""
    while len(body) < _length_of(head) and (piece := conn.recv(65536)):
        body += piece
    peer.requests_seen.append(head + b"\r\n\r\n" + body)
    conn.sendall(peer._headers({"Content-Type": peer.content_type, "Content-Length": len(peer.prefix)}) + peer.prefix)


def _expect_refused(peer, conn, head, rest):
    """An endpoint that refuses the request at its head: `status` with an
    object storage error document at once, the body never read, the
    connection held open (a body larger than the sockets' buffers waits)."""
    peer.requests_seen.append(head + b"\r\n\r\n")
    body = b'<?xml version="1.0" encoding="UTF-8"?><Error><Code>AccessDenied</Code><Message>no</Message></Error>'
    conn.sendall(peer._headers({"Content-Type": "application/xml", "Content-Length": len(body)}) + body)
    peer._stop.wait(DRIP_FOR)


FROM_HEAD = {"expect_continue": _expect_continue, "expect_refused": _expect_refused}
BEHAVIOURS += list(SERVES) + list(FROM_HEAD) + ["backlog_full", "unread", "silent_handshake", "handshake_drip"]


def make_certificate(folder: Path) -> tuple[Path, Path]:
    """A self-signed certificate for 127.0.0.1 and localhost (its own
    authority, so a client that trusts the file verifies the peer) and its
    key, written to `folder`: (certificate file, key file)."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "hostile peer")])
    now = datetime.datetime.now(datetime.timezone.utc)
    public = key.public_key()
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(public)
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=7))
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1")),
                                                        x509.DNSName("localhost")]), critical=False)
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(public), critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(public), critical=False)
            .sign(key, hashes.SHA256()))
    cert_file, key_file = folder / "peer-cert.pem", folder / "peer-key.pem"
    cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return cert_file, key_file


def tls_context(cert_file: Path, key_file: Path) -> ssl.SSLContext:
    """The server context of an HTTPS peer (HostilePeer's `tls`)."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    return context


@contextlib.contextmanager
def trusting(monkeypatch, cert_file):
    """The HTTP clients of this process trusting `cert_file` alone (the
    variables requests and httpx read), put back after the block."""
    with monkeypatch.context() as m:
        for name in ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE"):
            m.setenv(name, str(cert_file))
        m.delenv("SSL_CERT_DIR", raising=False)
        yield


class SlowResolver:
    """socket.getaddrinfo patched (through `monkeypatch`) so that a name of
    NAMES resolves only after DRIP_FOR seconds, or once released, to
    127.0.0.1; any other name or address resolves as it does. `release()`
    ends every wait (the block's end does too); `asked` counts the slow
    names asked for.

        with SlowResolver(monkeypatch) as slow:
            requests.get(f"http://{slow.NAME}:{port}/", timeout=1)
    """
    NAME = "slow-resolver.test"
    NAMES = (NAME, "localhost")

    def __init__(self, monkeypatch):
        self._monkeypatch = monkeypatch
        self._released = threading.Event()
        self.asked = 0
        self._real = socket.getaddrinfo

    def getaddrinfo(self, host, port, *args, **kwargs):
        name = host.decode() if isinstance(host, bytes) else host
        if name in self.NAMES:
            self.asked += 1
            self._released.wait(DRIP_FOR)
            host = "127.0.0.1"
        return self._real(host, port, *args, **kwargs)

    def release(self):
        self._released.set()

    def __enter__(self):
        self._monkeypatch.setattr(socket, "getaddrinfo", self.getaddrinfo)
        return self

    def __exit__(self, *exc):
        self.release()
        self._monkeypatch.setattr(socket, "getaddrinfo", self._real)


@contextlib.contextmanager
def proxy_environment(monkeypatch, proxy_url):
    """Every proxy variable of the environment naming `proxy_url` (NO_PROXY
    removed), put back after the block."""
    with monkeypatch.context() as m:
        for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
            m.setenv(name, proxy_url)
            m.setenv(name.lower(), proxy_url)
        for name in ("NO_PROXY", "no_proxy"):
            m.delenv(name, raising=False)
        yield
