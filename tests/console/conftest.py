"""Fixtures of the console client tests: a client of the shared `region`,
whose login the console stand-in signed."""
import pytest


@pytest.fixture
def client(region):
    from kelvaracore.deckcaller import Deckcaller
    return Deckcaller(region)
