"""The live view in a notebook cell (a real IPython shell, its output
captured): the entry checks, the waiting messages, redraws only when a rank
state file changed, the status block with its notes and peaks, the worker
tables, the usage summary, and the end once every worker is done."""
import json
import os

import pytest

from fanrunner_testkit import JOB_ID, messages

FINISHED = "#### Job finished, stopping live view.\n---\n"


@pytest.fixture
def view(fr, clock, cell, identity):
    return fr.FanrunnerHelper.live_view


def write_rank(run, rank, state, mtime, **figures):
    path = run / f"rank_{rank}.json"
    path.write_text(json.dumps({"rank": rank, "instance_id": f"w{rank}", "state": state, **figures}))
    os.utime(path, (mtime, mtime))


BASE = 1_800_000_000  # 2027-01-15 08:00:00 UTC


def publish_job(run_folder, n, **conf):
    run = run_folder(n=n, conf={"executors": [{"rank": r} for r in range(n)], **conf})
    os.utime(run / "kvr_fanrunner.json", (BASE, BASE))
    return run


class TestEntry:
    def test_outside_a_worker(self, view, identity, job_dir):
        identity(instance_id=None)
        with pytest.raises(SystemError, match="^This code must run on a Kelvara AI worker.$"):
            view(str(job_dir), JOB_ID)

    def test_missing_job_folder(self, view, job_dir):
        with pytest.raises(FileNotFoundError, match=rf"^Job directory {job_dir}/x is missing\.$"):
            view(str(job_dir / "x"), JOB_ID)

    @pytest.mark.parametrize("args, text", [((4, 3), "max_rows must be >= 5"),
                                            ((5, 0), "sleep_between_refresh must be >= 1")])
    def test_argument_checks_are_logged_not_raised(self, view, job_dir, log, args, text):
        assert view(str(job_dir), JOB_ID, *args) is None
        assert messages(log, "ERROR") == ["Could not open distributed job live view. " + text]
        assert log[-1].exc_info is not None


def test_waiting_then_interrupted(view, clock, cell, job_dir, run_folder, log):
    """No run folder, then a configuration without rank state files: each
    shows why it waits, then a short pause; an interrupt ends the view
    quietly."""
    waits = []

    def on_publish(data):
        waits.append(data["text/markdown"])
        if len(waits) == 2:
            run_folder(conf={"executors": []})
        if len(waits) == 4:
            raise KeyboardInterrupt

    cell.on_publish = on_publish
    assert view(str(job_dir), JOB_ID) is None
    missing = f"Waiting for the job to start: {job_dir}/run/j1 is missing"
    no_states = f"Waiting for the job to start: Executor states are missing. (rank_*.json files under {job_dir}/run/j1)"
    assert waits == [missing, missing, no_states, no_states] and clock.sleeps == [0.1, 0.1, 0.1]
    assert messages(log) == ["Stopping live view as requested."]


def test_waiting_redraws_at_most_ten_times_a_second(view, clock, cell, job_dir, log):
    """A job that does not start: over two seconds of the clock the view
    redraws its waiting message about twenty times, not in a tight loop
    (a loop that never pauses never moves the clock and is cut off here)."""
    start = clock.mono

    def on_publish(data):
        if clock.mono - start >= 2 or len(cell.history) > 200:
            raise KeyboardInterrupt

    cell.on_publish = on_publish
    view(str(job_dir), JOB_ID, 5, 3)
    assert clock.mono - start >= 2
    assert 20 <= len(cell.history) <= 21
    assert all(0.1 <= s <= 3 for s in clock.sleeps)


def test_job_to_its_end(view, clock, cell, run_folder, job_dir, log):
    run = publish_job(run_folder, 3, terminate_on_completion="False")
    write_rank(run, 0, "running", BASE + 5, total_ram=600, used_ram=500, gpus=0, total_vram=0, used_vram=0,
               reserved_vram=0)
    write_rank(run, 1, "running", BASE + 7, total_ram=400, used_ram=375, gpus=1, total_vram=0, used_vram=0,
               reserved_vram=0)
    (run / "rank_2.json").write_text("{broken")

    def on_sleep(n):
        # the job ends: every worker done, newer times
        for rank, state in enumerate(["completed", "failed", "killed"]):
            write_rank(run, rank, state, BASE + 60 + rank, total_ram=100, used_ram=50, gpus=0, total_vram=0,
                       used_vram=0, reserved_vram=0)
    clock.on_sleep = on_sleep
    view(str(job_dir), JOB_ID)

    first_status, later_status = [t for t in cell.history if "Distributed Job Live View" in t]
    assert first_status == (
        "---\n## Kelvara AI Distributed Job Live View\n\n```text\n"
        "Job Id        : j1 \nStart time    : 2027-01-15 08:00:00 UTC \nTotal Workers : 3 \n"
        "Last Updated  : 2027-01-15 08:00:07 UTC \n"
        f"Job Details   : {run} \n"
        "* 1 Worker(s) still not reporting.\n* Job cluster is not terminated after the job is over.\n\n```\n")
    # the peak of the first drawing (12.5 % free: 12, so 88 % used) shows from the second on
    assert "Total Workers : 3 \nPeak RAM      : 88% \nLast Updated  : 2027-01-15 08:01:02 UTC \n" in later_status
    assert "still not reporting" not in later_status
    first_summary = [t for t in cell.history if t.startswith("<div")][0]
    assert "<td>3</td>\n      <td>1000</td>\n      <td>875</td>\n      <td>1</td>" in first_summary
    assert "<th>Free RAM %</th>\n      <th>Free VRAM %</th>" in first_summary
    assert "<td>12</td>\n      <td>0</td>" in first_summary
    # one pause: the cycle in which nothing had changed; the broken file logged once
    assert clock.sleeps == [3]
    assert messages(log, "ERROR") == ["rank_2.json is not valid JSON."]
    shown = cell.shown
    assert shown[0] == later_status and shown[1] == "---\n### Workers \n" and shown[-1] == FINISHED
    assert "---\n### Workers Summary\n" in shown


@pytest.mark.parametrize("failing, heading, rows", [
    (7, "---\n### Workers With Issues (Top 5)", 5),
    (5, "---\n### Workers With Issues", 5),
])
def test_more_workers_than_rows(view, cell, run_folder, job_dir, failing, heading, rows):
    run = publish_job(run_folder, 12)
    for rank in range(12):
        write_rank(run, rank, "failed" if rank < failing else "completed", BASE + rank)
    view(str(job_dir), JOB_ID)
    shown = cell.shown
    assert "---\n### Workers (Top 10) \n" in shown
    issues = shown[shown.index(heading) + 1]
    assert issues.count("<tr>") == rows + 1  # and the header row
    # no memory figures: no summary this cycle, and the view still ends
    assert "---\n### Workers Summary\n" not in shown and shown[-1] == FINISHED


def test_summary_failure_is_a_debug_line(view, cell, run_folder, job_dir, log):
    run = publish_job(run_folder, 1)
    write_rank(run, 0, "completed", BASE, total_ram=10, used_ram=5, gpus=0)  # no GPU memory figures
    view(str(job_dir), JOB_ID)
    assert [(r.levelname, r.getMessage(), r.exc_info is not None) for r in log] == [
        ("DEBUG", "Could not show fanrunner live view in a summary table.", True)]
    assert cell.shown[-1] == FINISHED
