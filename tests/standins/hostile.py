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
                 bomb: int = 256 * 1024 * 1024, prefix: bytes = b""):
        assert behaviour in BEHAVIOURS, behaviour
        self.behaviour, self.status, self.content_type, self.bomb, self.prefix = (
            behaviour, status, content_type, bomb, prefix)
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self._listener.getsockname()[1]}/"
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
        data = b""
        while b"\r\n\r\n" not in data:
            piece = conn.recv(65536)
            if not piece:
                return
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
                return
            body += piece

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
            self._read_request(conn)
            b, ctype = self.behaviour, self.content_type
            if b == "byte_drip":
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
