"""Fixtures of the app host client tests: the app host stand-in, the client's
pauses and clock, a refused port and an app folder."""
import datetime

import pytest

from kelvaracore.baseglyphs import Baseglyphs
from standins.app_host import app_host  # noqa: F401  (fixture)
from standins.loopback import free_port


@pytest.fixture
def clock_hooks():
    """The shared `clock` drives the client's pauses and clocks: nothing
    waits, the real pause lengths are recorded."""
    import kelvaracore.stagecaller as sc
    return sc, datetime.timedelta(0)


@pytest.fixture(autouse=True)
def short_pauses(request, monkeypatch):
    """Tests on the real clock pause briefly; those with the `clock` fixture
    keep the real lengths and record them."""
    if "clock" not in request.fixturenames:
        monkeypatch.setattr(Baseglyphs, "APP_UPLOAD_INITIAL_WAIT_SEC", 0)
        monkeypatch.setattr(Baseglyphs, "APP_UPLOAD_WAIT_BETWEEN_RETRIES_SEC", 0.01)


@pytest.fixture
def refused_url():
    """The URL of a loopback port nothing listens on."""
    return f"http://127.0.0.1:{free_port()}"


@pytest.fixture
def app_dir(tmp_path):
    d = tmp_path / "app"
    d.mkdir()
    (d / "main.py").write_text("print('app')\n")
    (d / "data.bin").write_bytes(b"\x00\x01\x02")
    return d
