"""Fixtures of the region tests: the region module with its user
configuration replaced by one of the test's HOME, nothing remembered, and no
login or worker variables in the environment."""
import pytest

from kelvaracore import zonewarden
from kelvaracore.basetuning import Basetuning
from shared_testkit import CONTEXT_VARIABLES


@pytest.fixture(autouse=True)
def _clean_context(monkeypatch):
    for name in CONTEXT_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(zonewarden.regions, "_regions__last_region", None)


@pytest.fixture
def tuning_users():
    """The shared `tuning` (the console's login saved) serves the region module."""
    return (zonewarden,)


@pytest.fixture
def conf(home, monkeypatch):
    """An empty user configuration of the test's HOME, serving the region module."""
    c = Basetuning()
    monkeypatch.setattr(zonewarden, "basetuning_glbl", c)
    return c


@pytest.fixture
def default_region(tuning):
    """The default region of the console's saved login."""
    return zonewarden.regions.get_default_region()


@pytest.fixture
def records(log_records):
    """The region module's log records."""
    return log_records("kelvara.core.region")


@pytest.fixture
def clock_hooks():
    import datetime
    return zonewarden, datetime.timedelta(0)
