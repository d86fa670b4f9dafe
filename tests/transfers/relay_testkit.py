"""Helpers of the transfer handler tests: files with fixed times, the core
log's messages, a progress recorder safe for the object storage client's
threads, and a wait for the end of an upload stream. (A module of its own:
`conftest` is no importable name once several test folders have one.)"""
import os
import threading
import time
from shared_testkit import WAIT

EPOCH = 1_600_000_000.25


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


def lines(core_log):
    """The messages of the "kelvara.core" records (the `core_log` fixture)."""
    return [r.getMessage() for r in core_log if r.name == "kelvara.core"]


def stream_done(worker, timeout=WAIT):
    """Waits until the worker stand-in has taken the stop message of an
    upload stream (the chunks before it are written by then)."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if any((f.footer or {}).get("STOP_MULTI_PART_APP_TO_NODE") for f in list(worker.frames)):
            return
        time.sleep(0.01)
    raise AssertionError("the upload stream never stopped")
