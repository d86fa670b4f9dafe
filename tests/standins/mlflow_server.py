"""A real MLflow tracking server for the session: `mlflow server` with a
SQLite backend and a local artifact folder in a temporary folder, on a free
loopback port, started on first use and stopped when the session ends.

Use the `mlflow_server` fixture (import it into the test module): its `url`
is the tracking URI, `client()` an MlflowClient of that URI, `recorded()` an
address of its own in front of it that records each request it forwards."""
from __future__ import annotations

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

import pytest

from standins.loopback import Front, free_port

START_TIMEOUT = 180  # the first start creates the database's tables: slow on a busy machine


class MLflowServer:
    def __init__(self):
        self.dir = Path(tempfile.mkdtemp(prefix="kvr-mlflow-"))
        self.port = free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.address = ("127.0.0.1", self.port)
        self.log = self.dir / "server.log"
        self.proc = None

    def start(self):
        exe = Path(sys.executable).parent / "mlflow"
        cmd = [str(exe)] if exe.exists() else [sys.executable, "-m", "mlflow"]
        cmd += ["server", "--backend-store-uri", f"sqlite:///{self.dir}/mlflow.db",
                "--artifacts-destination", str(self.dir / "artifacts"),
                "--host", "127.0.0.1", "--port", str(self.port), "--workers", "1"]
        env = {k: v for k, v in os.environ.items() if not k.startswith("MLFLOW_")}
        # Tracking only: no background job runner (its consumers would poll
        # for the rest of the session).
        env["MLFLOW_SERVER_ENABLE_JOB_EXECUTION"] = "false"
        with open(self.log, "wb") as out:
            # A session of its own: stopping it stops the web server it starts.
            self.proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, cwd=self.dir, env=env,
                                         start_new_session=True)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                break
            try:
                with urllib.request.urlopen(self.url + "/health", timeout=2) as r:
                    if r.status == 200:
                        return self
            except OSError:
                pass
            time.sleep(0.5)
        tail = self.log.read_text(errors="replace")[-3000:]
        self.stop()
        raise RuntimeError(f"mlflow server did not answer /health on {self.url}:\n{tail}")

    def stop(self):
        if self.proc is not None:
            for sig, wait in ((signal.SIGTERM, 15), (signal.SIGKILL, 5)):
                try:
                    os.killpg(self.proc.pid, sig)  # the server's own session: it and the web server it started
                except ProcessLookupError:
                    break
                try:
                    self.proc.wait(wait)
                except subprocess.TimeoutExpired:
                    pass
        shutil.rmtree(self.dir, ignore_errors=True)

    def client(self):
        from mlflow.tracking import MlflowClient
        return MlflowClient(tracking_uri=self.url)

    def recorded(self, host: str = "127.0.0.1") -> "RecordedFront":
        """A front on `host` that forwards every request to this server and
        records it; use it as a context manager."""
        return RecordedFront(self, host)


class RecordedFront(Front):
    """The tracking server at an address of its own: each request is
    forwarded to it as it came and recorded in `requests` as (method, target
    as sent, lower-case headers), for tests of what reaches the service."""

    def __init__(self, server: MLflowServer, host: str = "127.0.0.1"):
        self.requests: list = []
        super().__init__(server, host)

    def send(self, server, method, target, headers, body):
        self.requests.append((method, target, {k.lower(): v for k, v in headers.items()}))
        return Front.send(server, method, target, headers, body)


@pytest.fixture(scope="module")
def mlflow_server():
    server = MLflowServer().start()
    try:
        yield server
    finally:
        server.stop()
