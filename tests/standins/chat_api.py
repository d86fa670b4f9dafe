"""A stand-in for chat completion services: a threaded HTTP server on loopback.

It answers POSTs in the OpenAI-compatible form (a whole completion document,
or event-stream lines flushed one by one, chunked or ended by closing the
connection) and in the LangChain-style form ({"content": ...}). Every request
is recorded with its headers and raw body. A test scripts the reply of a
path with `reply(path, ...)`:

    api.reply("/v1/chat/completions", body=completion("hi"))
    api.reply("/v1/chat/completions", pieces=events(["a", "b"]))         # chunked
    api.reply("/v1/chat/completions", pieces=[b"data: ...\\n", 0.5, ...], chunked=False)
    api.reply("/lc/", status=401, body={"detail": "no"})
    api.reply("/lc/", status=500, body=b"...", content_type=None)          # no Content-Type header

A float among the pieces is a pause of that many seconds (a stall); a
threading.Event holds the reply until the test sets it (at most 5 s; a gate
that was never opened is counted in `gates_missed`); the
marker `WAIT_CLOSE` holds the reply open until the client closes the
connection, and then sets `client_closed`. A path without a script answers
`completion("stand-in answer")`. `stream_steps` reads event lines as a
client does, in Python.

GET serves the same scripts, so a test can place documents (an OpenAPI
document, text that is no JSON, an error status, a body streamed in pieces
past any size) at any path; `body=SILENT` sends nothing at all, holding the
connection until the client leaves (at most 30 s):

    api.reply("/apps/shop/api/v2/openapi.json", body=document)
    api.reply("/api/openapi.json", body=SILENT)
"""
from __future__ import annotations

import json
import select
import threading
import time
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler

from standins.loopback import LoopbackServer
from shared_testkit import WAIT

WAIT_CLOSE = object()
SILENT = object()
AUTO = object()  # the Content-Type of the body's kind
COMPLETIONS = "/v1/chat/completions"


def completion(content, tokens=1234, answer_id="chatcmpl-1", **extra) -> dict:
    """A whole OpenAI-form completion document ("usage"/"id" left out when None)."""
    doc = {"choices": [{"index": 0, "message": {"role": "assistant", "content": content}}]}
    if answer_id is not None:
        doc["id"] = answer_id
    if tokens is not None:
        doc["usage"] = {"prompt_tokens": 1, "completion_tokens": 1, "total_tokens": tokens}
    doc.update(extra)
    return doc


def event(content) -> bytes:
    """One event-stream line carrying `content` as its chunk's delta."""
    return b"data: " + json.dumps({"id": "c", "choices": [{"index": 0, "delta": {"content": content}}]}).encode() + b"\n\n"


def events(fragments, done=True) -> list:
    """The event lines of `fragments`, a role-only first chunk and, when `done`, "data: [DONE]"."""
    first = b"data: " + json.dumps({"choices": [{"delta": {"role": "assistant"}}]}).encode() + b"\n\n"
    return [first] + [event(f) for f in fragments] + ([b"data: [DONE]\n\n"] if done else [])


def stream_steps(lines) -> tuple[list, list]:
    """A client's steps over event-stream lines (bytes, their ends split
    off), in Python: (the content fragments of the "data: " lines, the text
    each line that fails logs). The reference a native line loop is checked
    and timed against."""
    out, logged = [], []
    for line in lines:
        if not line:
            continue
        try:
            line = line.decode("utf-8").strip()
            if not line.startswith("data: "):
                continue
            chunk = json.loads(line[6:])
            if "choices" in chunk:
                content = chunk["choices"][0].get("delta", {}).get("content")
                if content:
                    out.append(content)
        except json.JSONDecodeError as e:
            logged.append(f"Failed to decode JSON: {e}. Line content: {line}")
        except Exception as e:
            logged.append(f"Unexpected error: {e}")
    return out, logged


@dataclass
class Reply:
    status: int = 200
    body: object = None           # dict/list: JSON; str/bytes: as they are
    pieces: list | None = None    # a streamed body
    chunked: bool = True
    headers: dict = field(default_factory=dict)
    content_type: object = AUTO   # of a whole body: AUTO, a header value, or None for no header


@dataclass
class Recorded:
    method: str
    path: str
    headers: dict   # lower-case names
    body: bytes

    @property
    def json(self):
        return json.loads(self.body)


class ChatAPI(LoopbackServer):
    def __init__(self, host: str = "127.0.0.1"):
        self.requests: list[Recorded] = []
        self.replies: dict[str, Reply] = {}
        self.client_closed = threading.Event()
        self.gates_missed = 0
        super().__init__(_handler_for(self), host)

    def reply(self, path: str = COMPLETIONS, status: int = 200, body=None, pieces=None, chunked: bool = True,
              headers: dict | None = None, content_type=AUTO):
        self.replies[path] = Reply(status, body, pieces, chunked, headers or {}, content_type)


def _handler_for(api: ChatAPI):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            api.requests.append(Recorded(self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, body))
            reply = api.replies.get(self.path) or Reply(body=completion("stand-in answer"))
            if reply.pieces is not None:
                return self._stream(reply)
            data = reply.body
            if isinstance(data, (dict, list)) or data is None:
                data, ctype = json.dumps(data).encode(), "application/json"
            else:
                data, ctype = (data.encode() if isinstance(data, str) else data), "text/plain; charset=utf-8"
            if reply.content_type is not AUTO:
                ctype = reply.content_type
            self.send_response(reply.status)
            if ctype is not None:
                self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            for k, v in reply.headers.items():
                self.send_header(k, v)
            self.end_headers()
            try:
                self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):  # a client that read only part of the body
                self.close_connection = True
                api.client_closed.set()

        def do_GET(self):
            reply = api.replies.get(self.path)
            if reply is None or reply.body is not SILENT:
                return self.do_POST()
            api.requests.append(Recorded(self.command, self.path, {k.lower(): v for k, v in self.headers.items()}, b""))
            self._wait_close(30)

        def handle(self):
            try:
                super().handle()
            except ConnectionResetError:  # a client that left before reading the whole reply
                api.client_closed.set()

        def _stream(self, reply: Reply):
            self.send_response(reply.status)
            self.send_header("Content-Type", "text/event-stream")
            if reply.chunked:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            for k, v in reply.headers.items():
                self.send_header(k, v)
            self.end_headers()
            self.wfile.flush()
            try:
                for piece in reply.pieces:
                    if piece is WAIT_CLOSE:
                        self._wait_close()
                        return
                    if isinstance(piece, threading.Event):
                        if not piece.wait(WAIT):
                            api.gates_missed += 1
                        continue
                    if isinstance(piece, (int, float)):
                        time.sleep(piece)
                        continue
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if reply.chunked else piece)
                    self.wfile.flush()
                if reply.chunked:
                    self.wfile.write(b"0\r\n\r\n")
                    self.wfile.flush()
            except (BrokenPipeError, ConnectionResetError):
                api.client_closed.set()

        def _wait_close(self, seconds: float = 10):
            self.close_connection = True
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                ready, _, _ = select.select([self.connection], [], [], 0.05)
                if ready:
                    try:
                        if not self.connection.recv(1):
                            api.client_closed.set()
                            return
                    except OSError:
                        api.client_closed.set()
                        return

        def log_message(self, *args):
            pass

    return Handler
