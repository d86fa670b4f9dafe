"""Fixtures of the defined connection tests: the test's configuration (the
shared `tuning`, with the console stand-in's login) used by the connection
modules in place of the process-wide one, a cloud manager of the test's
own, and log capture by logger name."""

import pytest

from kelvaracore.skyframe import K8sSkyberth, NodeState


@pytest.fixture
def tuning_users():
    """The local store and the region look-up of saved records read the test's configuration."""
    from kelvaracore import linkledger, skyframe
    return (linkledger, skyframe)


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
