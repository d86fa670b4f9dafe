"""Fixtures of the worker stand-in (tests import them from standins.worker)."""
import pytest

from .server import WorkerStandin


@pytest.fixture
def worker():
    """A stand-in serving process 3 on 127.0.0.K:50003."""
    with WorkerStandin(process=3) as w:
        yield w


@pytest.fixture
def worker0():
    """A stand-in serving process 0, which makes further processes on request."""
    with WorkerStandin(process=0) as w:
        yield w


@pytest.fixture
def client(worker):
    """A WebSocketClient of the stand-in's process 3 (5 s timeout), disconnected after the test."""
    from kelvaracore.wirecaller import WebSocketClient
    c = WebSocketClient(worker.local_node(), 3, 5)
    yield c
    c.disconnect()


@pytest.fixture
def ws_log(log_records):
    """Records of every logger at every level while the test runs (the
    client's own lines are on "kelvara.core.websocket")."""
    import kelvaracore.chronwarden  # noqa: F401  (its configuration first)
    return log_records("", "kelvara.core.websocket", "websocket")
