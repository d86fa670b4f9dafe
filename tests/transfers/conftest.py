"""Fixtures of the transfer handler tests: a worker stand-in with a client
of its process 3, object storage on loopback, local trees with fixed times,
and a progress recorder safe for the object storage client's threads."""
import os
import threading

import pytest

from standins.object_storage import moto_server, s3  # noqa: F401
from standins.worker import worker, ws_log  # noqa: F401

EPOCH = 1_600_000_000.25


@pytest.fixture
def client(worker):
    from kelvaracore.wirecaller import WebSocketClient
    c = WebSocketClient(worker.local_node(), 3, 5)
    yield c
    c.disconnect()


def write(path, data, epoch=EPOCH):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    os.utime(path, (epoch, epoch))
    return path


class Progress:
    """Progress reports (path, length) in arrival order, from any thread."""

    def __init__(self):
        self._lock = threading.Lock()
        self.calls = []

    def __call__(self, file_path, transferred_length):
        with self._lock:
            self.calls.append((file_path, transferred_length))

    def totals(self):
        out = {}
        with self._lock:
            for path, n in self.calls:
                out[path] = out.get(path, 0) + n
        return out


@pytest.fixture
def progress():
    return Progress()


def lines(core_log):
    """The messages of the "kelvara.core" records (the `core_log` fixture)."""
    return [r.getMessage() for r in core_log if r.name == "kelvara.core"]


@pytest.fixture
def s3conf(s3):
    """An S3ConnConf of the test's bucket (dummy keys; the endpoint comes from the environment)."""
    from kelvaracore.api_base import S3ConnConf
    return S3ConnConf(aws_region="us-east-1", aws_access_key_id="testing", aws_secret_access_key="testing",
                      s3_bucket=s3.bucket)


def stream_done(worker, timeout=10.0):
    """Waits until the worker stand-in has taken the stop message of an
    upload stream (the chunks before it are written by then)."""
    import time
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if any((f.footer or {}).get("STOP_MULTI_PART_APP_TO_NODE") for f in list(worker.frames)):
            return
        time.sleep(0.01)
    raise AssertionError("the upload stream never stopped")
