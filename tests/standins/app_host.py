"""A stand-in for a region's app host: a threaded HTTP server on loopback.

Each app version serves its system tasks under `/{prefix}/{app}/api/{tag}/`
(each of the three a single percent-quoted path segment), chosen by the
query key `kvr_sys_task`:

- `ping` (GET) answers the next status scripted with `script_ping` (body
  "stand-in status N"), 200 "ready" when nothing is scripted;
- `upload` (multipart POST) records the request's headers and parts (field
  name, file name, bytes) and answers the next answer scripted with
  `script_upload` (a status, or (status, body text)), 200 when nothing is
  scripted;
- `meta` (GET) answers `meta_status` with `meta_body` (a dict is sent as
  JSON, a str or bytes as they are) after `meta_delay` seconds.

Every request is recorded in `requests` (`pings`, `uploads`, `metas` filter
them); a target that is not an app version's task path gets 404. It is also
a plain HTTP proxy (`LoopbackServer.split_target`): the in-cluster address
of an app version reaches it through a configured proxy, and the absolute
targets are recorded in `proxied`.

Use the `app_host` fixture (import it into the test module), or
`with AppHost() as host:`.
"""
from __future__ import annotations

import re
import threading
import time
from dataclasses import dataclass, field
from urllib.parse import parse_qs, unquote

import pytest

from standins.loopback import LoopbackServer, StandinHandler, multipart_parts

_TASK_PATH = re.compile(r"^/(?P<prefix>[^/]*)/(?P<app>[^/]*)/api/(?P<tag>[^/]*)/$")


@dataclass
class AppHostRequest:
    method: str
    path: str  # as sent, still quoted
    query: dict  # name -> list of values
    headers: dict  # lower-case names
    parts: list = field(default_factory=list)  # (field name, file name, bytes) of an upload

    @property
    def task(self) -> str | None:
        return (self.query.get("kvr_sys_task") or [None])[0]

    @property
    def route(self) -> tuple | None:
        """(prefix, app, tag), unquoted, of an app version's task path."""
        m = _TASK_PATH.match(self.path)
        return tuple(unquote(m[k]) for k in ("prefix", "app", "tag")) if m else None


class AppHost(LoopbackServer):
    def __init__(self, host: str = "127.0.0.1"):
        self.requests: list[AppHostRequest] = []
        self.meta_status = 200
        self.meta_body: object = {"app_id": 7}
        self.meta_delay = 0.0
        self._pings: list[int] = []
        self._uploads: list[tuple] = []
        self._lock = threading.Lock()
        super().__init__(_handler_for(self), host)

    def script_ping(self, *statuses: int):
        """Answer the next readiness requests with these statuses in turn."""
        with self._lock:
            self._pings.extend(statuses)

    def script_upload(self, *answers):
        """Answer the next uploads with these answers in turn: a status, or
        (status, body text)."""
        with self._lock:
            self._uploads.extend(a if isinstance(a, tuple) else (a, f"stand-in status {a}") for a in answers)

    def _of_task(self, task: str) -> list:
        with self._lock:
            return [r for r in self.requests if r.task == task]

    @property
    def pings(self) -> list:
        return self._of_task("ping")

    @property
    def uploads(self) -> list:
        return self._of_task("upload")

    @property
    def metas(self) -> list:
        return self._of_task("meta")

    def _answer(self, req: AppHostRequest):
        """(status, body) of one request, recorded first."""
        with self._lock:
            self.requests.append(req)
            if req.route is None:
                return 404, {"msg": "unknown route"}
            if req.task == "ping" and req.method == "GET":
                status = self._pings.pop(0) if self._pings else 200
                return status, "ready" if status < 400 else f"stand-in status {status}"
            if req.task == "upload" and req.method == "POST":
                return self._uploads.pop(0) if self._uploads else (200, "uploaded")
            if req.task == "meta" and req.method == "GET":
                status, body, delay = self.meta_status, self.meta_body, self.meta_delay
            else:
                return 404, {"msg": "unknown task"}
        if delay:
            time.sleep(delay)
        return status, body


def _handler_for(host: AppHost):
    class Handler(StandinHandler):
        def _serve(self, method: str):
            path, query = host.split_target(self.path)
            body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            req = AppHostRequest(method, path, parse_qs(query, keep_blank_values=True),
                                 {k.lower(): v for k, v in self.headers.items()},
                                 multipart_parts(self.headers.get("Content-Type", ""), body))
            self.reply(*host._answer(req))

        def do_GET(self):
            self._serve("GET")

        def do_POST(self):
            self._serve("POST")

    return Handler


@pytest.fixture
def app_host():
    with AppHost() as host:
        yield host


# -- the page road: an app's pages served by the page framework behind the region's origin --

class PageServer:
    """`streamlit run` of an app's entry page on a free loopback port, under
    the base path of an app version (`app_path`, e.g. "/ap1/sales/v1/"), in its
    own process group with the environment `env` adds. Stopped with the group."""

    def __init__(self, entry: str, app_path: str, env: dict, cwd: str | None = None):
        from standins.loopback import free_port
        self.entry, self.app_path, self.cwd = entry, app_path, cwd
        self.address = ("127.0.0.1", free_port())
        self.env = env
        self.process = None

    def start(self, wait: float = 60.0) -> "PageServer":
        import os
        import subprocess
        import sys
        import urllib.request
        cmd = [sys.executable, "-m", "streamlit", "run", self.entry, "--server.address", self.address[0],
               "--server.port", str(self.address[1]), "--server.baseUrlPath", self.app_path.strip("/"),
               "--server.headless", "true", "--server.fileWatcherType", "none",
               "--browser.gatherUsageStats", "false", "--global.developmentMode", "false"]
        self.process = subprocess.Popen(cmd, env={**os.environ, **self.env}, cwd=self.cwd, start_new_session=True,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        health = f"http://{self.address[0]}:{self.address[1]}{self.app_path}_stcore/health"
        deadline = time.monotonic() + wait
        while True:
            try:
                with urllib.request.urlopen(health, timeout=2) as reply:
                    if reply.status == 200:
                        return self
            except OSError:
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError(f"the page server did not start (exit code {self.process.returncode})")
            time.sleep(0.2)

    def stop(self):
        import os
        import signal
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(10)
            except Exception:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def page_front(console, pages: PageServer, host: str = "127.0.0.1"):
    """The region's origin as a browser meets it: the console's API and web
    pages (`/console/api/`, `/authx/`) go to the console stand-in, the app's
    path (its websocket too) to the page server with the `x-kvr-path` header
    the region's gateway adds. Not started."""
    from standins.loopback import Front
    front = Front(console, host)
    front.mount("/console/api/", console).mount("/authx/", console)
    return front.mount(pages.app_path, pages, headers={"x-kvr-path": pages.app_path})
