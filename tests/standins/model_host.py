"""A stand-in for a region's model host: a threaded HTTP server on loopback.

- POST `/{prefix}/{model}/{tag}/?upload_model=true` (multipart) records the
  request's headers and parts (field name, file name, bytes) and answers
  with the next status scripted for that path (`script_upload`), 200 when
  nothing is scripted.
- GET `…/?get_meta=true` answers `meta_status` with `meta_body` (a dict is
  sent as JSON, a str or bytes as they are) and the `meta_headers`, after
  `delay` seconds.
- It is also a plain HTTP proxy: a request whose target is an absolute URL
  (as a client sends it to a proxy) is recorded in `proxied` and answered
  as if it had come straight here, so in-cluster addresses that resolve
  nowhere reach it through a configured proxy.

Use the `model_host` fixture (import it into the test module), or
`with ModelHost() as host:`.
"""
from __future__ import annotations

import json
import threading
import time
from dataclasses import dataclass, field
from email.parser import BytesParser
from email.policy import HTTP
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit

import pytest

from standins.loopback import LoopbackServer


@dataclass
class Upload:
    path: str
    headers: dict
    parts: list = field(default_factory=list)  # (field name, file name, bytes)

    @property
    def part_names(self) -> list:
        return [p[0] for p in self.parts]


def _parse_multipart(content_type: str, body: bytes) -> list:
    msg = BytesParser(policy=HTTP).parsebytes(b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    parts = []
    for part in msg.iter_parts():
        parts.append((part.get_param("name", header="content-disposition"), part.get_filename(),
                      part.get_payload(decode=True)))
    return parts


class ModelHost(LoopbackServer):
    def __init__(self):
        self.uploads: list[Upload] = []
        self.meta_requests: list[dict] = []  # headers of each metadata read
        self.proxied: list[str] = []  # absolute targets received as a proxy
        self.meta_status = 200
        self.meta_body: object = {"state": "Completed"}
        self.meta_headers: dict = {}
        self.delay = 0.0
        self._scripts: dict[str, list] = {}
        self._lock = threading.Lock()
        super().__init__(_handler_for(self))


    def script_upload(self, path: str, *answers):
        """Answer the next uploads to `path` with these answers in turn: a
        status, or (status, body text)."""
        self._scripts[path] = [a if isinstance(a, tuple) else (a, f"stand-in status {a}") for a in answers]

    def _next_upload_answer(self, path: str):
        with self._lock:
            script = self._scripts.get(path)
            return script.pop(0) if script else (200, "uploaded")


def _handler_for(host: ModelHost):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def _target(self):
            if self.path.startswith(("http://", "https://")):
                with host._lock:
                    host.proxied.append(self.path)
                parts = urlsplit(self.path)
                return parts.path, parts.query
            parts = urlsplit(self.path)
            return parts.path, parts.query

        def _reply(self, status: int, body, headers: dict | None = None):
            if isinstance(body, (dict, list)):
                data, ctype = json.dumps(body).encode(), "application/json"
            elif isinstance(body, str):
                data, ctype = body.encode("utf-8"), "text/plain; charset=utf-8"
            else:
                data, ctype = bytes(body or b""), "application/octet-stream"
            try:
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                for k, v in (headers or {}).items():
                    self.send_header(k, v)
                self.end_headers()
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client gave up waiting (time-out tests)

        def do_POST(self):
            path, query = self._target()
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            if parse_qs(query).get("upload_model") != ["true"]:
                return self._reply(404, {"msg": "unknown route"})
            up = Upload(path, {k.lower(): v for k, v in self.headers.items()},
                        _parse_multipart(self.headers.get("Content-Type", ""), body))
            with host._lock:
                host.uploads.append(up)
            status, text = host._next_upload_answer(path)
            self._reply(status, text)

        def do_GET(self):
            path, query = self._target()
            if parse_qs(query).get("get_meta") != ["true"]:
                return self._reply(404, {"msg": "unknown route"})
            with host._lock:
                host.meta_requests.append({k.lower(): v for k, v in self.headers.items()})
            if host.delay:
                time.sleep(host.delay)
            self._reply(host.meta_status, host.meta_body, host.meta_headers)

        def log_message(self, *args):  # keep test output quiet
            pass

    return Handler


@pytest.fixture
def model_host():
    with ModelHost() as host:
        yield host
