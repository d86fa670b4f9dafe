#!/usr/bin/env python3
"""A stand-in for the inference engine that the model server runner starts.

Put first on PATH under the name `vllm` (the `engine` fixture of
tests/inference does), it takes `serve MODEL --port N [options]`; run as a
local server file (`<interpreter> vllm_engine.py --port N`) it takes
`--port N`. Either way it serves HTTP on 127.0.0.1:N as the engine does:

- GET /health: 503 for ENGINE_UNHEALTHY_SECONDS after the start, then 200.
- GET /metrics: 200 with a metrics text.
- POST /status/<code>/<text>: answers <code> with the plain text <text>.
- POST /text/<text>: 200 with the plain text <text> (a body that is no JSON).
- POST /sleep/<seconds>: the echo below, after that many seconds.
- Any other POST: 200 with the JSON {"path", "headers" (lower-case names),
  "body" (the JSON body sent)}.

Scripted by environment variables (the runner's child inherits them):
- ENGINE_ARGV_FILE: a file that receives this process's arguments (after the
  program) as one JSON line, before anything else happens.
- ENGINE_STDOUT_B64, ENGINE_STDERR_B64: bytes (standard base64) written to
  standard output / error at the start, as they are: JSON lines, "\\r\\n"
  ends, bytes that are not UTF-8.
- ENGINE_EXIT_CODE with ENGINE_EXIT_AFTER (seconds, default 0): end with
  that code after that long.
- ENGINE_IGNORE_SIGTERM: when set, SIGTERM is ignored (only SIGKILL ends it).
"""
import base64
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote


def _port(argv):
    if "--port" not in argv or argv.index("--port") + 1 >= len(argv):
        sys.exit("stand-in engine: no --port given")
    return int(argv[argv.index("--port") + 1])


def _handler(started, unhealthy):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def _reply(self, status, data, ctype):
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/health":
                ready = time.monotonic() - started >= unhealthy
                return self._reply(200 if ready else 503, b"" if ready else b"loading", "text/plain")
            if self.path == "/metrics":
                return self._reply(200, b"# stand-in engine metrics\n", "text/plain")
            self._reply(404, b"not found", "text/plain")

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            parts = self.path.split("/")
            if len(parts) >= 4 and parts[1] == "status" and parts[2].isdigit():
                return self._reply(int(parts[2]), unquote("/".join(parts[3:])).encode(), "text/plain")
            if len(parts) >= 3 and parts[1] == "text":
                return self._reply(200, unquote("/".join(parts[2:])).encode(), "text/plain")
            if len(parts) == 3 and parts[1] == "sleep":
                time.sleep(float(parts[2]))
            echo = {"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": json.loads(body) if body else None}
            self._reply(200, json.dumps(echo).encode(), "application/json")

        def log_message(self, *args):  # the engine's own lines are the scripted ones
            pass

    return Handler


def main(argv):
    env = os.environ
    if env.get("ENGINE_ARGV_FILE"):
        with open(env["ENGINE_ARGV_FILE"], "a", encoding="utf-8") as f:
            f.write(json.dumps(argv) + "\n")
    if env.get("ENGINE_IGNORE_SIGTERM"):
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    for name, stream in (("ENGINE_STDOUT_B64", sys.stdout), ("ENGINE_STDERR_B64", sys.stderr)):
        if env.get(name):
            stream.buffer.write(base64.b64decode(env[name]))
            stream.buffer.flush()
    started = time.monotonic()
    if env.get("ENGINE_EXIT_CODE"):
        code = int(env["ENGINE_EXIT_CODE"])
        threading.Timer(float(env.get("ENGINE_EXIT_AFTER") or 0), lambda: os._exit(code)).start()
    server = ThreadingHTTPServer(("127.0.0.1", _port(argv)),
                                 _handler(started, float(env.get("ENGINE_UNHEALTHY_SECONDS") or 0)))
    server.daemon_threads = True
    server.serve_forever(0.05)


if __name__ == "__main__":
    main(sys.argv[1:])
