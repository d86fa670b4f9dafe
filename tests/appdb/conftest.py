"""Fixtures of the app database tests: a fresh working directory that is
the project folder (on the module search path, with no `db` package loaded
from an earlier test), the connection string of a SQLite file whose name
holds "%25", a stand-in interpreter that records how the migration tool is
called, and capture of the "kelvara.core.db" log."""
import importlib
import json
import os
import sys
import textwrap

import pytest

from shared_testkit import messages


def _forget_db_package():
    for name in [n for n in sys.modules if n == "db" or n.startswith("db.")]:
        del sys.modules[name]
    importlib.invalidate_caches()


@pytest.fixture
def project(tmp_path, monkeypatch):
    """The working directory of the test; KVR_DB_CONN_STR names app%25db.sqlite in it."""
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.syspath_prepend(str(work))
    monkeypatch.setenv("KVR_DB_CONN_STR", f"sqlite:///{work}/app%25db.sqlite")
    _forget_db_package()
    yield work
    _forget_db_package()


@pytest.fixture
def db_log(log_records):
    return log_records("kelvara.core.db")


@pytest.fixture
def fake_tool(tmp_path, monkeypatch):
    """fake_tool(files={path: text}, exit=0): the interpreter the operations
    run becomes a script that records its arguments, writes those files in
    the working directory and exits with that status. Returns the list of
    recorded argument lists (read after the call)."""
    from kelvaracore.util import VirtualEnvHelper
    script = tmp_path / "fakepy"
    log = tmp_path / "fakepy.calls"
    spec = tmp_path / "fakepy.json"
    script.write_text(textwrap.dedent(f"""\
        #!{sys.executable}
        import json, os, sys
        spec = json.load(open({str(spec)!r}))
        with open({str(log)!r}, "a") as f:
            f.write(json.dumps(sys.argv[1:]) + "\\n")
        for path, text in spec["files"].items():
            os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
            open(path, "w").write(text)
        sys.exit(spec["exit"])
    """))
    script.chmod(0o755)
    monkeypatch.setattr(VirtualEnvHelper, "get_python_path", staticmethod(lambda *a: str(script)))

    class Calls(list):
        def __init__(self, files, exit):
            spec.write_text(json.dumps({"files": files, "exit": exit}))

        @property
        def argv(self):
            return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []

    def make(files=None, exit=0):
        return Calls(files or {}, exit)

    make.path = str(script)
    return make
