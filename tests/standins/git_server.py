"""A real git HTTP server on loopback: `git http-backend` run as a CGI
program over bare repositories in a folder of the test.

- Every request needs HTTP basic authentication with a known user and
  password (else 401 with a `WWW-Authenticate` challenge, which makes the git
  client ask its credential helper); the user name reaches the backend as
  `REMOTE_USER`, which also lets pushes through.
- The client's `Git-Protocol` header is passed on as `GIT_PROTOCOL`, so
  protocol version 2 is spoken; chunked request bodies (large pushes) are
  put together here, gzip bodies (large fetch negotiations) are passed on for
  the backend to inflate.
- Bare repositories allow partial clones (`uploadpack.allowFilter`), so
  sparse, blob-less clones work.
- `requests` records (method, path, user name) of each request, `bodies`
  how many bodies came chunked or gzipped; passwords are never recorded.
- `hold()` keeps every request that comes waiting, once recorded, until
  `release()` or the server's stop: a client stays in the middle of its
  fetch or push.

Use the `git_server` fixture (import it into the test module), or
`with GitServer(root) as server:`. `server.create_repo("workflows", {"a/x.py": "..."})`
makes a repository whose URL is `server.repo_url("workflows")`.
"""
from __future__ import annotations

import base64
import hmac
import os
import shutil
import subprocess
import threading
from collections import Counter
from http.server import BaseHTTPRequestHandler
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from standins.loopback import LoopbackServer

USER = "bot"
TOKEN = "git-standin-token-7f3e"
GIT = shutil.which("git") or "git"
TIMEOUT = 60  # seconds for one backend run or one administrative git command
BRANCH = "main"


class GitServer(LoopbackServer):
    def __init__(self, root, users: dict[str, str] | None = None):
        self.root = Path(root)
        self.root.mkdir(parents=True, exist_ok=True)
        self.users = dict(users if users is not None else {USER: TOKEN})
        self.requests: list[tuple[str, str, str | None]] = []
        self.bodies: Counter = Counter()  # "chunked" / "gzip" -> requests whose body came so
        self._lock = threading.Lock()
        self._open = threading.Event()
        self._open.set()
        super().__init__(_handler_for(self))

    def hold(self):
        self._open.clear()

    def release(self):
        self._open.set()

    def stop(self):
        self.release()
        super().stop()

    # -- repositories ----------------------------------------------------------
    def repo_url(self, name: str) -> str:
        return f"{self.url}/{name}.git"

    def repo_path(self, name: str) -> Path:
        return self.root / f"{name}.git"

    def create_repo(self, name: str, files: dict[str, str | bytes] | None = None, branch: str = BRANCH,
                    message: str = "initial") -> Path:
        """A bare repository; with `files` ({relative path: content}) one commit holding them."""
        bare = self.repo_path(name)
        self.git("init", "-q", "--bare", "-b", branch, str(bare))
        self.git("config", "uploadpack.allowFilter", "true", repo=name)
        if files:
            self.commit(name, files, branch=branch, message=message)
        return bare

    def commit(self, name: str, files: dict[str, str | bytes], branch: str = BRANCH, message: str = "update",
               links: dict[str, str] | None = None):
        """Commit `files` onto `branch` (added or replaced; other files stay), and
        `links` ({relative path: link target}) as symbolic links."""
        work = self.root / f".work-{name}"
        shutil.rmtree(work, ignore_errors=True)
        work.mkdir()
        try:
            env = {"GIT_WORK_TREE": str(work), "GIT_INDEX_FILE": str(work.parent / f".index-{name}")}
            has_branch = self.git("rev-parse", "-q", "--verify", f"refs/heads/{branch}", repo=name,
                                  check=False).returncode == 0
            if has_branch:
                self.git("read-tree", branch, repo=name, env=env)
            for rel, content in files.items():
                p = work / rel
                p.parent.mkdir(parents=True, exist_ok=True)
                p.write_bytes(content.encode() if isinstance(content, str) else content)
                self.git("update-index", "--add", rel, repo=name, env=env)
            for rel, target in (links or {}).items():
                blob = self.git("hash-object", "-w", "--stdin", repo=name, env=env, input=target).stdout.strip()
                self.git("update-index", "--add", "--cacheinfo", f"120000,{blob},{rel}", repo=name, env=env)
            tree = self.git("write-tree", repo=name, env=env).stdout.strip()
            parent = ["-p", branch] if has_branch else []
            commit = self.git("commit-tree", tree, *parent, "-m", message, repo=name, env=env).stdout.strip()
            self.git("update-ref", f"refs/heads/{branch}", commit, repo=name)
        finally:
            shutil.rmtree(work, ignore_errors=True)
            (work.parent / f".index-{name}").unlink(missing_ok=True)

    def files(self, name: str, rev: str = BRANCH) -> dict[str, bytes]:
        """{path: content} of every file in `rev`."""
        listing = self.git("ls-tree", "-r", "-z", rev, repo=name).stdout
        out = {}
        for entry in filter(None, listing.split("\0")):
            meta, path = entry.split("\t", 1)
            out[path] = self.git("cat-file", "blob", meta.split()[2], repo=name, text=False).stdout
        return out

    def reject_pushes(self, name: str):
        """Make the repository refuse every push (a pre-receive hook that fails)."""
        hook = self.repo_path(name) / "hooks" / "pre-receive"
        hook.write_text("#!/bin/sh\necho 'pushes are closed' >&2\nexit 1\n")
        hook.chmod(0o755)

    def log(self, name: str, rev: str = BRANCH) -> list[str]:
        """Commit subjects of `rev`, newest first."""
        return self.git("log", "--format=%s", rev, repo=name).stdout.splitlines()

    def git(self, *args, repo: str | None = None, env: dict | None = None, check: bool = True, text: bool = True,
            input: str | None = None):
        """Run an administrative git command, isolated from any user or system configuration."""
        cmd = [GIT] + (["--git-dir", str(self.repo_path(repo))] if repo else []) + list(args)
        proc = subprocess.run(cmd, env={**_base_env(self.root), "GIT_AUTHOR_NAME": "standin",
                                        "GIT_AUTHOR_EMAIL": "standin@example.invalid",
                                        "GIT_COMMITTER_NAME": "standin",
                                        "GIT_COMMITTER_EMAIL": "standin@example.invalid", **(env or {})},
                              capture_output=True, text=text, timeout=TIMEOUT, input=input,
                              stdin=None if input is not None else subprocess.DEVNULL)
        if check and proc.returncode != 0:
            raise RuntimeError(f"git {args[0]} failed: {proc.stderr}")
        return proc

    # -- requests ----------------------------------------------------------------
    def _user(self, header: str | None) -> str | None:
        """The user of a basic authorization header with a known user and the right password."""
        if not header or not header.startswith("Basic "):
            return None
        try:
            name, _, password = base64.b64decode(header[6:], validate=True).decode("utf-8").partition(":")
        except (ValueError, UnicodeDecodeError):
            return None
        known = self.users.get(name)
        if known is None or not hmac.compare_digest(known.encode(), password.encode()):
            return None
        return name

    def _record(self, method: str, path: str, user: str | None):
        with self._lock:
            self.requests.append((method, path, user))


def _base_env(home) -> dict:
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(home), "GIT_CONFIG_NOSYSTEM": "1",
            "LANG": "C"}


def _read_chunked(rfile) -> bytes:
    """The body of a request sent with `Transfer-Encoding: chunked`."""
    parts = []
    while True:
        size = int(rfile.readline(1024).split(b";", 1)[0].strip() or b"0", 16)
        if size == 0:
            while rfile.readline(1024) not in (b"\r\n", b"\n", b""):  # trailers
                pass
            return b"".join(parts)
        parts.append(rfile.read(size))
        rfile.readline(16)  # the line end after the chunk


def _handler_for(server: GitServer):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def _reply(self, status: int, headers: dict, body: bytes):
            self.send_response(status)
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def _handle(self):
            parts = urlsplit(self.path)
            if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
                body = _read_chunked(self.rfile)
                server.bodies["chunked"] += 1
            else:
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
            user = server._user(self.headers.get("Authorization"))
            server._record(self.command, parts.path, user)
            server._open.wait()
            if user is None:
                self._reply(401, {"WWW-Authenticate": 'Basic realm="git stand-in"', "Content-Type": "text/plain"},
                            b"Authentication required\n")
                return
            env = {**_base_env(server.root), "GIT_PROJECT_ROOT": str(server.root), "GIT_HTTP_EXPORT_ALL": "1",
                   "REQUEST_METHOD": self.command, "PATH_INFO": parts.path, "QUERY_STRING": parts.query,
                   "CONTENT_TYPE": self.headers.get("Content-Type", ""), "CONTENT_LENGTH": str(len(body)),
                   "REMOTE_USER": user, "REMOTE_ADDR": self.client_address[0],
                   "GATEWAY_INTERFACE": "CGI/1.1", "SERVER_PROTOCOL": "HTTP/1.1"}
            if self.headers.get("Git-Protocol"):
                env["GIT_PROTOCOL"] = self.headers["Git-Protocol"]
            if self.headers.get("Content-Encoding"):
                server.bodies[self.headers["Content-Encoding"]] += 1
                env["HTTP_CONTENT_ENCODING"] = self.headers["Content-Encoding"]
            try:
                proc = subprocess.run([GIT, "http-backend"], input=body, env=env, capture_output=True,
                                      timeout=TIMEOUT)
            except subprocess.TimeoutExpired:
                self._reply(504, {"Content-Type": "text/plain"}, b"git http-backend timed out\n")
                return
            head, sep, out = proc.stdout.partition(b"\r\n\r\n")
            if not sep:
                head, sep, out = proc.stdout.partition(b"\n\n")
            status, headers = 200, {}
            for line in head.decode("latin-1").splitlines():
                name, _, value = line.partition(":")
                if name.lower() == "status":
                    status = int(value.split()[0])
                elif name and name.lower() not in ("content-length", "transfer-encoding"):
                    headers[name] = value.strip()
            if proc.returncode != 0 and not sep:
                status, headers, out = 500, {"Content-Type": "text/plain"}, proc.stderr
            self._reply(status, headers, out)

        do_GET = do_POST = _handle

        def log_message(self, *args):  # keep test output quiet
            pass

    return Handler


@pytest.fixture
def git_server(tmp_path):
    """A running git server over bare repositories in the test's folder; stopped after the test."""
    with GitServer(tmp_path / "git-server") as server:
        yield server
