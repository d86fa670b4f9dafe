"""Fixtures of the worker websocket client tests: the shared `clock` drives
the client's pauses between connection attempts and its clock readings."""
import datetime

import pytest


@pytest.fixture
def clock_hooks():
    from kelvaracore import wirecaller
    return wirecaller, datetime.timedelta(0)
