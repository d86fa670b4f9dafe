"""Two ray job pods start their own head and worker node through the
adaptor's commands, and the coordinator waits until both nodes are alive.
In a file of its own: the cluster of the client tests holds this machine's
Ray ports until its module ends. Marked `alone` (the suite runs it after
its lanes): `ray start` gives a node a fixed 30 s to register with its head,
which two nodes starting beside a loaded suite can overrun."""
import pytest
from shared_testkit import WAIT

pytest.importorskip("ray")


@pytest.mark.alone
def test_ray_pods_start_a_head_and_a_worker_node(tmp_path, hosts_file):
    """Two ray pods run the adaptor's head and worker node commands; the
    coordinator (also a worker: its head node counts) sees both nodes alive
    through the job's client.

    Both pods run on this machine, where a worker node finds its socket
    files in the head's session folder: a node names its sockets after the
    files already there, so two nodes starting at the same moment can pick
    the same names, and one raylet then fails to bind its store. Pods on
    machines of their own never share that folder, so the agent's pod starts
    its node once the head node is up, as a pod scheduled later would."""
    import os
    import subprocess
    import sys
    from pathlib import Path

    from fanrunner_testkit import free_port, pod_log, wait_for
    from standins.job_pod import JobPods
    from standins.ray_cluster import hold_ray_ports

    ray = str(Path(sys.executable).parent / "ray")
    port = free_port()
    while 10002 <= port <= 19999:  # Ray's worker ports
        port = free_port()
    conf = {"job_type": "ray", "job_dir": str(tmp_path), "coordinator_port": port, "coordinator_is_worker": True,
            "processes": 1, "terminate_on_completion": False, "measure_utilization": False}
    with hold_ray_ports():
        head_up = tmp_path / "head-up"
        pods = JobPods(tmp_path, "raypods", conf, ["127.0.0.1", "127.0.0.1"], hosts_file,
                       env={"RAY_USAGE_STATS_ENABLED": "0"}, env_by_rank={1: {"KVR_POD_AGENT_AFTER": str(head_up)}})
        try:
            pods.start()
            wait_for(lambda: "Ray runtime started." in pod_log(tmp_path, "raypods", 0)
                     or any(p.poll() is not None for p in pods.procs), what="the head node's start")
            head_up.touch()
            wait_for(lambda: "workers are connected to the cluster." in pod_log(tmp_path, "raypods", 0)
                     or any(p.poll() is not None for p in pods.procs), what="the coordinator's wait for its nodes")
            head_log = pod_log(tmp_path, "raypods", 0)
            everything = head_log + pod_log(tmp_path, "raypods", 1) + pods.output(0) + pods.output(1)
        finally:
            pods.close()
            # `ray start` leaves its daemons running: stop what the pods started.
            subprocess.run([ray, "stop", "--force"], capture_output=True, timeout=WAIT,
                           env=dict(os.environ, PATH=os.pathsep.join([str(Path(ray).parent), os.environ["PATH"]])))
    assert "All 2 workers are connected to the cluster." in head_log, everything[-6000:]
