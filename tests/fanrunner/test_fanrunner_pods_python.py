"""Python jobs of two real pods (one process each, run by the job pod
driver): the readiness protocol over the shared run folder, the job script
with its rank in the environment, the final states, and a kill through the
driver."""
import json
import signal
from pathlib import Path

import pytest

from fanrunner_testkit import pod_log, wait_for
from standins.job_pod import JobPods
from shared_testkit import WAIT

JOB = "import os\nprint(f\"rank {os.environ['RANK']} of {os.environ['WORLD_SIZE']}\")\n"


@pytest.fixture(scope="module")
def finished_job(tmp_path_factory, hosts_file):
    """Two pods; the agent has no executor list of its own and takes the
    coordinator's from the job configuration file."""
    folder = tmp_path_factory.mktemp("pyjob")
    (folder / "job.py").write_text(JOB)
    conf = {"job_type": "python", "job_dir": str(folder), "terminate_on_completion": False}
    pods = JobPods(folder, "py1", conf, ["127.0.0.2", "127.0.0.3"], hosts_file)
    pods.start(conf_by_rank={1: conf})
    try:
        codes = pods.wait(WAIT)
        yield folder, pods, codes
    finally:
        pods.close()


def test_both_pods_complete(finished_job):
    folder, pods, codes = finished_job
    assert codes == [0, 0], pods.output(0) + pods.output(1)
    run = folder / "run" / "py1"
    assert sorted(p.name for p in run.iterdir()) == ["kvr_fanrunner.json", "logs", "rank_0.json", "rank_1.json"]
    states = [json.loads((run / f"rank_{r}.json").read_text())["state"] for r in (0, 1)]
    assert states == ["completed", "completed"]


def test_rank_logs_hold_the_script_output_undated(finished_job):
    folder, pods, _ = finished_job
    for rank in (0, 1):
        lines = pod_log(folder, "py1", rank).splitlines()
        assert f"rank {rank} of 2" in lines


def test_sigterm_kills_the_job(tmp_path, hosts_file):
    (tmp_path / "job.py").write_text("import time\nprint('started', flush=True)\ntime.sleep(60)\n")
    conf = {"job_type": "python", "job_dir": str(tmp_path), "terminate_on_completion": False,
            "measure_utilization": False}
    pods = JobPods(tmp_path, "py2", conf, ["127.0.0.2"], hosts_file)
    pods.start()
    try:
        wait_for(lambda: "started" in pod_log(tmp_path, "py2", 0), what="the job's start")
        pods.procs[0].send_signal(signal.SIGTERM)
        assert pods.wait(WAIT) == [1]
        state = json.loads(Path(tmp_path, "run", "py2", "rank_0.json").read_text())["state"]
        assert state == "killed" and pods.marked() == []
    finally:
        pods.close()


def test_live_view_until_the_pods_finish(tmp_path, hosts_file, identity, cell, log):
    (tmp_path / "job.py").write_text("import time\ntime.sleep(2)\nprint('done')\n")
    conf = {"job_type": "python", "job_dir": str(tmp_path), "terminate_on_completion": False}
    pods = JobPods(tmp_path, "py3", conf, ["127.0.0.2", "127.0.0.3"], hosts_file)
    pods.start()
    try:
        identity(instance_id="notebook")
        from kelvaracore import distributed
        distributed.wait_for_start(str(tmp_path), "py3", 60, 1)
        distributed.live_view(str(tmp_path), "py3", sleep_between_refresh=1)
        assert [r.getMessage() for r in log if r.levelname == "ERROR"] == []
        assert cell.shown[-1] == "#### Job finished, stopping live view.\n---\n"
        assert "Job Id        : py3 \n" in cell.shown[0] and "Total Workers : 2 \n" in cell.shown[0]
        assert pods.wait(WAIT) == [0, 0]
    finally:
        pods.close()
