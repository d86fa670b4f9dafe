"""Starting the model server: the model, engine and options from the
arguments or the environment, the options and port checks, the command line
of each mode, and starts of the stand-in engine from end to end."""
import base64
import binascii
import json
import os
import socket
import sys

import pytest

from inference_testkit import messages, settle
from kelvaracore.baseglyphs import Baseglyphs
from kelvaracore.seerserve import Seerserve


@pytest.fixture
def launches(monkeypatch):
    """The command lines the runner's thread is given, recorded instead of run."""
    commands = []
    monkeypatch.setattr(Seerserve, "_run_server_process", classmethod(lambda cls, cmd: commands.append(cmd)))
    return commands


def launched(launches):
    settle()
    [cmd] = launches
    return cmd


def b64(options):
    return base64.b64encode(json.dumps(options).encode()).decode()


# --- inputs --------------------------------------------------------------------

def test_a_model_is_required(monkeypatch):
    monkeypatch.setattr(Seerserve, "initialized", False)
    with pytest.raises(ValueError, match=r"^Either 'model' parameter or KVR_SERVE_MODEL OS env variable must be set\.$"):
        Seerserve.start()
    assert Seerserve.initialized is True and Seerserve.get_status()["status"] == "stopped"


def test_start_from_the_environment_alone(launches, runner_log, monkeypatch):
    monkeypatch.setenv("KVR_SERVE_MODEL", "some/model")
    assert Seerserve.start(wait_until_ready=False) is True
    assert launched(launches) == ["vllm", "serve", "some/model", "--port", "8585"]
    assert messages(runner_log, "INFO") == [
        "Model 'some/model' defined in KVR_SERVE_MODEL OS env variable.",
        "Loading options from KVR_SERVE_MODEL_OPTIONS_B64 OS env variable.",
        "Starting inference engine: 'vLLM'.",
        "Inference engine startup initiated for model 'some/model' on port 8585 (vLLM mode)"]
    assert Seerserve.get_status()["status"] == "starting"


@pytest.mark.parametrize("engine, env_engine", [("VLLM", None), (None, "vLLM"), ("", "vllm")])
def test_engine_names_accepted(engine, env_engine, launches, runner_log, monkeypatch):
    if env_engine:
        monkeypatch.setenv("KVR_SERVE_MODEL_INF_ENGINE", env_engine)
    assert Seerserve.start("m", engine, {"port": 9000}, False) is True
    assert launched(launches)[:3] == ["vllm", "serve", "m"]
    env_line = f"Inference engine '{env_engine}' defined in KVR_SERVE_MODEL_INF_ENGINE OS env variable."
    assert (env_line in messages(runner_log)) == bool(env_engine)


@pytest.mark.parametrize("engine, env_engine", [("tgi", None), (None, "TGI")])
def test_other_engines_refused(engine, env_engine, launches, monkeypatch):
    if env_engine:
        monkeypatch.setenv("KVR_SERVE_MODEL_INF_ENGINE", env_engine)
    with pytest.raises(ValueError, match=rf"^Inference engine '{engine or env_engine}' is not supported\.$"):
        Seerserve.start("m", inference_engine=engine)
    assert launches == [] and Seerserve.get_status()["status"] == "stopped"


def test_options_from_the_environment(launches, runner_log, monkeypatch):
    monkeypatch.setenv("KVR_SERVE_MODEL_OPTIONS_B64", b64({"port": 8001, "max-model-len": 4096}))
    Seerserve.start("m", wait_until_ready=False)
    assert launched(launches) == ["vllm", "serve", "m", "--port", "8001", "--max-model-len", "4096"]
    assert 'Options details loaded from OS env variable: \n{"port": 8001, "max-model-len": 4096}' in messages(
        runner_log, "DEBUG")


def test_options_argument_leaves_the_environment_unread(launches, runner_log, monkeypatch):
    monkeypatch.setenv("KVR_SERVE_MODEL_OPTIONS_B64", "not base64 at all!")
    Seerserve.start("m", options={"port": 8002}, wait_until_ready=False)
    assert launched(launches)[-2:] == ["--port", "8002"]
    assert not any("KVR_SERVE_MODEL_OPTIONS_B64" in m for m in messages(runner_log))


@pytest.mark.parametrize("value, error", [
    ("not base64 at all!", binascii.Error),
    (base64.b64encode(b"\xff\xfe").decode(), UnicodeDecodeError),
    (base64.b64encode(b"{port").decode(), json.JSONDecodeError),
])
def test_options_variable_that_cannot_be_read(value, error, launches, monkeypatch):
    monkeypatch.setenv("KVR_SERVE_MODEL_OPTIONS_B64", value)
    with pytest.raises(error):
        Seerserve.start("m")
    assert launches == [] and Seerserve.get_status()["status"] == "stopped"


# --- options and command lines ------------------------------------------------------

@pytest.mark.parametrize("options, tail", [
    ({"tensor-parallel-size": 2, "enable-prefix-caching": True, "gpu-memory-utilization": 0.9},
     ["--tensor-parallel-size", "2", "--enable-prefix-caching", "--gpu-memory-utilization", "0.9",
      "--port", "8585"]),
    ({"tensor-parallel-size": 2, "enable-prefix-caching": False, "gpu-memory-utilization": 0.9},
     ["--tensor-parallel-size", "2", "--gpu-memory-utilization", "0.9", "--port", "8585"]),
    ({"port": "9000", "tensor-parallel-size": 4}, ["--port", "9000", "--tensor-parallel-size", "4"]),
    ({"served-model-name": None, "stop": ["a", "b"], "extra": {"k": 1}},
     ["--served-model-name", "None", "--stop", "['a', 'b']", "--extra", "{'k': 1}", "--port", "8585"]),
    ({"port": "0080"}, ["--port", "80"]),
])
def test_engine_command_line(options, tail, launches):
    given = dict(options)
    Seerserve.start("some/model", options=options, wait_until_ready=False)
    assert launched(launches) == ["vllm", "serve", "some/model"] + tail
    assert options == given, "the caller's options are not changed"
    assert Seerserve.get_status()["port"] == int(tail[tail.index("--port") + 1])


@pytest.mark.parametrize("options, port", [
    ({}, 8585), ({"port": "0080"}, 80), ({"port": 0}, 0), ({"port": 70000}, 70000), ({"port": "9000"}, 9000),
])
def test_process_options_port(options, port):
    given = dict(options)
    result = Seerserve._process_options(options)
    assert result["port"] == port and type(result["port"]) is int
    assert options == given and result is not options
    assert list(result).index("port") == (list(given).index("port") if "port" in given else len(given))


@pytest.mark.parametrize("port, shown", [
    ("abc", "abc"), (-1, "-1"), (8000.5, "8000.5"), (True, "True"), ("", ""), (" 80", " 80"), ("8.0", "8.0"),
    ("+80", "+80"), ("\u0668\u0665", "\u0668\u0665"), (None, "None"),
])
def test_invalid_port_refused_and_leaves_the_error_status(port, shown, launches, runner_log):
    with pytest.raises(ValueError) as e:
        Seerserve.start("m", options={"port": port})
    assert str(e.value) == f"Invalid port value: {shown}"
    status = Seerserve.get_status()
    assert (status["status"], status["error_message"], status["process_id"]) == ("error", str(e.value), None)
    assert messages(runner_log, "ERROR") == [str(e.value)] and launches == []
    assert Seerserve.start("m") is False, "a failed start must be stopped first"
    assert Seerserve.stop() is True and Seerserve.get_status()["status"] == "stopped"


def test_options_that_are_no_dictionary_leave_the_error_status(launches):
    with pytest.raises(TypeError):
        Seerserve.start("m", options=42)
    assert Seerserve.get_status()["status"] == "error" and launches == []


def test_buffers_emptied_before_each_launch(launches):
    Seerserve._ensure_initialized()
    Seerserve._stdout_buffer.add_line("old out")
    Seerserve._stderr_buffer.add_line("old err")
    Seerserve.start("m", wait_until_ready=False)
    assert Seerserve.get_output() == {"stdout": [], "stderr": []}


def test_second_start_refused_while_one_is_under_way(launches, runner_log):
    assert Seerserve.start("m", wait_until_ready=False) is True
    assert Seerserve.start("other", wait_until_ready=False) is False
    assert messages(runner_log, "WARNING") == ["Server is already in starting state. Cannot start new server."]
    assert launched(launches)[2] == "m" and Seerserve.get_status()["model"] == "m"


def test_engine_start_prepares_the_engine_logging_on_a_model_host(launches, tmp_path, monkeypatch):
    monkeypatch.setattr(Baseglyphs, "MODEL_HOST_HOME", str(tmp_path))
    monkeypatch.setenv("KVR_MODEL_DEPLOYMENT_KEY", "dk")
    Seerserve.start("m", wait_until_ready=False)
    path = tmp_path / "vllm_logging_config.json"
    assert os.environ["VLLM_LOGGING_CONFIG_PATH"] == str(path) and json.loads(path.read_text())["version"] == 1


# --- local test mode -----------------------------------------------------------------

def test_local_server_file_missing(tmp_path, launches, runner_log, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert Seerserve.start("mock_server.py") is False
    status = Seerserve.get_status()
    assert (status["status"], status["error_message"]) == ("error", "Python server file not found: mock_server.py")
    assert status["local_test_mode"] is True and status["port"] == 8585 and launches == []
    assert messages(runner_log, "ERROR") == ["Python server file not found: mock_server.py"]


def test_local_server_command_line(tmp_path, launches, runner_log, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("KVR_MODEL_DEPLOYMENT_KEY", "dk")  # no engine logging for a local server
    (tmp_path / "mock_server.py").write_text("")
    Seerserve.start("mock_server.py", options={"port": 9100, "tensor-parallel-size": 2}, wait_until_ready=False)
    assert launched(launches) == [sys.executable, "mock_server.py", "--port", "9100"]
    assert f"Starting local Python server with command: {sys.executable} mock_server.py --port 9100" in messages(
        runner_log)
    assert "Inference engine startup initiated for model 'mock_server.py' on port 9100 (local Python mode)" in \
        messages(runner_log)
    assert os.environ.get("VLLM_LOGGING_CONFIG_PATH") is None


# --- from end to end, with the stand-in engine -------------------------------------------

def test_start_status_and_stop_of_the_engine(engine, runner_log):
    options = {"port": engine.port, "enable-prefix-caching": True, "gpu-memory-utilization": 0.9}
    assert Seerserve.start("some/model", options=options) is True
    assert engine.argv == ["serve", "some/model", "--port", str(engine.port), "--enable-prefix-caching",
                           "--gpu-memory-utilization", "0.9"]
    status = Seerserve.get_status()
    assert list(status) == ["status", "model", "port", "error_message", "process_id", "uptime", "local_test_mode"]
    assert (status["status"], status["model"], status["port"], status["local_test_mode"]) == (
        "running", "some/model", engine.port, False)
    assert status["process_id"] == Seerserve._process.pid and status["uptime"] > 0
    assert os.environ["KVR_UPSTREAM_SVC_HEALTH_URL"] == engine.url + "/health"
    assert os.environ["KVR_UPSTREAM_SVC_METRICS_URL"] == engine.url + "/metrics"
    assert Seerserve.get_base_url() == engine.url
    assert not messages(runner_log, "ERROR") and not messages(runner_log, "WARNING")
    assert Seerserve.stop() is True
    assert "KVR_UPSTREAM_SVC_HEALTH_URL" not in os.environ and "KVR_UPSTREAM_SVC_METRICS_URL" not in os.environ
    status = Seerserve.get_status()
    assert (status["status"], status["process_id"], status["uptime"]) == ("stopped", None, None)


def test_engine_on_the_default_port(engine, monkeypatch):
    probe = socket.socket()
    try:
        probe.bind(("127.0.0.1", 8585))
    except OSError:
        pytest.skip("port 8585 is taken on this machine")
    finally:
        probe.close()
    monkeypatch.setenv("KVR_SERVE_MODEL", "some/model")
    assert Seerserve.start() is True
    assert engine.argv == ["serve", "some/model", "--port", "8585"]
    assert Seerserve.get_base_url() == "http://127.0.0.1:8585"
    assert os.environ["KVR_UPSTREAM_SVC_METRICS_URL"] == "http://127.0.0.1:8585/metrics"
    assert Seerserve.stop() is True


def test_local_server_file_runs_under_the_interpreter(engine):
    assert Seerserve.start(engine.server_file, options={"port": engine.port, "tensor-parallel-size": 2}) is True
    assert engine.argv == ["--port", str(engine.port)]
    assert Seerserve.get_status()["local_test_mode"] is True
    assert Seerserve.stop() is True and Seerserve.get_status()["local_test_mode"] is False
