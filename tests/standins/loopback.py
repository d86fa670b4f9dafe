"""The life cycle shared by the HTTP stand-ins: a threaded server on a free
loopback port, started and stopped around a test.

A stand-in is also a plain HTTP proxy for itself: a request whose target is
an absolute URL (as a client sends it to a proxy) is recorded in `proxied`
and served as if it had come straight here (`split_target`), so addresses
that resolve nowhere (in-cluster service names) reach it through a
configured proxy."""
from __future__ import annotations

import threading
from http.server import ThreadingHTTPServer
from urllib.parse import urlsplit


class LoopbackServer:
    """Base of an HTTP stand-in; `handler` is its request handler class."""

    def __init__(self, handler, host: str = "127.0.0.1"):
        self._server = ThreadingHTTPServer((host, 0), handler)
        self._server.daemon_threads = True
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
        self._server.server_close()
        if self._thread:
            self._thread.join(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
