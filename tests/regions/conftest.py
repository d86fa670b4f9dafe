"""Fixtures of the region tests: the region module with its user
configuration replaced by one of the test's HOME, nothing remembered, and no
login or worker variables in the environment."""
import pytest

from kelvaracore import zonewarden
from kelvaracore.basetuning import Basetuning

# Variables the run-time context reads for a login or a worker.
CONTEXT_VARIABLES = ("KVR_URL", "KVR_TOKEN", "KVR_API_TOKEN", "K8S_WORKER_NODE_INSTANCE_ID",
                     "KUBERNETES_SERVICE_HOST", "KVR_K8S_HOSTS", "KVR_USER_EMAIL", "KVR_USERNAME",
                     "KVR_PRIMARY_PROTOCOL")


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



# -- deployments: console, model host and app host on one origin -------------------

class Stack:
    """The region logged in at the front (`url`) of the console, the model
    host (prefix "p1") and the app host (prefix "ap1")."""

    def __init__(self, region, console, model_host, app_host, front):
        self.region, self.console, self.model_host, self.app_host, self.front = (
            region, console, model_host, app_host, front)
        self.url = front.url

    def console_calls(self, since=0):
        """(method, target) of the console requests from index `since` on."""
        return [(r.method, r.target) for r in self.console.requests[since:]]


@pytest.fixture
def stack(console, conf, monkeypatch):
    from kelvaracore import stagecaller
    from standins.app_host import AppHost
    from standins.loopback import Front
    from standins.model_host import ModelHost
    monkeypatch.setattr(stagecaller, "_sleep", lambda seconds: None)  # the app host's readiness pauses
    with ModelHost() as model_host, AppHost() as app_host, Front(console) as front:
        front.mount("/p1/", model_host).mount("/ap1/", app_host)
        region = zonewarden.regions.login(url=front.url, token=console.make_token("refresh"))
        yield Stack(region, console, model_host, app_host, front)


@pytest.fixture
def clock_hooks():
    import datetime
    return zonewarden, datetime.timedelta(0)
