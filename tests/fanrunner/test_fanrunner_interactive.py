"""The interactive cluster adaptor: world size without the coordinator, the
retry settings, the coordinator-only job script, the cluster processes and
their output, and the wait for the agents (15-second warning, 120-second
time-out) on the module's clock and sleep hooks."""
import os
import shlex
import sys

import pytest

from kelvaracore.api_base import FanrunnerExecutorState as S  # noqa: F401
from fanrunner_testkit import make_run_dir, messages, rank_log
from standins.job_pod import group_members


@pytest.fixture
def cluster(fr, adaptor):
    """cluster(coordinator_command="", agent_command="", counts=None, **fields):
    an interactive adaptor with the given command lines; `counts` is a list
    of agent counts (an exception instance raises) returned call by call,
    the last one repeated."""
    def make(coordinator_command="", agent_command="", counts=None, rank=0, n=4, **fields):
        calls = []

        class Cluster(fr.InteractiveClusterAdaptor):
            _run_cluster_coordinator_command = property(lambda self: coordinator_command)
            _run_cluster_agent_command = property(lambda self: agent_command)

            def _get_active_agent_count(self, client):
                calls.append(client)
                value = counts[len(calls) - 1] if len(calls) <= len(counts) else counts[-1]
                if isinstance(value, Exception):
                    raise value
                return f"client{len(calls)}", value

        a = Cluster(adaptor(rank=rank, n=n, **fields).fanrunner_conf)
        a.calls = calls
        return a
    return make


class TestSettings:
    @pytest.mark.parametrize("n, coordinator_is_worker, size", [(4, False, 3), (4, True, 4), (4, None, 4), (1, None, 1)])
    def test_world_size_leaves_out_a_coordinator_that_is_no_worker(self, cluster, n, coordinator_is_worker, size):
        a = cluster(n=n, coordinator_is_worker=coordinator_is_worker)
        assert a.world_size == size and a.get_os_env_variables()["WORLD_SIZE"] == str(size)

    def test_one_pod_needs_a_working_coordinator(self, cluster):
        a = cluster(n=1, coordinator_is_worker=False)
        for read in (lambda: a.world_size, a.validate):
            with pytest.raises(AssertionError, match="^For a job cluster with only 1 node, coordinator must also "
                                                     "be a worker.$"):
                read()

    @pytest.mark.parametrize("fields, retries, sleep", [({}, 10, 5), ({"retries": 0, "sleep_between_retries": 0}, 0, 0)])
    def test_retry_settings(self, cluster, fields, retries, sleep):
        a = cluster(**fields)
        assert (a.retries, a.sleep_between_retries) == (retries, sleep)

    def test_fixed_answers(self, cluster):
        a = cluster()
        assert (a.start_cluster_before_job, a._sleep_between_commands_if_coordinator_is_also_agent,
                a._coordinator_needs_agent_command_if_also_an_agent,
                a.coordinator_needs_to_run_agent_command_if_also_an_agent) == (True, 3, True, True)
        assert list(vars(a))[7:13] == [
            "cluster_coordinator_process", "cluster_coordinator_stdout_thread", "cluster_coordinator_stderr_thread",
            "cluster_agent_process", "cluster_agent_stdout_thread", "cluster_agent_stderr_thread"]

    @pytest.mark.parametrize("rank, py_file, script", [
        (0, "train.py", "{python} {job_dir}/train.py"), (1, "train.py", ""), (0, None, ""), (0, "", "")])
    def test_only_the_coordinator_runs_a_configured_script(self, cluster, job_dir, rank, py_file, script):
        a = cluster(rank=rank, py_file=py_file)
        assert a.get_job_script() == script.format(python=sys.executable, job_dir=job_dir)
        assert a.py_file_path == (os.path.join(str(job_dir), py_file) if py_file else None)

    @pytest.mark.parametrize("member", ["_run_cluster_coordinator_command", "_run_cluster_agent_command"])
    def test_abstract_members(self, fr, adaptor, member):
        a = fr.InteractiveClusterAdaptor(adaptor().fanrunner_conf)
        with pytest.raises(NotImplementedError, match="^Child class must implement this property$"):
            getattr(a, member)
        with pytest.raises(NotImplementedError, match="^Child class must implement this property$"):
            a._get_active_agent_count(client=None)


class TestClusterProcesses:
    def test_agent_runs_once_with_its_output_in_the_rank_log(self, cluster, log):
        a = cluster(agent_command="printf 'up\\n\\377x\\n'; echo warn >&2; exit 4", rank=1)
        make_run_dir(a)
        assert a.run_cluster_agent() == 4
        text = rank_log(a)
        stdout = "\n".join(line for line in text.splitlines() if line != "E>: warn")
        assert "up\n\ufffdx\n" in stdout and "\nE>: warn\n" in text
        assert "Starting to capture cluster agent output.\n\n\n" in text
        assert text.endswith("\n\nFinished capturing cluster agent output.\n")
        assert messages(log, "DEBUG")[0].startswith("Agent command: printf")
        assert not a.cluster_agent_stdout_thread.is_alive() and a.cluster_coordinator_process is None
        assert a.run_cluster_agent() == 0
        assert messages(log, "INFO").count("Starting cluster agent.") == 1
        assert "Cluster agent already running, skipping to run." in messages(log, "INFO")

    def test_coordinator_without_capture(self, cluster, log, capfd):
        a = cluster(coordinator_command="echo plain", capture_script_output=False)
        assert a.run_cluster_coordinator() == 0
        assert (a.cluster_coordinator_stdout_thread, a.cluster_coordinator_stderr_thread) == (None, None)
        assert messages(log, "INFO") == [
            "Starting cluster coordinator.", "Not capturing cluster coordinator output since capture_script_output "
                                             "is False."]
        assert "plain" in capfd.readouterr().out

    def test_cluster_process_leads_its_own_group(self, cluster, tmp_path):
        pid_file = tmp_path / "pid"
        a = cluster(coordinator_command=f"{shlex.quote(sys.executable)} -c "
                                        f"\"import os; open({str(pid_file)!r}, 'w').write(str(os.getpgid(0)))\"")
        assert a.run_cluster_coordinator() == 0
        assert int(pid_file.read_text()) == a.cluster_coordinator_process.pid != os.getpgid(0)
        assert group_members(a.cluster_coordinator_process.pid) == []


class TestAgentWait:
    def test_agents_joining_early(self, cluster, clock, log):
        a = cluster(counts=[0, 1, 3], coordinator_is_worker=False)
        assert a.wait_for_agents_to_join() is None
        assert a.calls == [None, "client1", "client2"] and clock.sleeps == [1, 1]
        assert messages(log, "WARNING") == []
        assert messages(log, "INFO")[-1] == "All 3 workers are connected to the cluster."

    def test_agents_joining_late_warn_once(self, cluster, clock, log):
        a = cluster(counts=[1] * 20 + [4])
        a.wait_for_agents_to_join()
        assert messages(log, "WARNING") == [
            "Only 1 workers out of 4 was able to join the cluster for the past 16.0 seconds. Will time out in 120 "
            "seconds."]
        assert messages(log, "INFO")[-1] == "All 4 workers are connected to the cluster."

    def test_counting_that_always_fails_times_out(self, cluster, clock, log):
        a = cluster(counts=[ConnectionError("not up")])
        with pytest.raises(TimeoutError) as e:
            a.wait_for_agents_to_join()
        assert str(e.value) == "Only 0 workers out of 4 was able to join the cluster after waiting 120 seconds."
        assert messages(log, "WARNING") == [
            "Only 0 workers out of 4 was able to join the cluster for the past 16.0 seconds. Will time out in 120 "
            "seconds."]
        assert set(a.calls) == {None} and sum(clock.sleeps) == 121

    def test_a_failed_call_keeps_the_client_of_the_last_success(self, cluster, clock):
        a = cluster(counts=[1, OSError("lost"), 2, 4])
        a.wait_for_agents_to_join()
        assert a.calls == [None, "client1", "client1", "client3"]

    @pytest.mark.parametrize("counts, raises", [([0, 4], False), ([0], True)])
    def test_the_client_of_the_wait_is_closed_when_it_ends(self, fr, adaptor, clock, counts, raises):
        class Client:
            closed = 0

            def close(self):
                self.closed += 1

        made, values, last = [], iter(counts), [0]

        class Cluster(fr.InteractiveClusterAdaptor):
            def _get_active_agent_count(self, client):
                if client is None:
                    client = Client()
                    made.append(client)
                last[0] = next(values, last[0])
                return client, last[0]

        a = Cluster(adaptor(n=4).fanrunner_conf)
        if raises:
            with pytest.raises(TimeoutError):
                a.wait_for_agents_to_join()
        else:
            a.wait_for_agents_to_join()
        assert len(made) == 1 and made[0].closed == 1

