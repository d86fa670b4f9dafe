"""Shared fixtures: every test gets its own HOME; snippets can run in a fresh
interpreter (import-time behaviour) or under `python -O`; the console API
stand-in with a region of its login; a fake clock for a module's hooked
pauses and clock readings; Spark's Python workers on this interpreter; every
HTTP connection opened for package code made by the gateway's classes."""
import datetime
import importlib.abc
import logging
import os
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
from pathlib import Path

import pytest
from shared_testkit import WAIT
from toolkit import connection_guard

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"

# Modules imported while tests are collected (logging opens its log file at
# import) must not touch the real home folder either: give the whole session
# a temporary HOME before any test module is imported.
_SESSION_HOME = tempfile.mkdtemp(prefix="kvr-home-")
os.environ["HOME"] = _SESSION_HOME
os.environ["USERPROFILE"] = _SESSION_HOME
# The Java runtimes the tests start (Spark's driver, master, worker and
# executors) compile with the quick compiler only and collect with the
# serial collector: each start then costs about half the processor time
# (11 s against 21 s for a local session's start and two small queries), and
# no test runs one long enough for the optimising compiler or a parallel
# collector to pay back. Set once for the session, before any runtime
# starts; a value of the caller's own is kept.
os.environ.setdefault("JAVA_TOOL_OPTIONS", "-XX:TieredStopAtLevel=1 -XX:+UseSerialGC")


# Every HTTP connection opened for package code goes through the gateway's
# connection classes: one that does not fails the test it was opened in
# (tests/toolkit/connection_guard.py).
connection_guard.install()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """A report's captured output (logs, stdout, stderr) as the test left it,
    but for a text without a UTF-8 form (a lone surrogate some rows log on
    purpose), which is shown escaped: a runner in several processes
    (pytest-xdist) sends each report on as UTF-8, and one it cannot encode
    ends its lane with an internal error."""
    outcome = yield
    report = outcome.get_result()
    report.sections = [(title, text.encode("utf-8", "backslashreplace").decode("utf-8"))
                       for title, text in report.sections]


@pytest.fixture(autouse=True)
def _connections_through_the_gateway():
    yield
    found = connection_guard.take()
    if found:
        pytest.fail("HTTP connections opened for package code outside the gateway:\n" + "\n".join(found),
                    pytrace=False)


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


class _FirstImportsInPackageThreads(importlib.abc.MetaPathFinder):
    """Notes each first import (of a module not yet in sys.modules) made in a
    thread the package started, whose target is the package's code: such a
    thread imports nothing for the first time (what it needs is imported by
    the thread that starts it), since a process forked meanwhile would
    inherit the import half done. Finds nothing itself."""

    def __init__(self):
        self.found = []

    def find_spec(self, name, path=None, target=None):
        thread = threading.current_thread()
        runs = getattr(thread, "_target", None)  # set while the thread runs its target
        if (getattr(runs, "__module__", None) or "").startswith("kelvaracore"):
            self.found.append((thread.name, name))
        return None


_package_thread_imports = _FirstImportsInPackageThreads()
sys.meta_path.insert(0, _package_thread_imports)


@pytest.fixture(autouse=True)
def _no_first_import_in_package_threads():
    """Fails a test in which a thread of the package imported a module for
    the first time."""
    found = _package_thread_imports.found
    found.clear()
    yield
    assert not found, f"first imports in threads the package started: {found}"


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


# -- the console API stand-in and the region of its login ---------------------------

@pytest.fixture
def console():
    """The console API stand-in, running for the test."""
    from standins.console_api import ConsoleAPI
    with ConsoleAPI() as api:
        yield api


@pytest.fixture
def tuning_users():
    """The modules whose process-wide configuration (`basetuning_glbl`) the
    test's `tuning` replaces: none here; a folder's conftest names them."""
    return ()


@pytest.fixture
def tuning(home, console, tuning_users, monkeypatch):
    """A Basetuning of the test's HOME with the console's login (a refresh
    token it signed) saved in ~/.kelvara/core.conf, also the configuration of
    the modules `tuning_users` names."""
    from kelvaracore.api_k8s import K8sConfig
    from kelvaracore.basetuning import Basetuning
    from standins.console_api import USER_EMAIL, USERNAME
    conf = Basetuning()
    conf.save_k8s_config_list([K8sConfig(host_url=console.url, email=USER_EMAIL, username=USERNAME,
                                         refresh_token=console.make_token("refresh"))])
    for module in tuning_users:
        monkeypatch.setattr(module, "basetuning_glbl", conf)
    return conf


@pytest.fixture
def region(tuning):
    """The Kubernetes region of the console's login, as core.conf gives it back."""
    from kelvaracore.basetuning import Basetuning
    from kelvaracore.skyframe import K8sRegion
    return K8sRegion(Basetuning().get_k8s_config_list()[0])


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
def stack(console, home, monkeypatch):
    """The console, model host and app host behind one front, and the region
    logged in there (the region module's configuration is one of the test's
    HOME); that region is the current one."""
    from kelvaracore import stagecaller, zonewarden
    from kelvaracore.basetuning import Basetuning
    from standins.app_host import AppHost
    from standins.loopback import Front
    from standins.model_host import ModelHost
    monkeypatch.setattr(zonewarden, "basetuning_glbl", Basetuning())
    monkeypatch.setattr(stagecaller, "_sleep", lambda seconds: None)  # the app host's readiness pauses
    with ModelHost() as model_host, AppHost() as app_host, Front(console) as front:
        front.mount("/p1/", model_host).mount("/ap1/", app_host)
        region = zonewarden.regions.login(url=front.url, token=console.make_token("refresh"))
        monkeypatch.setattr(zonewarden.regions, "_regions__last_region", region)  # undone after the test
        yield Stack(region, console, model_host, app_host, front)


# -- pauses ------------------------------------------------------------------------

@pytest.fixture
def pauses(monkeypatch):
    """The pauses (time.sleep) the test's own thread asks for, recorded and
    not slept. Other threads sleep as before: servers, and the threads
    libraries keep for the life of the process (Spark's gateway client polls
    once a second), which would otherwise spin and show among the test's
    pauses."""
    real, test_thread, calls = time.sleep, threading.get_ident(), []

    def sleep(seconds):
        if threading.get_ident() == test_thread:
            calls.append(seconds)
        else:
            real(seconds)

    monkeypatch.setattr(time, "sleep", sleep)
    return calls


# -- a fake clock ----------------------------------------------------------------

class FakeClock:
    """Stands in for a module's hooked pauses (`_sleep`) and clock readings:
    `now` is the wall clock (`_now`, a datetime), `mono` the monotonic clock
    (`_monotonic`, seconds). Time passing moves both together: a pause moves
    them on at once and is recorded, then calls `on_sleep(number of pauses so
    far)` when that is set; `advance(seconds)` moves them on without a pause;
    a reading of either moves both on by `tick` (a moment, as on a real
    clock, where the code reads the time in a loop that never pauses).
    Setting the wall clock (a time server, a change of summer time) moves it
    alone: `clock.now -= timedelta(hours=1)`."""

    def __init__(self, tick=datetime.timedelta(0)):
        self.now = datetime.datetime(2026, 12, 17, 1, 0, 0)
        self.mono = 5000.0
        self.tick = tick
        self.sleeps = []
        self.on_sleep = None

    def advance(self, seconds):
        self.now += datetime.timedelta(seconds=seconds)
        self.mono += seconds

    def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.advance(seconds)
        if self.on_sleep:
            self.on_sleep(len(self.sleeps))

    def step_wall_at_first_pause(self, delta, give_up_after):
        """At the first pause the wall clock alone steps by `delta` (a clock
        set back or on meanwhile); past `give_up_after` pauses a pause raises
        RuntimeError, so a wait that runs on ends the test instead of hanging it."""
        def on_sleep(n):
            if n == 1:
                self.now += delta
            if n > give_up_after:
                raise RuntimeError("the wait runs on")
        self.on_sleep = on_sleep

    def read(self):
        self.advance(self.tick.total_seconds())
        return self.now

    def monotonic(self):
        self.advance(self.tick.total_seconds())
        return self.mono


@pytest.fixture
def clock_hooks():
    """(module, tick) of the `clock` fixture: the module whose `_sleep`, `_now`
    and `_monotonic` it replaces, and how far each reading moves it on. A
    folder's conftest names them."""
    pytest.fail("the clock fixture needs a clock_hooks fixture naming the module it drives")


@pytest.fixture
def clock(clock_hooks, monkeypatch):
    """A FakeClock in place of the `_sleep`, `_now` and `_monotonic` hooks of
    the module `clock_hooks` names (each that the module has)."""
    module, tick = clock_hooks
    c = FakeClock(tick)
    monkeypatch.setattr(module, "_sleep", c.sleep)
    monkeypatch.setattr(module, "_now", c.read)
    if hasattr(module, "_monotonic"):
        monkeypatch.setattr(module, "_monotonic", c.monotonic)
    return c


# -- Spark -----------------------------------------------------------------------

@pytest.fixture(scope="module")
def spark_ui_port():
    """The machine-wide lock of the Spark UI port (4040), for a module whose
    tests need that port itself: a test run beside this one waits for it,
    and for the port to be free on every address."""
    from standins.loopback import hold_fixed_ports
    lock = hold_fixed_ports("spark-ui", timeout=1800, ports=(4040,))
    yield
    lock.close()


@pytest.fixture(scope="session")
def spark_python():
    """Spark starts its Python workers (and a driver it launches itself) with
    the interpreter these variables name, else with `python3` from PATH, which
    need not be the interpreter running the tests nor have its packages. They
    name the running interpreter for the session (child processes inherit
    them); returns the variables."""
    names = {"PYSPARK_PYTHON": sys.executable, "PYSPARK_DRIVER_PYTHON": sys.executable}
    with pytest.MonkeyPatch.context() as mp:
        for k, v in names.items():
            mp.setenv(k, v)
        yield names


def _command(code, env=None, optimize=False, clear_env=()):
    e = dict(os.environ)
    for k in clear_env:
        e.pop(k, None)
    e.update(env or {})
    e["PYTHONPATH"] = os.pathsep.join(p for p in (str(SRC), str(ROOT / "tests"), e.get("PYTHONPATH")) if p)
    return [sys.executable] + (["-O"] if optimize else []) + ["-c", textwrap.dedent(code)], e


def _run(code, env=None, optimize=False, timeout=WAIT, clear_env=()):
    cmd, e = _command(code, env, optimize, clear_env)
    return subprocess.run(cmd, env=e, capture_output=True, text=True, timeout=timeout)


@pytest.fixture
def run_py():
    """run_py(code, env=None, clear_env=()) -> CompletedProcess, in a fresh interpreter."""
    return _run


@pytest.fixture
def start_py():
    """start_py(code, env=None) -> a running fresh interpreter (Popen) whose
    standard output is a text pipe; ended (SIGKILL) at the test's end."""
    started = []

    def start(code, env=None):
        cmd, e = _command(code, env)
        started.append(subprocess.Popen(cmd, env=e, stdout=subprocess.PIPE, text=True))
        return started[-1]
    yield start
    for p in started:
        if p.poll() is None:
            p.kill()
        p.wait()
        p.stdout.close()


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
