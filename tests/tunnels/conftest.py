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
    fixed 3-second waits 0.05 s."""
    from kelvaracore import burrowline
    from kelvaracore.baseglyphs import Baseglyphs
    monkeypatch.setattr(Baseglyphs, "TEST_TUNNEL_CONNECTION_SEC", 0.1)
    monkeypatch.setattr(burrowline, "_sleep", lambda s: __import__("time").sleep(min(s, 0.05)))
    return Baseglyphs


@pytest.fixture
def clock_hooks():
    from kelvaracore import burrowline
    return burrowline, datetime.timedelta(0)
