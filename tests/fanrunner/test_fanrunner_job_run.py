"""The job run: the script's environment and working folder, its output in
the rank log, the final state, the kill request (also before the script
started, and against a script whose child ignores SIGTERM) and the
coordinator's clean-up."""
import datetime
import json
import os
import shlex
import signal
import sys
import threading
import time
from pathlib import Path

import pytest

from kelvaracore.api_base import FanrunnerExecutorState as S
from fanrunner_testkit import make_run_dir, messages, rank_log, wait_for
from standins.job_pod import group_members

PY = shlex.quote(sys.executable)


@pytest.fixture
def scripted(fr, adaptor):
    """scripted(script, rank=0, **fields): an adaptor whose job script is
    `script`, its run folder made and its state ready."""
    def make(script, rank=0, **fields):
        class Scripted(fr.FanrunnerAdaptor):
            def get_job_script(self):
                return script

        fields.setdefault("measure_utilization", False)
        a = Scripted(adaptor(rank=rank, **fields).fanrunner_conf)
        make_run_dir(a)
        a.state = S.ready
        return a
    return make


def py(code):
    return f"{PY} -c {shlex.quote(code)}"


class TestEnvironment:
    def test_base_variables(self, adaptor):
        a = adaptor(rank=1, coordinator_port=29500)
        assert a.get_os_env_variables() == {
            "RANK": "1", "WORLD_SIZE": "2", "MASTER_ADDR": "kvr-svc-wn-w0", "MASTER_PORT": "29500"}
        assert list(adaptor(n=None, executors=[{"rank": 0}]).get_os_env_variables()) == ["RANK", "WORLD_SIZE"]

    def test_script_sees_the_job_variables_in_the_job_folder(self, scripted, monkeypatch, tmp_path, job_dir):
        monkeypatch.setenv("RANK", "pod-value")
        monkeypatch.setenv("POD_ONLY", "kept")
        monkeypatch.chdir(tmp_path)
        a = scripted(py("import json, os; json.dump({'env': dict(os.environ), 'cwd': os.getcwd()}, "
                        "open('seen.json', 'w'))"))
        a.run()
        seen = json.loads((job_dir / "seen.json").read_text())
        assert seen["cwd"] == str(job_dir)
        env = seen["env"]
        assert (env["RANK"], env["WORLD_SIZE"], env["POD_ONLY"]) == ("0", "2", "kept")
        assert "MASTER_ADDR" in env and "MASTER_PORT" not in env


class TestOutcome:
    @pytest.mark.parametrize("code, state, error", [
        (0, S.completed, []), (3, S.failed, ["Job failed with return code: 3"])])
    def test_exit_status(self, scripted, log, code, state, error):
        a = scripted(f"exit {code}")
        a.run()
        assert a.state == state and messages(log, "ERROR") == error
        assert json.loads(Path(a.run_dir, "rank_0.json").read_text())["state"] == state.value

    def test_output_lines_reach_the_rank_log_undated_and_stripped(self, scripted, log):
        a = scripted("printf '  first  \\n\\n\\377 not text\\n'; echo err >&2; printf 'last'")
        a.run()
        text = rank_log(a)
        stdout = "\n".join(line for line in text.splitlines() if line != "E>: err")
        assert "first\n\n\ufffd not text\nlast\n" in stdout and "\nE>: err\n" in text
        assert "Starting to capture job script/code output.\n\n\n" in text
        assert text.endswith("\n\nFinished capturing job script/code output.\n") and a.state == S.completed
        assert not a.stdout_thread.is_alive() and not a.stderr_thread.is_alive()
        assert [r.getMessage() for r in log if r.getMessage() in ("first", "", "last")] == ["first", "", "last"]

    def test_undecodable_output_does_not_stall_the_script(self, scripted):
        """More undecodable output than a pipe holds: the readers go on."""
        a = scripted(py("import sys\nfor i in range(2000): sys.stdout.buffer.write(b'\\xff' * 100 + b'\\n')"))
        t = threading.Thread(target=a.run)
        t.start()
        t.join(30)
        if t.is_alive():
            a.kill_job()
        assert not t.is_alive() and a.state == S.completed
        assert rank_log(a).count("\ufffd" * 100 + "\n") == 2000

    def test_without_capture_the_output_goes_where_the_pods_goes(self, scripted, log, capfd):
        a = scripted("echo shown", capture_script_output=False)
        a.run()
        assert (a.stdout_thread, a.stderr_thread, a.state) == (None, None, S.completed)
        logged = messages(log)
        assert "Not capturing job script/code output since capture_script_output is False." in logged
        assert "Starting to capture job script/code output.\n\n" not in logged
        assert "\n\nFinished capturing job script/code output." not in logged
        assert "shown" not in rank_log(a) and "shown" in capfd.readouterr().out

    def test_no_script_keeps_the_pod_running(self, scripted, fr, monkeypatch, log):
        monkeypatch.setattr(fr, "Stats", type("S", (), {"get_memory_stats": staticmethod(lambda: (1, 1))}))
        monkeypatch.setattr(fr, "_sleep", lambda s: time.sleep(0.01))
        a = scripted("  \n ", measure_utilization=True)
        t = threading.Thread(target=a.run, daemon=True)
        t.start()
        wait_for(lambda: a.state == S.running and a.executor.total_ram == 0 and
                 "Starting to measure utilization (RAM, VRAM etc.)" in messages(log))
        time.sleep(0.2)
        assert t.is_alive() and a.job_child_process is None
        assert ("Distributed job does not have a script to run, which is common for interactive clusters "
                "waiting for clients to submit jobs later.") in messages(log)
        a.executor.state = S.completed  # ends the measuring thread


class TestKill:
    def test_kill_before_the_script_started_is_not_lost(self, scripted, log, job_dir):
        a = scripted(f"touch {shlex.quote(str(job_dir / 'started'))}")
        a.kill_job()
        assert a.state == S.killed
        assert "Kill job request received but the job is already dead. Skipping." in messages(log, "DEBUG")
        a.run()
        assert a.job_child_process is None and a.state == S.killed and not (job_dir / "started").exists()

    def test_kill_after_completion_keeps_the_state(self, scripted):
        a = scripted("exit 0")
        a.run()
        a.kill_job()
        assert a.state == S.completed

    def test_child_ignoring_sigterm_is_killed_with_the_group(self, scripted, log, job_dir):
        child = ("import signal, time, os; signal.signal(signal.SIGTERM, signal.SIG_IGN); "
                 "open('child.pid', 'w').write(str(os.getpid())); time.sleep(60)")
        a = scripted(py(f"import subprocess, sys, time; subprocess.Popen([sys.executable, '-c', {child!r}]); "
                        "time.sleep(60)"))
        t = threading.Thread(target=a.run)
        t.start()
        wait_for(lambda: (job_dir / "child.pid").exists() and (job_dir / "child.pid").read_text())
        pgid = a.job_child_process.pid
        a.kill_job()
        t.join(10)
        assert not t.is_alive() and a.state == S.killed
        # SIGKILL is final, but a loaded machine may take a moment to end the
        # grandchild the group's kill reached.
        wait_for(lambda: group_members(pgid) == [], timeout=10, what="the job's process group ended")
        info = messages(log, "INFO")
        assert info.index("Kill job request received, will terminate.") < info.index(
            "Job did not terminate gracefully in 2 seconds, forcing kill.")

    @pytest.mark.parametrize("step", [-3600, 3600])
    def test_a_wall_clock_step_neither_delays_nor_cuts_the_grace(self, scripted, log, job_dir, clock, step):
        """The grace before SIGKILL is two seconds of the monotonic clock,
        however the wall clock is set meanwhile (back or on by an hour)."""
        child = ("import signal, time, os; signal.signal(signal.SIGTERM, signal.SIG_IGN); "
                 "open('child.pid', 'w').write(str(os.getpid())); time.sleep(60)")
        a = scripted(py(f"import subprocess, sys, time; subprocess.Popen([sys.executable, '-c', {child!r}]); "
                        "time.sleep(60)"))

        clock.step_wall_at_first_pause(datetime.timedelta(seconds=step), give_up_after=400)
        t = threading.Thread(target=a.run)
        t.start()
        wait_for(lambda: (job_dir / "child.pid").exists() and (job_dir / "child.pid").read_text())
        pgid = a.job_child_process.pid
        try:
            a.kill_job()
            t.join(10)
        finally:
            if group_members(pgid):
                os.killpg(pgid, signal.SIGKILL)
        assert not t.is_alive() and a.state == S.killed and group_members(pgid) == []
        assert messages(log, "WARNING") == []
        assert set(clock.sleeps) == {0.05} and 40 <= len(clock.sleeps) <= 41
        assert "Job did not terminate gracefully in 2 seconds, forcing kill." in messages(log, "INFO")

    def test_a_failing_kill_is_a_warning_and_still_kills_the_state(self, scripted, log):
        class Broken:
            def poll(self):
                raise OSError("cannot look")

        a = scripted("exit 0")
        a.job_child_process = Broken()
        a.kill_job()
        assert a.state == S.killed
        assert messages(log, "WARNING") == ["Could not kill distributed job child process. cannot look"]


class TestCleanup:
    def test_agent_does_nothing(self, adaptor, local_worker, log):
        adaptor(rank=1).cleanup()
        assert local_worker.calls == [] and messages(log) == []

    def test_coordinator_terminates_its_worker(self, adaptor, local_worker, log):
        adaptor().cleanup()
        assert local_worker.calls == ["Job completed"]
        assert messages(log) == ["Terminating job cluster since terminate_on_completion parameter is not False."]

    def test_coordinator_keeps_the_cluster_when_asked(self, adaptor, local_worker, log):
        adaptor(terminate_on_completion=False).cleanup()
        assert local_worker.calls == []
        assert messages(log) == ["Skipping to terminate job cluster since terminate_on_completion parameter is False."]

    def test_refused_termination_is_an_error(self, adaptor, local_worker):
        local_worker.refuse = True
        with pytest.raises(SystemError, match=r"^Could not terminate job cluster worker w0-worker\.$"):
            adaptor().cleanup()
        assert local_worker.calls == ["Job completed"]
