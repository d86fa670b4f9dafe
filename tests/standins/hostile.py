"""A hostile HTTP peer on loopback: a raw socket server that reads each
request and answers with what its `behaviour` says: headers or a body
dripped a byte at a time, a body that never ends, a gzip bomb, a large body
that is not UTF-8 with or without a charset, an odd charset. Every answer
stops by itself (a bounded count of bytes and a bounded time), and stopping
the peer closes its connections.

    with HostilePeer("byte_drip", status=200) as peer:
        requests.get(peer.url, timeout=1)
"""
from __future__ import annotations

import socket
import threading
import time
import zlib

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


BEHAVIOURS = ["byte_drip", "header_drip", "endless", "gzip_bomb", "not_utf8", "not_utf8_latin1",
              "charset_idna", "charset_undefined", "charset_base64"]


class HostilePeer:
    """`behaviour` one of BEHAVIOURS; `status` the reply's status;
    `content_type` the media type of the reply (its charset is the
    behaviour's); `bomb` the inflated size of a gzip bomb; `prefix` bytes
    sent first in a dripped or endless body (a stream's first event, say)."""

    def __init__(self, behaviour: str, status: int = 200, content_type: str = "application/json",
                 bomb: int = 256 * 1024 * 1024, prefix: bytes = b"", location: str = "", host: str = "127.0.0.1",
                 size: int = 0):
        assert behaviour in BEHAVIOURS, behaviour
        self.behaviour, self.status, self.content_type, self.bomb, self.prefix = (
            behaviour, status, content_type, bomb, prefix)
        self.location, self.size = location, size
        self._listener = socket.create_server((host, 0))
        self.url = f"http://{host}:{self._listener.getsockname()[1]}/"
        self._stop = threading.Event()
        self._conns: list[socket.socket] = []
        self._lock = threading.Lock()
        self.requests = 0
        self._thread = threading.Thread(target=self._accept, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(5)
        self._listener.close()
        with self._lock:
            for c in self._conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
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
        lines = [f"HTTP/1.1 {self.status} Whatever", "Connection: close"]
        lines += [f"{k}: {v}" for k, v in extra.items()]
        return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")

    def _drip(self, conn, data: bytes):
        end = time.monotonic() + DRIP_FOR
        for i in range(len(data)):
            if self._stop.is_set() or time.monotonic() > end:
                return
            conn.sendall(data[i:i + 1])
            self._stop.wait(DRIP_PACE)

    def _serve(self, conn):
        try:
            request = self._read_request(conn)
            b, ctype = self.behaviour, self.content_type
            if b in GATEWAY_BEHAVIOURS:
                if request is not None:
                    GATEWAY_BEHAVIOURS[b](self, conn, request)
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
            conn.close()


# -- the peer behaviours of the gateway's table ----------------------------------------
# Each answers one request on `conn` (the request as received in `request`).
# Redirects point back at this peer unless `location` is given.

def _redirect(peer, conn, request):
    """`status` (a 3xx) to `location`, an empty body."""
    conn.sendall(peer._headers({"Location": peer.location or peer.url, "Content-Length": 0}))


def _redirect_loop(peer, conn, request):
    """A redirect to a new address of this peer, every time: a chain without end."""
    conn.sendall(peer._headers({"Location": f"{peer.url}hop{peer.requests}", "Content-Length": 0}))


def _redirect_endless_body(peer, conn, request):
    """A redirect whose body never ends (until ENDLESS_BYTES)."""
    conn.sendall(peer._headers({"Location": peer.location or peer.url, "Content-Type": "text/plain"}))
    sent, piece = 0, b"r" * 65536
    while sent < ENDLESS_BYTES and not peer._stop.is_set():
        conn.sendall(piece)
        sent += len(piece)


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
    """gzip_bomb(inflated) gzipped once more: "Content-Encoding: gzip, gzip"."""
    packer = zlib.compressobj(9, zlib.DEFLATED, 31)
    return packer.compress(gzip_bomb(inflated)) + packer.flush()


def _large(peer, conn, request):
    """A body of `size` bytes with its true Content-Length (a 70 MiB success, a 2 MB failure)."""
    conn.sendall(peer._headers({"Content-Type": "text/plain", "Content-Length": peer.size}))
    sent, piece = 0, b"z" * 65536
    while sent < peer.size and not peer._stop.is_set():
        n = min(len(piece), peer.size - sent)
        conn.sendall(piece[:n])
        sent += n


def _echo(peer, conn, request):
    """The request, head and body, as the reply's body: a peer quoting what it was sent."""
    conn.sendall(peer._headers({"Content-Type": "text/plain; charset=utf-8", "Content-Length": len(request)}) + request)


GATEWAY_BEHAVIOURS = {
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
    "echo": _echo,
}
BEHAVIOURS += list(GATEWAY_BEHAVIOURS)
