"""The model server runner's class-level state, its one-time set-up, default
port, base URL, the URL variables it publishes and the engine's logging
configuration it writes on a model host."""
import json
import os
import threading

import pytest

from inference_testkit import messages
from kelvaracore.baseglyphs import Baseglyphs
from kelvaracore.seerserve import OutputBuffer, Seerserve

# The engine's logging configuration exactly as it goes into the file.
ENGINE_LOG_CONFIG = '''
{
  "version": 1,
  "formatters": {
    "json": {
      "()": "pythonjsonlogger.jsonlogger.JsonFormatter",
      "fmt": "%(asctime)s %(levelname)s %(name)s %(message)s",
      "datefmt": "%Y-%m-%dT%H:%M:%S",
      "rename_fields": {
        "asctime": "time",
        "levelname": "level"
      }
    }
  },
  "handlers": {
    "console": {
      "class":  "logging.StreamHandler",
      "formatter": "json",
      "level": "INFO",
      "stream": "ext://sys.stdout"
    }
  },
  "loggers": {
    "vllm": {
      "handlers": ["console"],
      "level": "INFO",
      "propagate": false
    }
  }
}
'''


def test_state_after_import_alone(run_py):
    r = run_py("""
        import sys, threading
        before = threading.active_count()
        from kelvaracore import seerserve
        from kelvaracore.seerserve import Seerserve as S, VLLM_ON_MODEL_HOST_LOG_CONFIG as text
        print([n for n in vars(S) if not n.startswith("__")])
        print([getattr(S, n) for n in ("initialized", "_status", "_model", "_port", "_process",
               "_error_message", "_start_time", "_thread", "_stdout_buffer", "_stderr_buffer", "_logger",
               "_local_test_mode", "_configured_os_env_variables")])
        print([getattr(S, n) for n in ("STATUS_STOPPED", "STATUS_STARTING", "STATUS_RUNNING",
               "STATUS_ERROR", "STATUS_STOPPING")])
        print(type(S._status_lock) is type(threading.RLock()), len(text), threading.active_count() - before)
        print(sorted(m for m in ("requests", "httpx", "starlette") if m in sys.modules))
    """)
    assert r.returncode == 0, r.stderr
    names, state, statuses, facts, heavy = r.stdout.splitlines()
    assert names == str([
        "initialized", "STATUS_STOPPED", "STATUS_STARTING", "STATUS_RUNNING", "STATUS_ERROR", "STATUS_STOPPING",
        "_status", "_model", "_port", "_process", "_error_message", "_start_time", "_thread", "_status_lock",
        "_stdout_buffer", "_stderr_buffer", "_logger", "_local_test_mode", "_configured_os_env_variables",
        "_ensure_initialized", "_get_default_port", "_set_os_env_variables", "_remove_os_env_variables",
        "_save_log_config", "start", "_process_options", "_run_server_process", "_read_output_stream",
        "_poll_health", "wait_until_ready", "get_status", "get_base_url", "stop", "get_output",
        "extract_upstream_path", "serve"])
    assert state == str([False, "stopped"] + [None] * 9 + [False, False])
    assert statuses == str(["stopped", "starting", "running", "error", "stopping"])
    assert facts == "True 599 0" and heavy == "[]"


def test_one_time_setup_keeps_its_buffers_and_logger():
    Seerserve._ensure_initialized()
    out, err, logger = Seerserve._stdout_buffer, Seerserve._stderr_buffer, Seerserve._logger
    assert isinstance(out, OutputBuffer) and out.max_lines == err.max_lines == 1000 and out is not err
    assert logger.name == "kelvara.core.seerserve" and Seerserve.initialized is True
    out.add_line("kept")
    Seerserve._ensure_initialized()
    assert Seerserve._stdout_buffer is out and Seerserve._stderr_buffer is err and Seerserve._logger is logger
    assert out.get_lines() == ["kept"]


@pytest.mark.parametrize("ports, expected", [
    (None, 8585),                      # the shipped constants
    ({"mlflow": 5500}, 8585),          # no entry
    ({"vllm": 0}, 8585),
    ({"vllm": ""}, 8585),
    ({"vllm": "9000"}, 9000),
])
def test_default_port(ports, expected, monkeypatch):
    if ports is not None:
        monkeypatch.setattr(Baseglyphs, "EXT_SVC_DEFAULT_PORTS", ports)
    port = Seerserve._get_default_port()
    assert port == expected and type(port) is int


@pytest.mark.parametrize("status", ["starting", "stopping", "error", "stopped"])
def test_base_url_only_while_running(status, monkeypatch):
    monkeypatch.setattr(Seerserve, "_port", 8585)
    monkeypatch.setattr(Seerserve, "_status", "running")
    assert Seerserve.get_base_url() == "http://127.0.0.1:8585"
    monkeypatch.setattr(Seerserve, "_status", status)
    assert Seerserve.get_base_url() is None


METRICS, HEALTH = "KVR_UPSTREAM_SVC_METRICS_URL", "KVR_UPSTREAM_SVC_HEALTH_URL"


def test_url_variables_published_and_withdrawn(monkeypatch):
    monkeypatch.setattr(Seerserve, "_port", 8585)
    monkeypatch.setattr(Seerserve, "_status", "running")
    Seerserve._set_os_env_variables()
    assert (os.environ[METRICS], os.environ[HEALTH]) == ("http://127.0.0.1:8585/metrics",
                                                         "http://127.0.0.1:8585/health")
    assert Seerserve._configured_os_env_variables is True
    Seerserve._remove_os_env_variables()
    assert METRICS not in os.environ and HEALTH not in os.environ
    assert Seerserve._configured_os_env_variables is False


def test_url_variables_withdrawn_when_the_server_is_not_running(monkeypatch):
    monkeypatch.setattr(Seerserve, "_port", 8585)
    monkeypatch.setattr(Seerserve, "_status", "running")
    Seerserve._set_os_env_variables()
    monkeypatch.setattr(Seerserve, "_status", "error")
    Seerserve._set_os_env_variables()
    assert METRICS not in os.environ and HEALTH not in os.environ
    assert Seerserve._configured_os_env_variables is False


def test_url_variables_set_by_someone_else_are_left_alone(monkeypatch):
    monkeypatch.setenv(METRICS, "http://other/metrics")
    monkeypatch.setenv(HEALTH, "http://other/health")
    monkeypatch.setattr(Seerserve, "_port", 8585)
    monkeypatch.setattr(Seerserve, "_status", "running")
    Seerserve._set_os_env_variables()
    assert Seerserve._configured_os_env_variables is False
    assert Seerserve.stop() is True
    assert (os.environ[METRICS], os.environ[HEALTH]) == ("http://other/metrics", "http://other/health")


def test_withdrawal_of_a_variable_deleted_by_someone_else(monkeypatch):
    monkeypatch.setattr(Seerserve, "_port", 8585)
    monkeypatch.setattr(Seerserve, "_status", "running")
    Seerserve._set_os_env_variables()
    del os.environ[METRICS]
    Seerserve._remove_os_env_variables()
    assert HEALTH not in os.environ and Seerserve._configured_os_env_variables is False


# --- the engine's logging configuration on a model host ----------------------------

@pytest.fixture
def model_host_home(tmp_path, monkeypatch):
    """A model host (its deployment key set) whose home folder is a temporary one."""
    home = tmp_path / "var-kelvara"
    home.mkdir()
    monkeypatch.setattr(Baseglyphs, "MODEL_HOST_HOME", str(home))
    monkeypatch.setenv("KVR_MODEL_DEPLOYMENT_KEY", "")
    return home


def test_no_log_configuration_off_a_model_host(tmp_path, monkeypatch):
    folder = tmp_path / "var-kelvara"
    folder.mkdir()
    monkeypatch.setattr(Baseglyphs, "MODEL_HOST_HOME", str(folder))
    monkeypatch.setenv("VLLM_LOGGING_CONFIG_PATH", "as before")
    Seerserve._save_log_config()
    assert list(folder.iterdir()) == [] and os.environ["VLLM_LOGGING_CONFIG_PATH"] == "as before"


@pytest.mark.parametrize("level", [None, "DEBUG", "debug"])
def test_log_configuration_written_on_a_model_host(level, model_host_home, runner_log, monkeypatch):
    if level:
        monkeypatch.setenv("KVR_LOG_LEVEL", level)
    Seerserve._ensure_initialized()
    Seerserve._save_log_config()
    path = model_host_home / "vllm_logging_config.json"
    want = ENGINE_LOG_CONFIG if level is None else ENGINE_LOG_CONFIG.replace('"level": "INFO"', f'"level": "{level}"')
    assert path.read_bytes() == want.encode() and len(ENGINE_LOG_CONFIG) == 599
    conf = json.loads(path.read_text())
    assert conf["handlers"]["console"]["level"] == conf["loggers"]["vllm"]["level"] == (level or "INFO")
    assert os.environ["VLLM_LOGGING_CONFIG_PATH"] == str(path)
    assert messages(runner_log, "DEBUG") == [
        f"Running on model host, JSON logger for vLLM is configured at '{path}' Level: {level or 'INFO'}"]
    assert [p.name for p in model_host_home.iterdir()] == ["vllm_logging_config.json"]


def test_log_configuration_already_there_is_left_alone(model_host_home, runner_log):
    path = model_host_home / "vllm_logging_config.json"
    path.write_text("the operator's own")
    Seerserve._ensure_initialized()
    Seerserve._save_log_config()
    assert path.read_text() == "the operator's own" and os.environ["VLLM_LOGGING_CONFIG_PATH"] == str(path)
    assert messages(runner_log) == [f"Running on model host, JSON logger for vLLM is already defined in {path}"]


def test_log_configuration_that_cannot_be_written(model_host_home, runner_log, monkeypatch):
    missing = model_host_home / "missing"
    monkeypatch.setattr(Baseglyphs, "MODEL_HOST_HOME", str(missing))
    Seerserve._ensure_initialized()
    Seerserve._save_log_config()
    path = str(missing / "vllm_logging_config.json")
    [record] = [r for r in runner_log if r.levelname == "ERROR"]
    assert record.getMessage() == f"Could not save vLLM json config to {path}" and record.exc_info
    assert os.environ["VLLM_LOGGING_CONFIG_PATH"] == path and not missing.exists()
