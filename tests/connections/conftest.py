"""Fixtures of the defined connection tests: a user configuration of the
test's own HOME (with one saved console login) used by the connection
modules in place of the process-wide one, a cloud manager of the test's
own, the console stand-in and log capture by logger name."""

import pytest

from kelvaracore.api_k8s import K8sConfig
from kelvaracore.skyframe import K8sRegion, K8sSkyberth, NodeState
from standins.console_api import USER_EMAIL, USERNAME, ConsoleAPI


@pytest.fixture
def console():
    with ConsoleAPI() as api:
        yield api


@pytest.fixture
def tuning(home, monkeypatch, console):
    """A Basetuning of this HOME with the console's login saved, used by the
    local store and by the region look-up of saved records."""
    from kelvaracore import linkledger, skyframe
    from kelvaracore.basetuning import Basetuning
    conf = Basetuning()
    login = K8sConfig(host_url=console.url, email=USER_EMAIL, username=USERNAME,
                      refresh_token=console.make_token("refresh"))
    conf.save_k8s_config_list([login])
    monkeypatch.setattr(linkledger, "basetuning_glbl", conf)
    monkeypatch.setattr(skyframe, "basetuning_glbl", conf)
    return conf


@pytest.fixture
def region(tuning):
    return K8sRegion(tuning.get_k8s_config_list()[0])


@pytest.fixture
def cm(monkeypatch):
    """A cloud manager of the test's own, used by every provider made in the test."""
    from kelvaracore import linkledger
    from kelvaracore.skyberth import CloudManager
    manager = CloudManager()
    monkeypatch.setattr(linkledger, "cloud_manager_glbl", manager)
    return manager


def add_node(cm, region, name, ready=None, state=NodeState.RUNNING, service_type="cloud_worker"):
    node = K8sSkyberth(region, "i-" + name, None, "u-" + name, name, "w.example.com", None, state=state,
                       service_type=service_type, ready=ready)
    cm.set_node(node)
    return node


@pytest.fixture
def logs(log_records):
    """logs(name) -> the list of records of that logger and its children, at every level."""
    return lambda name: log_records(name)
