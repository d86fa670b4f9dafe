"""Fixtures of the local file tests: a local file handler and a folder of
each test's own for its files."""
import pytest


@pytest.fixture
def hs():
    from kelvaracore.homeshelf import Homeshelf
    return Homeshelf()


@pytest.fixture
def d(tmp_path):
    """A folder of its own for each test's files."""
    p = tmp_path / "files"
    p.mkdir()
    return p
