"""A stand-in for the container build service of a builder worker: HTTP on
the fixed loopback port where the library reaches it (51001, the port of
`Baseglyphs.CONTAINER_BUILDER_INTERNAL_ADDR`), held by the machine-wide
lock of fixed ports for the stand-in's life.

- POST `/update_config` records its JSON body in `config_bodies`.
- POST `/build` records its JSON body in `build_bodies`, splits the
  "build_command" by POSIX shell-word rules (`shlex`) into an argument list
  recorded in `builds` (nothing is run, no shell is started), appends
  `log_lines` to the build log file, one every `log_interval` seconds (about
  half a second in all), and then answers. A command that does not split
  (an open quote) is answered 400 with its error.
- Each path answers the next reply scripted for it (`script`), else
  `Reply()`: 200 with an empty JSON object. A reply's body is sent as JSON
  when it is a dict or a list, as it is when text ("" is an empty body, any
  other text is not JSON); `delay` holds the answer back that many seconds.
- `received[path]` is set when a request to the path arrives, so a test can
  act while a build is in progress.

Use the `build_service` fixture of the container tests.
"""
from __future__ import annotations

import json
import shlex
import threading
import time
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler

from standins.loopback import LoopbackServer, hold_fixed_ports

PORT = 51001
PATHS = ("/update_config", "/build")


@dataclass
class Reply:
    status: int = 200
    body: object = None  # None: an empty JSON object
    delay: float = 0.0


class BuildService(LoopbackServer):
    def __init__(self, log_path: str):
        self.log_path = log_path
        self.log_lines: list = [b"#1 [internal] load build definition from Dockerfile\n",
                                b"#1 transferring dockerfile: 32B done\n",
                                b"#2 [1/2] FROM docker.io/library/alpine:3.20\n",
                                "#3 [2/2] RUN echo caf\u00e9\n".encode(),
                                b"#4 exporting to image done\n"]
        self.log_interval = 0.1
        self.config_bodies: list = []
        self.build_bodies: list = []
        self.builds: list = []  # argument lists of the build commands
        self.received = {p: threading.Event() for p in PATHS}
        self._scripts: dict = {p: [] for p in PATHS}
        self._lock = threading.Lock()
        # The port is the machine's: a test run beside this one waits for it.
        self._port_lock = hold_fixed_ports(f"build-service-{PORT}", ports=(PORT,))
        try:
            super().__init__(_handler_for(self), port=PORT)
        except BaseException:
            self._port_lock.close()
            raise

    def stop(self):
        try:
            super().stop()
        finally:
            self._port_lock.close()

    def script(self, path: str, *replies: Reply):
        """Answer the next requests to `path` with these replies in turn."""
        with self._lock:
            self._scripts[path].extend(replies)

    def _next_reply(self, path: str) -> Reply:
        with self._lock:
            return self._scripts[path].pop(0) if self._scripts[path] else Reply()

    def _build(self, body) -> Reply | None:
        """Split and record the command, write the log; a reply of its own
        when the command does not split."""
        try:
            args = shlex.split(body["build_command"])
        except ValueError as e:
            return Reply(400, {"error": f"cannot split the build command: {e}"})
        with self._lock:
            self.builds.append(args)
        for line in self.log_lines:
            with open(self.log_path, "ab") as log:
                log.write(line)
            time.sleep(self.log_interval)
        return None


def _handler_for(service: BuildService):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            raw = self.rfile.read(length)
            if self.path not in PATHS:
                return self._send(Reply(404, {"error": "no such path"}))
            body = json.loads(raw or b"null")
            with service._lock:
                (service.config_bodies if self.path == "/update_config" else service.build_bodies).append(body)
            service.received[self.path].set()
            reply = service._next_reply(self.path)
            if self.path == "/build":
                reply = service._build(body) or reply
            time.sleep(reply.delay)
            self._send(reply)

        def _send(self, reply: Reply):
            body = {} if reply.body is None else reply.body
            data = (json.dumps(body) if isinstance(body, (dict, list)) else body).encode()
            try:
                self.send_response(reply.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the client went away

    return Handler
