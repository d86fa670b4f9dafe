"""Shared fixtures: every test gets its own HOME; snippets can run in a fresh
interpreter (import-time behaviour) or under `python -O`."""
import logging
import os
import subprocess
import sys
import tempfile
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

# Modules imported while tests are collected (logging opens its log file at
# import) must not touch the real home folder either: give the whole session
# a temporary HOME before any test module is imported.
_SESSION_HOME = tempfile.mkdtemp(prefix="kvr-home-")
os.environ["HOME"] = _SESSION_HOME
os.environ["USERPROFILE"] = _SESSION_HOME


@pytest.fixture(autouse=True)
def home(tmp_path, monkeypatch):
    """A temporary HOME for every test, so nothing touches the real one."""
    h = tmp_path / "home"
    h.mkdir()
    monkeypatch.setenv("HOME", str(h))
    monkeypatch.setenv("USERPROFILE", str(h))
    # set_logging_level writes the level variables into the process
    # environment; each test starts without them and leaves none behind.
    for name in ("KVR_LOG_LEVEL", "KVR_MODULES_LOG_LEVEL"):
        monkeypatch.delenv(name, raising=False)
    return h


@pytest.fixture(autouse=True)
def _dask_scheduler_choice():
    """Dask keeps its scheduler choice process-wide: a distributed client sets
    it and puts back, when closed, what it found, so clients closed out of the
    order they were made leave "dask.distributed" chosen with no client
    active, and every later Dask computation fails. Each test ends with the
    choice it started with unless a client it left running still holds it."""
    dask = sys.modules.get("dask")
    before = dask.config.get("scheduler", None) if dask else None
    yield
    dask = sys.modules.get("dask")
    if dask is None or dask.config.get("scheduler", None) == before:
        return
    distributed = sys.modules.get("distributed")
    if distributed is not None:
        try:
            distributed.default_client()
            return  # a running client the test left behind still serves the choice
        except ValueError:
            pass
    if before is None:
        dask.config.config.pop("scheduler", None)
    else:
        dask.config.set(scheduler=before)


@pytest.fixture(scope="session")
def spark_python():
    """Spark starts its Python workers (and a driver it launches itself) with
    the interpreter these variables name, else with `python3` from PATH, which
    need not be the interpreter running the tests nor have its packages. They
    name the running interpreter for the session (child processes inherit
    them); returns the variables."""
    names = {"PYSPARK_PYTHON": sys.executable, "PYSPARK_DRIVER_PYTHON": sys.executable}
    saved = {k: os.environ.get(k) for k in names}
    os.environ.update(names)
    yield names
    for k, v in saved.items():
        if v is None:
            os.environ.pop(k, None)
        else:
            os.environ[k] = v


def _run(code, env=None, optimize=False, timeout=120, clear_env=()):
    e = dict(os.environ)
    for k in clear_env:
        e.pop(k, None)
    e.update(env or {})
    e["PYTHONPATH"] = os.pathsep.join(p for p in (str(SRC), str(ROOT / "tests"), e.get("PYTHONPATH")) if p)
    cmd = [sys.executable] + (["-O"] if optimize else []) + ["-c", textwrap.dedent(code)]
    return subprocess.run(cmd, env=e, capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def run_py():
    """run_py(code, env=None, clear_env=()) -> CompletedProcess, in a fresh interpreter."""
    return _run


@pytest.fixture
def run_py_optimized():
    """The same, under `python -O` (assertions off)."""
    return lambda code, **kw: _run(code, optimize=True, **kw)


@pytest.fixture
def log_records():
    """log_records(*names, once=False) -> the list that receives the records of
    those loggers ("" is the root logger) at every level, whatever handlers,
    levels and propagation the logging configuration gave them, until the test
    ends. One handler serves all the names given in a call: a record that
    propagates through several of them is listed at each, or only once with
    once=True."""
    attached = []

    def capture(*names, once=False):
        records = []
        handler = logging.Handler(logging.DEBUG)
        if once:
            seen = set()

            def emit(record):
                if id(record) not in seen:
                    seen.add(id(record))
                    records.append(record)

            handler.emit = emit
        else:
            handler.emit = records.append
        for name in names:
            logger = logging.getLogger(name)
            attached.append((logger, handler, logger.level, logger.disabled))
            logger.addHandler(handler)
            logger.setLevel(logging.DEBUG)
            logger.disabled = False
        return records

    yield capture
    for logger, handler, level, disabled in reversed(attached):
        logger.removeHandler(handler)
        logger.level, logger.disabled = level, disabled


@pytest.fixture
def core_log(log_records):
    """Records of the "kelvara.core" logger at every level, whatever handlers
    and propagation the logging configuration gave it."""
    try:  # its configuration is applied on import: take it before adding ours
        import kelvaracore.chronwarden  # noqa: F401
    except ImportError:
        pass
    return log_records("kelvara.core")
