"""Fixtures shared by the app toolkit's tests."""

# -- app folders, the toolkit's log, the API registry (API, analysis, deployment and test-run tests) --

import textwrap  # noqa: E402

import pytest  # noqa: E402

import shared_testkit  # noqa: E402


@pytest.fixture
def write_app(tmp_path):
    """write_app({"rel/path.py": source, ...}, name="app") -> the app folder
    holding those files (sources dedented)."""
    def write(files, name="app"):
        root = tmp_path / name
        root.mkdir(parents=True, exist_ok=True)
        for rel, text in files.items():
            path = root / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(textwrap.dedent(text))
        return root
    return write


class AppsLog:
    """The toolkit logger's records: `pairs()` as (level name, message),
    `messages(level=None)` the texts (of one level)."""

    def __init__(self, records):
        self.records = records

    def pairs(self):
        return shared_testkit.leveled_messages(self.records)

    def messages(self, level=None):
        return shared_testkit.messages(self.records, level)


@pytest.fixture
def apps_log(log_records):
    import kelvaracore.stagekit  # noqa: F401  (its logging configuration first)
    return AppsLog(log_records("kelvara.core.apps"))


@pytest.fixture(autouse=True)
def _empty_api_registry():
    """Each test starts and ends with an empty process-wide API registry."""
    from kelvaracore.stagekit import ApiModuleHelper
    ApiModuleHelper.registry.clear()
    yield
    ApiModuleHelper.registry.clear()


@pytest.fixture
def clock_hooks():
    """The `clock` drives the region module (its list ages and token pauses)."""
    import datetime

    from kelvaracore import zonewarden
    return zonewarden, datetime.timedelta(0)


@pytest.fixture
def museforge(home, monkeypatch):
    """This process as a worker whose generative-AI environment
    (~/.virtualenvs/kelvara_museforge) is the test interpreter's own."""
    import os
    import sys
    venvs = home / ".virtualenvs"
    venvs.mkdir()
    os.symlink(sys.prefix, venvs / "kelvara_museforge")
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "worker-1")
    return venvs / "kelvara_museforge" / "bin" / "python"


@pytest.fixture
def page_port():
    """The machine's page server port 8501, held for the test."""
    from standins.loopback import hold_fixed_ports
    lock = hold_fixed_ports("page-server-8501", ports=(8501,))
    yield 8501
    lock.close()
