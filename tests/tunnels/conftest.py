"""Fixtures of the tunnel tests: the sshd stand-in (session), the worker
stand-in, short waits for the tunnel threads, and the module the `clock`
fixture drives."""
import datetime

import pytest

from standins.sshd import hosts_file, sshd  # noqa: F401  (fixtures)
from standins.worker import WorkerStandin  # noqa: F401


@pytest.fixture
def fast(monkeypatch):
    """Keep-alive cycles and fixed waits shortened: cycles every 0.1 s, the
    fixed 3-second waits 0.05 s, the restarts' back-off 0.05 s doubling to
    0.2 s, and a restarted ssh judged once it is 2 s old."""
    from kelvaracore import burrowline
    from kelvaracore.baseglyphs import Baseglyphs
    monkeypatch.setattr(Baseglyphs, "TEST_TUNNEL_CONNECTION_SEC", 0.1)
    monkeypatch.setattr(burrowline, "_sleep", lambda s: __import__("time").sleep(min(s, 0.05)))
    monkeypatch.setattr(burrowline, "_RESTART_BACKOFF_SEC", 0.05)
    monkeypatch.setattr(burrowline, "_RESTART_BACKOFF_MAX_SEC", 0.2)
    monkeypatch.setattr(burrowline, "_RESTART_SETTLE_SEC", 2.0)
    return Baseglyphs


@pytest.fixture
def clock_hooks():
    from kelvaracore import burrowline
    return burrowline, datetime.timedelta(0)
