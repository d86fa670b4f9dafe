"""Waiting for a job to start and to run, on the module's clock and sleep
hooks: the passes, the progress messages every 10 s, the time-outs, the
run folder seen before its configuration file, and the job taken from the
worker's own configuration."""
import pytest

from fanrunner_testkit import JOB_ID, messages


@pytest.fixture
def waits(fr, clock):
    return fr.FanrunnerHelper


def progress_times(log):
    return [int(m.rsplit(" for ", 1)[1].split(" seconds")[0]) for m in messages(log) if m.startswith("Still waiting")]


class TestWaitForStart:
    def test_never_starting_job(self, waits, clock, log, job_dir):
        with pytest.raises(TimeoutError) as e:
            waits.wait_for_start(str(job_dir), JOB_ID)
        assert str(e.value) == f"Distributed job cluster did not start in 120 seconds. {job_dir}/run/j1 is missing"
        # passes at 0, 3, 6 ...: a message at the first failing pass at or past 10, 20, 30 ...
        assert progress_times(log) == [12, 21, 30, 42, 51, 60, 72, 81, 90, 102, 111]
        assert clock.sleeps == [3] * 40
        assert messages(log)[0] == (f"Still waiting for job in {job_dir} with id j1 to start for 12 seconds. "
                                    "Will timeout in 108 seconds.")

    def test_ready_at_once(self, waits, clock, log, run_folder, job_dir):
        run_folder()
        waits.wait_for_start(str(job_dir), JOB_ID)
        assert clock.sleeps == [] and messages(log) == ["Job has started."]
        waits.wait_for_start(str(job_dir), JOB_ID, log_state=False)
        assert messages(log) == ["Job has started."]

    def test_job_folder_in_home_form(self, waits, home, log):
        (home / "jobs").mkdir()
        with pytest.raises(TimeoutError, match=r"start in 0 seconds\. ~/jobs/run/j1 is missing$"):
            waits.wait_for_start("~/jobs", JOB_ID, timeout=0)

    def test_run_folder_before_its_configuration_file(self, waits, clock, log, run_folder, job_dir):
        # The coordinator makes the folder a moment before it publishes the file.
        run = run_folder(conf=False)
        clock.on_sleep = lambda n: run_folder()
        waits.wait_for_start(str(job_dir), JOB_ID)
        assert clock.sleeps == [3] and messages(log) == ["Job has started."]

    @pytest.mark.parametrize("timeout, sleeps", [(120, [3]), (0, [])])
    def test_run_folder_that_stays_without_the_file(self, waits, clock, run_folder, job_dir, timeout, sleeps):
        run_folder(conf=False)
        with pytest.raises(AssertionError, match=rf"^Invalid job run directory\. {job_dir}/run/j1/kvr_fanrunner"
                                                 r"\.json is missing\.$"):
            waits.wait_for_start(str(job_dir), JOB_ID, timeout=timeout)
        assert clock.sleeps == sleeps

    @pytest.mark.parametrize("sleep", [0, 0.5])
    def test_sleep_below_one_fails_first(self, waits, sleep):
        with pytest.raises(AssertionError, match="^sleep_between_refresh must be >= 1$"):
            waits.wait_for_start(None, None, sleep_between_refresh=sleep)


class TestWaitForRunning:
    def test_all_running(self, waits, clock, log, run_folder, job_dir):
        run = run_folder(states=["running", "running"])
        (run / "rank_3.json.tmp").write_text("{}")
        (run / "other.json").write_text("{}")
        waits.wait_for_running(str(job_dir), JOB_ID)
        assert messages(log) == ["All 2 executors of job id: j1 are running."] and clock.sleeps == []

    def test_partly_running_times_out(self, waits, clock, log, run_folder, job_dir):
        run = run_folder(n=3, states=["running", "ready", "running"])
        with pytest.raises(TimeoutError) as e:
            waits.wait_for_running(str(job_dir), JOB_ID, timeout=25, sleep_between_refresh=5)
        status = "Only 2 of 3 executors started running."
        assert str(e.value) == (f"Distributed job cluster did not start after 25 seconds. {status} "
                                f"You can view details in {run}.")
        assert messages(log) == [
            f"Still waiting for job in {job_dir} with id j1 to be running for 10 seconds. Will timeout in 15 "
            f"seconds. {status}",
            f"Still waiting for job in {job_dir} with id j1 to be running for 20 seconds. Will timeout in 5 "
            f"seconds. {status}"]

    def test_empty_rank_file_counts_neither_way(self, waits, clock, log, run_folder, job_dir):
        run = run_folder(states=["running", "running"])
        (run / "rank_1.json").write_text("")
        clock.on_sleep = lambda n: run_folder(states=["running", "running"])
        waits.wait_for_running(str(job_dir), JOB_ID)
        assert clock.sleeps == [3]

    def test_start_wait_counts_against_the_timeout(self, waits, clock, log, run_folder, job_dir):
        clock.on_sleep = lambda n: n == 4 and run_folder(states=["running", "ready"])
        with pytest.raises(TimeoutError, match="did not start after 20 seconds. Only 1 of 2"):
            waits.wait_for_running(str(job_dir), JOB_ID, timeout=20, sleep_between_refresh=4)
        # the start logs at 12 and took 16 s: the first running pass already logs
        assert progress_times(log) == [12, 16]

    def test_never_starting_job_raises_the_start_timeout(self, waits, job_dir):
        with pytest.raises(TimeoutError, match="did not start in 6 seconds"):
            waits.wait_for_running(str(job_dir), JOB_ID, timeout=6)

    @pytest.mark.parametrize("conf, error, text", [
        ("", FileNotFoundError, "kvr_fanrunner.json is not complete"),
        ("{}", AssertionError, "executors missing in "),
        ('{"executors": []}', AssertionError, "Could not locate executors in "),
    ])
    def test_incomplete_configuration(self, waits, run_folder, job_dir, conf, error, text):
        run = run_folder()
        (run / "kvr_fanrunner.json").write_text(conf)
        with pytest.raises(error, match=text):
            waits.wait_for_running(str(job_dir), JOB_ID)


class TestJobFromTheWorkersOwnConfiguration:
    def test_missing_folder_or_id_takes_both_from_the_context(self, waits, identity, own_conf, run_folder, job_dir,
                                                              log):
        identity(rank=1, instance_id="w1", job_id="j9")
        own_conf({"job_dir": str(job_dir), "executors": [{"rank": 0, "instance_id": "w0"}]})
        run_folder(job_id="j9", states=["running", "running"])
        waits.wait_for_running("/ignored", "")
        assert messages(log) == ["All 2 executors of job id: j9 are running."]

    def test_outside_a_job(self, waits, own_conf):
        with pytest.raises(SystemError, match="^This code must run on a distributed cluster or you must provide "
                                              "job_dir and job_id$"):
            waits.wait_for_start("/x", None)
