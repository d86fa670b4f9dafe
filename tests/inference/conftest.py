"""Fixtures of the model server runner tests: the runner put back to its
state after import around every test (its server stopped), its pauses cut
short, its log records, and the stand-in engine first on PATH."""
import datetime
import subprocess
import time

import pytest

from inference_testkit import Engine, settle
from kelvaracore import seerserve
from kelvaracore.seerserve import Seerserve

URL_VARIABLES = ("KVR_UPSTREAM_SVC_METRICS_URL", "KVR_UPSTREAM_SVC_HEALTH_URL")
START_VARIABLES = ("KVR_SERVE_MODEL", "KVR_SERVE_MODEL_INF_ENGINE", "KVR_SERVE_MODEL_OPTIONS_B64")

# The runner's class-level state as the class statement leaves it.
INITIAL_STATE = {
    "_status": "stopped", "_model": None, "_port": None, "_process": None, "_error_message": None,
    "_start_time": None, "_thread": None, "_local_test_mode": False, "_configured_os_env_variables": False,
}


@pytest.fixture(autouse=True)
def runner(monkeypatch):
    """The runner class, its environment variables unset for the test; its
    server stopped (killed when it will not stop) and its state put back
    afterwards, the variables the test made removed."""
    for name in URL_VARIABLES + START_VARIABLES + ("VLLM_LOGGING_CONFIG_PATH", "KVR_MODEL_DEPLOYMENT_KEY"):
        monkeypatch.setenv(name, "")  # recorded, so a value the runner sets is removed again
        monkeypatch.delenv(name)
    yield Seerserve
    process = Seerserve._process
    if isinstance(process, subprocess.Popen):
        try:
            Seerserve.stop(timeout=5)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait(5)
    settle()
    for name, value in INITIAL_STATE.items():
        setattr(Seerserve, name, value)
    if Seerserve.initialized:
        Seerserve._stdout_buffer.clear()
        Seerserve._stderr_buffer.clear()


@pytest.fixture(autouse=True)
def quick_pauses(request, monkeypatch):
    """The runner's pauses (health checks every 2 s, readiness checks every
    second) last 0.05 s at most, unless the test drives a fake clock."""
    if "clock" not in request.fixturenames:
        monkeypatch.setattr(seerserve, "_sleep", lambda seconds: time.sleep(min(seconds, 0.05)))


@pytest.fixture
def clock_hooks():
    return seerserve, datetime.timedelta(0)


@pytest.fixture
def runner_log(log_records):
    """Records of the runner's logger, "kelvara.core.seerserve" (which the
    runner's first use sets up)."""
    Seerserve._ensure_initialized()
    return log_records("kelvara.core.seerserve")


@pytest.fixture
def engine(tmp_path, monkeypatch):
    return Engine(tmp_path, monkeypatch)
