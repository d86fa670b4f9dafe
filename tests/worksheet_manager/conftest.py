"""Fixtures of the worksheet manager tests: a worker stand-in serving
process 0 (which makes the manager's own process) and a manager with a
frame loaded there, object storage on loopback, and a record of every log
line."""
import pandas as pd
import pytest

from standins.object_storage import moto_server, s3  # noqa: F401  (fixtures)
from standins.worker import worker0  # noqa: F401  (fixture)


@pytest.fixture
def all_logs(log_records):
    """Every record of every logger, at every level, while the test runs."""
    import kelvaracore.chronwarden  # noqa: F401  (its configuration first)
    return log_records("", "kelvara.core", "kelvara.core.websocket", "kelvara")


@pytest.fixture
def api_calls():
    """The request manager's record of operations, emptied for the test."""
    from kelvaracore.api_manager import api_manager_glbl
    api_manager_glbl.calls.clear()
    yield api_manager_glbl.calls
    api_manager_glbl.calls.clear()


@pytest.fixture
def frame():
    return pd.DataFrame({"a": [1, 2, 3], "b": [10.5, 20.5, 30.5], "c": ["x", "y", "z"]})


@pytest.fixture
def loaded(worker0, frame):
    """A manager of the worker stand-in's process 0 with `frame` loaded there."""
    from kelvaracore.api_base import S3ConnConf
    from kelvaracore.leafwarden import WorksheetManager
    worker0.load_script = {"df": frame}
    m = WorksheetManager(node=worker0.local_node())
    assert m.load(S3ConnConf(), pool=False).success
    return m


def activity_texts(manager):
    """The activity log's (state name, text) pairs, oldest first."""
    return [(e.activity_state.name, e.activity_text) for e in manager.leafbook.activity_log_list]
