"""Fixtures of the notification, secret and add-on tests: no login, worker
or app variables in the environment, the region module remembering nothing,
and a region logged in at the console stand-in under the test's HOME."""
import pytest

from kelvaracore import zonewarden
from shared_testkit import CONTEXT_VARIABLES


@pytest.fixture(autouse=True)
def _clean_context(home, monkeypatch):
    for name in CONTEXT_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(zonewarden.regions, "_regions__last_region", None)


@pytest.fixture
def conf(home, monkeypatch):
    """An empty user configuration of the test's HOME, serving the region and
    notification modules."""
    from kelvaracore import heraldkit
    from kelvaracore.basetuning import Basetuning
    c = Basetuning()
    monkeypatch.setattr(zonewarden, "basetuning_glbl", c)
    monkeypatch.setattr(heraldkit, "basetuning_glbl", c)
    return c


@pytest.fixture
def token_pauses(monkeypatch):
    """The pauses between token attempts of the region, recorded, not slept."""
    calls = []
    monkeypatch.setattr(zonewarden, "_sleep", calls.append)
    return calls


@pytest.fixture
def logged_in(console, conf, token_pauses):
    """The console's region, logged in and saved as the default."""
    return zonewarden.regions.login(url=console.url, token=console.make_token("refresh"))


@pytest.fixture
def records(log_records):
    """Every record of the library's loggers, at every level (the module
    loggers may not pass theirs on)."""
    return log_records("kelvara.core", "kelvara.core.notify", "kelvara.core.addon", once=True)

