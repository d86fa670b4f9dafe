"""Supervision of the model server process (its launch, health poll and end),
the wait for readiness, the status snapshot and the shutdown, against the
stand-in engine and, where a process cannot show it, a scripted handle."""
import io
import os
import re
import signal
import subprocess
import threading
import types

import pytest

from inference_testkit import messages, settle, wait_for
from kelvaracore import seerserve
from kelvaracore.seerserve import Seerserve
from shared_testkit import WAIT, children_of, command_line, ended_for_good
from standins.loopback import free_port

FOREVER = 10 ** 6  # seconds of 503 on /health


def status():
    return Seerserve.get_status()


# --- launch, health poll and the end of the process ---------------------------------

def test_ready_once_health_answers(engine, runner_log):
    engine.script(unhealthy=3)
    assert Seerserve.start("some/model", options={"port": engine.port}) is True
    pid = status()["process_id"]
    info = messages(runner_log, "INFO")
    order = [f"Server process started with PID {pid}", f"Starting health checks at {engine.url}/health"]
    assert [m for m in info if m in order] == order
    assert {"Waiting for server to become ready (timeout: 300s)", "Server is ready"} <= set(info)
    [ready] = [m for m in info if m.startswith("Server is ready at")]
    # The wait in seconds, two decimals: the engine refused for 3 s from its
    # own start, so the figure is near that or above (a busy machine adds).
    took = re.fullmatch(rf"Server is ready at {re.escape(engine.url)} \(took (\d+\.\d\d)s\)", ready)
    assert took and float(took[1]) >= 1.0
    assert not messages(runner_log, "ERROR") and not messages(runner_log, "WARNING")


def test_engine_that_fails_during_start_up(engine, runner_log):
    engine.script(unhealthy=FOREVER, exit_code=1, exit_after=1, stderr=b"fatal: no device\n")
    with pytest.raises(RuntimeError, match=r"^Server entered error state: "):
        Seerserve.start("some/model", options={"port": engine.port})
    settle()
    s = status()
    assert (s["status"], s["error_message"], s["process_id"]) == (
        "error", "Server process terminated unexpectedly with exit code 1", None)
    assert messages(runner_log, "ERROR") == ["Process exited during startup with code 1",
                                             "Server process terminated unexpectedly with exit code 1"]
    wait_for(lambda: Seerserve.get_output()["stderr"] == ["fatal: no device"])


def test_process_that_exited_at_once_stays_recorded(engine, runner_log, monkeypatch):
    def popen(*args, **kwargs):
        process = subprocess.Popen(*args, **kwargs)
        process.wait()
        return process

    monkeypatch.setattr(seerserve, "subprocess", types.SimpleNamespace(
        Popen=popen, PIPE=subprocess.PIPE, TimeoutExpired=subprocess.TimeoutExpired))
    engine.script(exit_code=3)
    Seerserve.start("m", options={"port": engine.port}, wait_until_ready=False)
    settle()
    s = status()
    assert (s["status"], s["error_message"]) == ("error", "Process exited immediately with code 3")
    assert s["process_id"] is not None and messages(runner_log, "ERROR") == [s["error_message"]]
    assert Seerserve.stop() is True and status()["process_id"] is None


def test_engine_program_missing(tmp_path, runner_log, monkeypatch):
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(RuntimeError) as e:
        Seerserve.start("m", options={"port": 1})
    assert str(e.value).startswith("Server entered error state: Error managing server process: ")
    s = status()
    assert s["status"] == "error" and s["process_id"] is None and "vllm" in s["error_message"]
    assert Seerserve.get_output() == {"stdout": [], "stderr": []}
    [record] = [r for r in runner_log if r.levelname == "ERROR"]
    assert record.getMessage() == s["error_message"] and record.exc_info


def test_health_poll_runs_out_of_time(engine, clock, runner_log):
    engine.script(unhealthy=FOREVER)
    Seerserve.start("m", options={"port": engine.port}, wait_until_ready=False)
    settle()
    assert clock.sleeps == [2] * 151
    assert "Server failed to become ready within 300 seconds" in messages(runner_log, "ERROR")
    assert "Terminating hung process" in messages(runner_log, "INFO")
    s = status()
    assert (s["status"], s["error_message"], s["process_id"]) == (
        "error", f"Server process terminated unexpectedly with exit code {-signal.SIGTERM}", None)


def test_process_killed_from_outside(engine, runner_log):
    Seerserve.start("m", options={"port": engine.port})
    os.kill(status()["process_id"], signal.SIGKILL)
    wait_for(lambda: status()["process_id"] is None)
    s = status()
    assert (s["status"], s["error_message"]) == (
        "error", f"Server process terminated unexpectedly with exit code {-signal.SIGKILL}")


# --- stop --------------------------------------------------------------------------

def test_stop_of_a_running_server(engine, runner_log):
    Seerserve.start("m", options={"port": engine.port})
    pid = status()["process_id"]
    assert Seerserve.stop() is True
    settle()
    code = -signal.SIGTERM
    info = messages(runner_log, "INFO")
    assert f"Shutting down server process (PID: {pid})" in info
    assert f"Server shut down gracefully with exit code {code}" in info
    assert f"Server process terminated with exit code {code}" in info
    s = status()
    assert (s["status"], s["process_id"], s["uptime"], s["error_message"]) == ("stopped", None, None, None)
    assert not messages(runner_log, "ERROR")


def test_stop_during_the_health_poll(engine, runner_log):
    engine.script(unhealthy=FOREVER)
    Seerserve.start("m", options={"port": engine.port}, wait_until_ready=False)
    wait_for(lambda: status()["process_id"] is not None)
    assert Seerserve.stop() is True
    settle()
    assert (status()["status"], status()["error_message"]) == ("stopped", None)
    assert not messages(runner_log, "ERROR")


def test_waiter_sees_a_stop_made_by_another_thread(engine):
    engine.script(unhealthy=FOREVER)
    Seerserve.start("m", options={"port": engine.port}, wait_until_ready=False)
    wait_for(lambda: status()["process_id"] is not None)
    errors = []

    def wait():
        try:
            Seerserve.wait_until_ready()
        except RuntimeError as e:
            errors.append(str(e))

    waiter = threading.Thread(target=wait)
    waiter.start()
    assert Seerserve.stop() is True
    waiter.join(WAIT)
    assert errors == ["Server process has stopped unexpectedly"]


def children_for_port(port):
    """Processes of this one's (running, or ended and not yet reaped) whose
    command line names the port."""
    return [pid for pid in children_of(os.getpid()) if str(port).encode() in command_line(pid)]


@pytest.mark.parametrize("from_another_thread", [False, True])
def test_stop_right_after_start_leaves_no_server(engine, runner_log, from_another_thread):
    # A real engine each round; the stop comes before, during or after its
    # launch, wherever the runner's thread has got to.
    for _ in range(20):
        port = free_port()
        assert Seerserve.start("m", options={"port": port}, wait_until_ready=False) is True
        if from_another_thread:
            stopped = []
            stopper = threading.Thread(target=lambda: stopped.append(Seerserve.stop()))
            stopper.start()
            stopper.join(WAIT)
            assert stopped == [True]
        else:
            assert Seerserve.stop() is True
        assert (status()["status"], status()["process_id"]) == ("stopped", None)
        assert children_for_port(port) == []
        settle(timeout=60)
        assert children_for_port(port) == [] and status()["status"] == "stopped"
    assert not messages(runner_log, "ERROR")


def test_stop_made_while_the_process_is_launched_ends_it(engine, runner_log, monkeypatch):
    # The stop begins (from another thread) while the launch is under way;
    # the engine then starts for real, and that stop must end it.
    launched, stopped = [], []

    def popen(*args, **kwargs):
        stopper = threading.Thread(target=lambda: stopped.append(Seerserve.stop()))
        stopper.start()
        wait_for(lambda: status()["status"] != "starting")
        launched.append(subprocess.Popen(*args, **kwargs))
        return launched[-1]

    monkeypatch.setattr(seerserve, "subprocess", types.SimpleNamespace(
        Popen=popen, PIPE=subprocess.PIPE, TimeoutExpired=subprocess.TimeoutExpired))
    Seerserve.start("m", options={"port": engine.port}, wait_until_ready=False)
    wait_for(lambda: stopped)
    assert stopped == [True] and status()["status"] == "stopped"
    [process] = launched
    assert process.poll() is not None and children_for_port(engine.port) == []
    settle(timeout=60)
    assert (status()["status"], status()["error_message"]) == ("stopped", None)
    assert not messages(runner_log, "ERROR")


@pytest.fixture
def stop_on_signal():
    """SIGUSR1 runs Seerserve.stop() in its handler (on the main thread,
    wherever that thread stands); the results, in order."""
    results = []
    previous = signal.signal(signal.SIGUSR1, lambda *_: results.append(Seerserve.stop()))
    yield results
    signal.signal(signal.SIGUSR1, previous)


def signal_main_thread_once(original, from_main_only=False):
    """`original`, whose first call (on the main thread alone, when told)
    sends the main thread SIGUSR1 first."""
    main, fired = threading.main_thread().ident, []

    def patched(*args):
        if not fired and (threading.get_ident() == main or not from_main_only):
            fired.append(True)
            signal.pthread_kill(main, signal.SIGUSR1)  # handled by main before its next step
        return original(*args)
    return patched


@pytest.mark.parametrize("step, local", [("_process_options", False), ("_run_server_process", False),
                                         ("get_python_path", True)],
                         ids=["while the command is built", "as the owner thread starts",
                              "while a local server's command is built"])
def test_stop_from_a_signal_handler_during_the_start(engine, stop_on_signal, runner_log, monkeypatch, step, local):
    # The handler interrupts the start on its own thread: it must neither
    # wait for a lock that thread holds nor let the start launch afterwards.
    from kelvaracore.util import VirtualEnvHelper
    owner = VirtualEnvHelper if step == "get_python_path" else Seerserve
    patched = signal_main_thread_once(getattr(owner, step))
    monkeypatch.setattr(owner, step, staticmethod(patched) if owner is VirtualEnvHelper else patched)
    model = engine.server_file if local else "m"
    assert Seerserve.start(model, options={"port": engine.port}, wait_until_ready=False) is True
    wait_for(lambda: stop_on_signal)
    settle()
    assert stop_on_signal == [True] and (status()["status"], status()["process_id"]) == ("stopped", None)
    assert children_for_port(engine.port) == [] and not messages(runner_log, "ERROR")
    # the start's line names the mode of the command it built
    mode = "local Python mode" if local else "vLLM mode"
    assert f"Inference engine startup initiated for model '{model}' on port {engine.port} ({mode})" in messages(
        runner_log, "INFO")


def test_stop_from_a_signal_handler_inside_a_stop(engine, stop_on_signal, monkeypatch):
    # The handler runs while the main thread is inside its own stop's ask
    # (holding the owner's lock): both stops end the one server.
    Seerserve.start("m", options={"port": engine.port})
    monkeypatch.setattr(threading.Condition, "notify_all", signal_main_thread_once(threading.Condition.notify_all, True))
    assert Seerserve.stop() is True
    settle()
    assert stop_on_signal == [True] and status()["status"] == "stopped" and children_for_port(engine.port) == []


def test_health_answer_after_a_stop_began_leaves_the_stop(engine, runner_log, monkeypatch):
    import requests

    class Session(requests.Session):
        def get(self, url, **kwargs):
            Seerserve._status = "stopping"  # a stop begins while the check is out
            return types.SimpleNamespace(status_code=200)

    monkeypatch.setattr(seerserve, "requests", types.SimpleNamespace(
        Session=Session, RequestException=requests.RequestException))
    Seerserve.start("m", options={"port": engine.port}, wait_until_ready=False)
    wait_for(lambda: status()["status"] == "stopping")
    assert Seerserve.stop() is True
    settle()
    assert status()["status"] == "stopped" and not messages(runner_log, "ERROR")
    assert not any(m.startswith("Server is ready") for m in messages(runner_log))


def test_engine_ignoring_sigterm_is_killed(engine, runner_log):
    engine.script(ignore_sigterm=True)
    Seerserve.start("m", options={"port": engine.port})
    assert Seerserve.stop(timeout=1) is True
    assert "Server did not shut down within 1s, sending SIGKILL" in messages(runner_log, "WARNING")
    assert f"Server killed with exit code {-signal.SIGKILL}" in messages(runner_log, "INFO")
    assert status()["status"] == "stopped"


class Handle:
    """A server process handle, given by the launch, whose waits never end
    (a process that a kill does not end) or whose termination fails; it
    ends when the test says so."""

    pid = 4242

    def __init__(self, terminate_error=None):
        self.calls = []
        self.terminate_error = terminate_error
        self.returncode = None
        self.stdout, self.stderr = io.BytesIO(), io.BytesIO()

    def terminate(self):
        self.calls.append("terminate")
        if self.terminate_error:
            raise self.terminate_error

    def kill(self):
        self.calls.append("kill")

    def wait(self, timeout=None):
        self.calls.append(("wait", timeout))
        raise subprocess.TimeoutExpired("vllm", timeout)

    def poll(self):
        return self.returncode

    def end(self):
        self.returncode = -signal.SIGKILL


@pytest.fixture
def started_handle(engine, monkeypatch):
    """start(model) with the launch giving the handle; returns it once published."""
    def start(handle, model="m"):
        monkeypatch.setattr(seerserve, "subprocess", types.SimpleNamespace(
            Popen=lambda *a, **kw: handle, PIPE=subprocess.PIPE, TimeoutExpired=subprocess.TimeoutExpired))
        assert Seerserve.start(model, options={"port": engine.port}, wait_until_ready=False) is True
        wait_for(lambda: status()["process_id"] == handle.pid)
        return handle
    return start


def test_stop_when_the_kill_is_not_confirmed(started_handle, runner_log):
    handle = started_handle(Handle())
    # SIGKILL sent and no end seen: not stopped yet, and the stop says so
    assert Seerserve.stop(timeout=0) is False
    assert handle.calls == ["terminate", ("wait", 0), "kill", ("wait", 5)]
    assert messages(runner_log, "ERROR") == ["Failed to kill server process"]
    assert (status()["status"], status()["process_id"]) == ("stopping", 4242)
    handle.end()  # its end comes at last: the runner sees it
    settle()
    assert (status()["status"], status()["process_id"]) == ("stopped", None)


def test_stop_that_fails_keeps_the_handle_and_can_be_tried_again(started_handle, engine, runner_log):
    handle = started_handle(Handle(PermissionError("not permitted")), model=engine.server_file)
    assert Seerserve.stop() is False
    s = status()
    assert (s["status"], s["error_message"], s["process_id"], s["local_test_mode"]) == (
        "error", "Error during server shutdown: not permitted", 4242, True)
    [record] = [r for r in runner_log if r.levelname == "ERROR"]
    assert record.getMessage() == s["error_message"] and record.exc_info
    assert Seerserve.stop() is False and handle.calls == ["terminate", "terminate"]
    handle.end()
    settle()


def test_stop_without_a_process(runner_log, monkeypatch):
    monkeypatch.setattr(Seerserve, "_port", 8585)
    monkeypatch.setattr(Seerserve, "_status", "running")
    Seerserve._set_os_env_variables()
    monkeypatch.setattr(Seerserve, "_status", "error")
    assert Seerserve.stop() is True
    assert status()["status"] == "stopped" and "KVR_UPSTREAM_SVC_HEALTH_URL" not in os.environ
    assert messages(runner_log, "WARNING") == ["No server process to shut down"]


# --- readiness wait and status ---------------------------------------------------------

def test_status_before_any_start():
    assert Seerserve.get_status() == {"status": "stopped", "model": None, "port": None, "error_message": None,
                                      "process_id": None, "uptime": None, "local_test_mode": False}
    with pytest.raises(ValueError, match=r"^No server has been started\. Call start\(\) first\.$"):
        Seerserve.wait_until_ready()


@pytest.mark.parametrize("state, error", [
    ({"_status": "stopped", "_model": "m"}, "Server process has stopped unexpectedly"),
    ({"_status": "error", "_model": "m", "_error_message": "boom"}, "Server entered error state: boom"),
    ({"_status": "error", "_model": None}, "Server entered error state: None"),
])
def test_wait_ends_at_once_on_a_final_status(state, error, clock, monkeypatch):
    for name, value in state.items():
        monkeypatch.setattr(Seerserve, name, value)
    with pytest.raises(RuntimeError, match=rf"^{re.escape(error)}$"):
        Seerserve.wait_until_ready()
    assert clock.sleeps == []


@pytest.mark.parametrize("running_after_sleep", [None, 6])
def test_wait_times_out_even_when_the_server_came_up_in_the_last_pause(running_after_sleep, clock, monkeypatch):
    monkeypatch.setattr(Seerserve, "_status", "starting")
    monkeypatch.setattr(Seerserve, "_model", "m")
    if running_after_sleep:
        clock.on_sleep = lambda n: n == running_after_sleep and setattr(Seerserve, "_status", "running")
    with pytest.raises(RuntimeError, match=r"^Timed out waiting for server to become ready after 5s$"):
        Seerserve.wait_until_ready(timeout=5)
    assert clock.sleeps == [1] * 6


def test_wait_publishes_the_urls_once_running(clock, runner_log, monkeypatch):
    monkeypatch.setattr(Seerserve, "_status", "starting")
    monkeypatch.setattr(Seerserve, "_model", "m")
    monkeypatch.setattr(Seerserve, "_port", 8123)
    clock.on_sleep = lambda n: n == 2 and setattr(Seerserve, "_status", "running")
    assert Seerserve.wait_until_ready(timeout=10, interval=0.5) is True
    assert clock.sleeps == [0.5, 0.5] and os.environ["KVR_UPSTREAM_SVC_HEALTH_URL"] == "http://127.0.0.1:8123/health"
    assert messages(runner_log) == ["Waiting for server to become ready (timeout: 10s)", "Server is ready"]


def test_uptime_only_while_running(clock, monkeypatch):
    monkeypatch.setattr(Seerserve, "_start_time", clock.now)
    monkeypatch.setattr(Seerserve, "_status", "starting")
    clock.sleep(90)
    assert status()["uptime"] is None
    monkeypatch.setattr(Seerserve, "_status", "running")
    assert status()["uptime"] == 90.0


# --- forks and the interpreter's exit ----------------------------------------------------

def test_a_forked_child_leaves_the_server_alone_and_the_exit_ends_it(engine, run_py):
    r = run_py(f"""
        import os, sys
        from kelvaracore.seerserve import Seerserve
        Seerserve.start("m", options={{"port": {engine.port}}})
        pid = Seerserve.get_status()["process_id"]
        child = os.fork()
        if child == 0:
            Seerserve.stop()  # the parent's server: not this process's to end, nor is its exit
            sys.exit(0)
        os.waitpid(child, 0)
        os.kill(pid, 0)
        print("after the fork:", pid, Seerserve.get_status()["status"], flush=True)
    """)
    assert r.returncode == 0, r.stderr
    [line] = [m for m in r.stdout.splitlines() if m.startswith("after the fork:")]
    pid, state = line.split()[-2:]
    assert state == "running"
    wait_for(lambda: ended_for_good(int(pid)))
    # ended by the exit as by a stop
    assert "ERROR" not in r.stdout and f"Shutting down server process (PID: {pid})" in r.stdout


def test_the_server_ends_with_a_killed_parent(engine, start_py):
    parent = start_py(f"""
        import time
        from kelvaracore.seerserve import Seerserve
        Seerserve.start("m", options={{"port": {engine.port}}})
        print("child:", Seerserve.get_status()["process_id"], flush=True)
        time.sleep(600)
    """)
    pid = int(next(line for line in parent.stdout if line.startswith("child:")).split()[1])
    try:
        parent.kill()
        parent.wait()
        wait_for(lambda: ended_for_good(pid))
    finally:
        if not ended_for_good(pid):
            os.kill(pid, signal.SIGKILL)
