"""Two ray job pods start their own head and worker node through the
adaptor's commands, and the coordinator waits until both nodes are alive.
In a file of its own: the cluster of the client tests holds this machine's
Ray ports until its module ends."""
import pytest

pytest.importorskip("ray")


def test_ray_pods_start_a_head_and_a_worker_node(tmp_path, hosts_file):
    """Two ray pods run the adaptor's head and worker node commands; the
    coordinator (also a worker: its head node counts) sees both nodes alive
    through the job's client."""
    import os
    import subprocess
    import sys
    from pathlib import Path

    from fanrunner_testkit import free_port, pod_log, wait_for
    from standins.job_pod import JobPods
    from standins.ray_cluster import hold_ray_ports

    port = free_port()
    while 10002 <= port <= 19999:  # Ray's worker ports
        port = free_port()
    conf = {"job_type": "ray", "job_dir": str(tmp_path), "coordinator_port": port, "coordinator_is_worker": True,
            "processes": 1, "terminate_on_completion": False, "measure_utilization": False}
    ray = str(Path(sys.executable).parent / "ray")
    with hold_ray_ports():
        pods = JobPods(tmp_path, "raypods", conf, ["127.0.0.1", "127.0.0.1"], hosts_file,
                       env={"RAY_USAGE_STATS_ENABLED": "0"})
        try:
            pods.start()
            wait_for(lambda: "workers are connected to the cluster." in pod_log(tmp_path, "raypods", 0)
                     or any(p.poll() is not None for p in pods.procs), 150, "the coordinator's wait for its nodes")
            head_log = pod_log(tmp_path, "raypods", 0)
            assert "All 2 workers are connected to the cluster." in head_log, (
                head_log + pod_log(tmp_path, "raypods", 1) + pods.output(0) + pods.output(1))[-6000:]
        finally:
            pods.close()
            # `ray start` leaves its daemons running: stop what the pods started.
            subprocess.run([ray, "stop", "--force"], capture_output=True, timeout=120,
                           env=dict(os.environ, PATH=os.pathsep.join([str(Path(ray).parent), os.environ["PATH"]])))
