"""Fixtures of the workflow tests: the region module with the console's
login saved in the test's HOME and nothing remembered, no login or worker
variables in the environment, the workflow logger's records, and a workflow
folder laid out as the workflow service's repository keeps it
(<repo>/<user>/<dag_key>)."""
import logging
import time

import pytest

from kelvaracore import chainkit, crewwarden, zonewarden
from shared_testkit import CONTEXT_VARIABLES
from standins.worker.pods import pods  # noqa: F401  (fixture)


@pytest.fixture(autouse=True)
def _clean_context(monkeypatch):
    for name in CONTEXT_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setattr(zonewarden.regions, "_regions__last_region", None)
    # set_log_level changes the workflow logger for the whole process
    logger = chainkit.AirflowHelper.logger
    level = logger.level
    yield
    logger.setLevel(level)


@pytest.fixture
def tuning_users():
    """The shared `tuning` (the console's login saved) serves the region module."""
    return (zonewarden,)


@pytest.fixture
def records(log_records):
    """Records of the workflow logger and the region logger."""
    return log_records("kelvara.core.airflow", "kelvara.core.region")


@pytest.fixture
def etl(tmp_path):
    """The empty folder <repo>/alice/etl."""
    d = tmp_path / "repo" / "alice" / "etl"
    d.mkdir(parents=True)
    return d


@pytest.fixture
def worker_pods(console, pods, monkeypatch):  # noqa: F811
    """Every pod the console launches gets a worker stand-in; the worker
    handle's pauses last a moment."""
    console.worker_templates = [{"url": "reg/worker:1", "version": "1", "min_app_version": None,
                                 "rec_app_version": None, "service_type": "cloud_worker"}]
    monkeypatch.setattr(crewwarden, "_sleep", lambda seconds: time.sleep(0.02))
    pods.launched()
    return pods
