"""Two ray job pods start their own head and worker node through the
adaptor's commands, and the coordinator waits until both nodes are alive.
In a file of its own: the cluster of the client tests holds this machine's
Ray ports until its module ends. Marked `alone` (the suite runs it after
its lanes): `ray start` gives a node a fixed 30 s to register with its head,
which two nodes starting beside a loaded suite can overrun."""
import pytest
from shared_testkit import WAIT

pytest.importorskip("ray")

# What `ray start` prints when its node did not register within its own
# fixed wait: the machine was too slow, not the commands wrong.
# Ray's own words for a node whose registration overran its fixed wait, as
# its releases in the range say them (2.40: the head's store cannot find it).
RAY_START_TIMED_OUT = ("The current node timed out during startup", "Failed to get node info",
                       "GCS cannot find the node with node ID")


@pytest.mark.alone
def test_ray_pods_start_a_head_and_a_worker_node(tmp_path, hosts_file):
    """Two ray pods run the adaptor's head and worker node commands; the
    coordinator (also a worker: its head node counts) sees both nodes alive
    through the job's client. A run whose worker node overran Ray's own
    registration wait is run once more, as `RayCluster` does."""
    import os
    import subprocess
    import sys
    from pathlib import Path

    from fanrunner_testkit import free_port, pod_log, wait_for
    from standins.job_pod import JobPods
    from standins.ray_cluster import hold_ray_ports

    ray = str(Path(sys.executable).parent / "ray")

    def run_pods(folder: Path) -> tuple[str, str]:
        """The coordinator's log and everything both pods wrote."""
        folder.mkdir()
        port = free_port()
        while 10002 <= port <= 19999:  # Ray's worker ports
            port = free_port()
        conf = {"job_type": "ray", "job_dir": str(folder), "coordinator_port": port, "coordinator_is_worker": True,
                "processes": 1, "terminate_on_completion": False, "measure_utilization": False}
        pods = JobPods(folder, "raypods", conf, ["127.0.0.1", "127.0.0.1"], hosts_file,
                       env={"RAY_USAGE_STATS_ENABLED": "0"})
        try:
            pods.start()
            wait_for(lambda: "workers are connected to the cluster." in pod_log(folder, "raypods", 0)
                     or any(p.poll() is not None for p in pods.procs), what="the coordinator's wait for its nodes")
            head_log = pod_log(folder, "raypods", 0)
            return head_log, head_log + pod_log(folder, "raypods", 1) + pods.output(0) + pods.output(1)
        finally:
            pods.close()
            # `ray start` leaves its daemons running: stop what the pods started.
            subprocess.run([ray, "stop", "--force"], capture_output=True, timeout=WAIT,
                           env=dict(os.environ, PATH=os.pathsep.join([str(Path(ray).parent), os.environ["PATH"]])))

    with hold_ray_ports():
        for attempt in (1, 2):
            head_log, everything = run_pods(tmp_path / f"attempt{attempt}")
            if "All 2 workers are connected to the cluster." in head_log:
                break
            if not any(sign in everything for sign in RAY_START_TIMED_OUT):
                break
    assert "All 2 workers are connected to the cluster." in head_log, everything[-6000:]
