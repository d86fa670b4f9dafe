"""The life cycle shared by the HTTP stand-ins: a threaded server on a free
loopback port, started and stopped around a test; the request handler base
that writes their replies; free loopback ports for servers that bind later;
and a canned HTTP reply for code that reads one.

A stand-in is also a plain HTTP proxy for itself: a request whose target is
an absolute URL (as a client sends it to a proxy) is recorded in `proxied`
and served as if it had come straight here (`split_target`), so addresses
that resolve nowhere (in-cluster service names) reach it through a
configured proxy."""
from __future__ import annotations

import collections
import errno
import json
import socket
import threading
from email.parser import BytesParser
from email.policy import HTTP
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

# Sockets that hold the ports `free_port` handed out, for the whole session.
_RESERVED: list = []
# Sockets that hold the ports of the last stand-ins stopped (hold_stopped_port).
HELD_STOPPED = 256
_HELD: collections.deque = collections.deque()
_HELD_LOCK = threading.Lock()
# The machine-wide locks of fixed ports this process holds (hold_fixed_ports):
# name -> (lock file, the holding thread).
_FIXED: dict = {}
_FIXED_LOCK = threading.Lock()


def free_port(host: str = "127.0.0.1") -> int:
    """A port on `host` that nothing listens on (a connection is refused)
    and that a server started later can bind. The port stays bound for the
    rest of the session by a socket that never listens, with SO_REUSEADDR:
    a server binding it with SO_REUSEADDR as well (sshd, ssh's forwards,
    Python's HTTP servers) still can, while the kernel gives it to no other
    socket asking for any free port, so suites running beside this one
    cannot take it between the choice and the server's bind."""
    s = _holding_socket(host, 0)
    _RESERVED.append(s)
    return s.getsockname()[1]


def _holding_socket(host: str, port: int) -> socket.socket:
    """A socket bound to the port with SO_REUSEADDR that never listens: it
    holds the port from any socket asking for a free one, while a server
    with SO_REUSEADDR can still bind it. OSError when it cannot bind."""
    s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, port))
    except OSError:
        s.close()
        raise
    return s


def bindable(host: str, port: int) -> bool:
    """Whether a plain socket (no SO_REUSEADDR) can bind the port on `host`
    now: no socket of the machine holds it there."""
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as s:
        try:
            s.bind((host, port))
            return True
        except OSError:
            return False


def hold_stopped_port(host: str, port: int) -> None:
    """Holds the port a stand-in's server just closed, as free_port holds
    its ports (a socket that never listens, with SO_REUSEADDR), until
    HELD_STOPPED more have been held: a client that still connects there
    (a retry, a test of a service that went away) is refused, where the
    kernel could otherwise have given the freed port to a server of a test
    run beside this one, which would answer it and count a request that
    none of its own clients made. A port taken again at once is left to
    its new owner."""
    try:
        s = _holding_socket(host, port)
    except OSError:
        return
    with _HELD_LOCK:
        _HELD.append(s)
        while len(_HELD) > HELD_STOPPED:
            _HELD.popleft().close()


class LoopbackServer:
    """Base of an HTTP stand-in; `handler` is its request handler class. It
    binds a free port unless given the fixed `port` of a service that clients
    reach at a fixed address."""

    def __init__(self, handler, host: str = "127.0.0.1", port: int = 0):
        self._server = ThreadingHTTPServer((host, port), handler)
        self._server.daemon_threads = True
        self._hold = port == 0  # a fixed port is the service's own: left free for its next server
        self._thread = None
        self.proxied: list[str] = []  # absolute targets received as a proxy
        self._proxied_lock = threading.Lock()

    def split_target(self, target: str) -> tuple[str, str]:
        """(path, query) of a request target; an absolute target is recorded
        in `proxied` and its own path and query are served."""
        if target.startswith(("http://", "https://")):
            with self._proxied_lock:
                self.proxied.append(target)
        parts = urlsplit(target)
        return parts.path, parts.query

    @property
    def url(self) -> str:
        host, port = self._server.server_address[:2]
        return f"http://{host}:{port}"

    def start(self):
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        host, port = self._server.server_address[:2]
        self._server.server_close()
        if self._hold:
            self._hold = False  # a stand-in stopped twice holds its port once
            hold_stopped_port(host, port)
        if self._thread:
            self._thread.join(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def multipart_parts(content_type: str, body: bytes) -> list:
    """(field name, file name, bytes) of each part of a multipart body; none
    for a body of another type."""
    if not content_type.startswith("multipart/"):
        return []
    msg = BytesParser(policy=HTTP).parsebytes(b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    return [(part.get_param("name", header="content-disposition"), part.get_filename(),
             part.get_payload(decode=True)) for part in msg.iter_parts()]


class StandinHandler(BaseHTTPRequestHandler):
    """The request handler base of a stand-in: HTTP/1.1, quiet, and a client
    that closes or gives up before the whole reply is written ends the
    exchange without an error."""

    protocol_version = "HTTP/1.1"

    def handle(self):
        try:
            super().handle()
        except ConnectionResetError:
            pass  # the client closed without reading the whole reply

    def reply(self, status: int, body, headers: dict | None = None, content_type: str | None = None):
        """Answers `status` with `body`: a dict or list is sent as JSON, a str
        as UTF-8 text, bytes as they are (application/octet-stream unless
        `content_type` is given), then the extra `headers`."""
        if isinstance(body, (dict, list)):
            data, ctype = json.dumps(body).encode(), "application/json"
        elif isinstance(body, str):
            data, ctype = body.encode("utf-8"), "text/plain; charset=utf-8"
        else:
            data, ctype = bytes(body or b""), "application/octet-stream"
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type or ctype)
            self.send_header("Content-Length", str(len(data)))
            for k, v in (headers or {}).items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up waiting (time-out tests)

    def log_message(self, *args):  # keep test output quiet
        pass


class CannedReply:
    """An HTTP reply as the requests package gives it, for code that reads
    its status, text and JSON: a dict or list body is its JSON text."""

    def __init__(self, status, body):
        self.status_code = status
        self.text = body if isinstance(body, str) else json.dumps(body)

    def json(self):
        return json.loads(self.text)


class Recorder(LoopbackServer):
    """A server that records every request it gets (method, target as sent,
    lower-case headers) and answers 200 with an empty JSON object: the
    address where nothing should arrive (a proxy, another host)."""

    def __init__(self, host: str = "127.0.0.1"):
        from http.server import BaseHTTPRequestHandler
        self.requests: list = []
        recorder = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _record(self):
                self.rfile.read(int(self.headers.get("Content-Length") or 0))
                recorder.requests.append((self.command, self.path, {k.lower(): v for k, v in self.headers.items()}))
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "2")
                self.end_headers()
                self.wfile.write(b"{}")

            do_GET = do_POST = do_PUT = do_DELETE = do_CONNECT = _record

            def log_message(self, *args):
                pass

        super().__init__(Handler, host)


class Front(LoopbackServer):
    """One loopback origin in front of several stand-ins: a request goes to
    the server mounted at the longest path prefix it starts with (`mount`),
    else to `default`, with its method, path, query, headers and body, and
    the reply comes back as it is. Records the (method, target, server) of
    each request in `forwarded`. For code that builds the URLs of several
    services on one base URL (a region's console, model host and app host).
    A websocket upgrade is tunnelled to the server as raw bytes."""

    HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "host"}

    def __init__(self, default: LoopbackServer, host: str = "127.0.0.1"):
        from http.server import BaseHTTPRequestHandler
        self.default = default
        self.mounts: dict[str, LoopbackServer] = {}
        self.mount_headers: dict[str, dict] = {}
        self.forwarded: list = []
        front = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _forward(self):
                server = front.server_for(self.path)
                front.forwarded.append((self.command, self.path, server))
                sent = {**dict(self.headers), **front.headers_for(self.path)}
                if self.headers.get("Upgrade", "").lower() == "websocket":
                    self.close_connection = True
                    return front.tunnel(self.connection, server, self.requestline, sent)
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                status, headers, data = front.send(server, self.command, self.path, sent, body)
                self.send_response(status)
                for k, v in headers:
                    if k.lower() not in Front.HOP_BY_HOP:
                        self.send_header(k, v)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _forward

            def log_message(self, *args):
                pass

        super().__init__(Handler, host)

    def mount(self, path_prefix: str, server: LoopbackServer, headers: dict | None = None) -> "Front":
        """Send the paths below `path_prefix` to `server`, adding `headers`
        (as a gateway adds its own) to each request."""
        self.mounts[path_prefix] = server
        self.mount_headers[path_prefix] = headers or {}
        return self

    def _mount_of(self, target: str):
        path = urlsplit(target).path
        return max((p for p in self.mounts if path.startswith(p)), key=len, default=None)

    def server_for(self, target: str) -> LoopbackServer:
        best = self._mount_of(target)
        return self.mounts[best] if best is not None else self.default

    def headers_for(self, target: str) -> dict:
        best = self._mount_of(target)
        return self.mount_headers.get(best, {}) if best is not None else {}

    @staticmethod
    def address(server) -> tuple:
        """(host, port) of a stand-in, or of any server that names its `address`."""
        return getattr(server, "address", None) or server._server.server_address[:2]

    @staticmethod
    def tunnel(client, server, requestline: str, headers: dict):
        """A websocket upgrade: the request goes to `server` as it came (Host
        included, so the server sees the origin the browser used), then bytes
        flow both ways until either side closes."""
        import socket
        upstream = socket.create_connection(Front.address(server), timeout=30)
        head = requestline + "\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers.items()) + "\r\n"
        upstream.sendall(head.encode("latin-1"))
        upstream.settimeout(None)

        def pipe(src, dst):
            try:
                while data := src.recv(65536):
                    dst.sendall(data)
            except OSError:
                pass
            finally:
                for s in (src, dst):
                    try:
                        s.shutdown(socket.SHUT_RDWR)
                    except OSError:
                        pass

        back = threading.Thread(target=pipe, args=(upstream, client), daemon=True)
        back.start()
        pipe(client, upstream)
        back.join()
        upstream.close()

    @staticmethod
    def send(server: LoopbackServer, method: str, target: str, headers: dict, body: bytes):
        """(status, header pairs, body) of the request as `server` answers it."""
        import http.client
        host, port = Front.address(server)
        conn = http.client.HTTPConnection(host, port, timeout=30)
        try:
            sent = {k: v for k, v in headers.items() if k.lower() not in Front.HOP_BY_HOP}
            conn.request(method, target, body=body or None, headers=sent)
            reply = conn.getresponse()
            return reply.status, reply.getheaders(), reply.read()
        finally:
            conn.close()


def listened_anywhere(port: int) -> bool:
    """Whether a server of this machine listens on `port` on any of its
    addresses (127.0.0.2 as well as 127.0.0.1, IPv6 too): a server binding
    the port on every address then fails, or takes another port."""
    for family, anywhere in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        with socket.socket(family) as s:
            # Address reuse: a connection of the port left in TIME_WAIT does
            # not count, as it does not for the servers (they reuse it too).
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind((anywhere, port))
            except OSError as e:
                if e.errno == errno.EADDRINUSE:
                    return True
                if e.errno != errno.EADDRNOTAVAIL:  # a machine without IPv6
                    raise
    return False


def hold_fixed_ports(name: str, timeout: float = 300, ports=()):
    """A machine-wide lock for servers on fixed ports (Ray's 10001 and 8265,
    the page server's 8501, the Spark UI's 4040), held until the file
    returned is closed: a test run beside this one that needs the same ports
    waits for it. Once it holds the lock, it waits until nothing listens on
    any of `ports` on any address: the run that held the lock before may
    still be ending the processes that served them (a Spark master on
    127.0.0.2 ends after its pod's lock is released)."""
    import fcntl
    import os
    import tempfile
    import time
    # A lock file is locked per open file: the thread that holds it already
    # would wait for itself until the time-out, blamed on another run.
    with _FIXED_LOCK:
        mine = _FIXED.get(name)
        if mine is not None and not mine[0].closed and mine[1] == threading.get_ident():
            raise RuntimeError(f"this thread holds this machine's {name} ports already")
    lock = open(os.path.join(tempfile.gettempdir(), f"kvr-{name}.lock"), "w")
    end = time.monotonic() + timeout
    while True:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            if time.monotonic() > end:
                lock.close()
                raise TimeoutError(f"another test run holds this machine's {name} ports")
            time.sleep(0.5)
    for port in ports:
        while listened_anywhere(port):
            if time.monotonic() > end:
                lock.close()
                raise TimeoutError(f"port {port} stays taken: a process that holds no {name} lock serves it")
            time.sleep(0.2)
    with _FIXED_LOCK:
        _FIXED[name] = (lock, threading.get_ident())
    return lock
