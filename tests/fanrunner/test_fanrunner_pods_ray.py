"""A real Ray cluster (a head and a worker node): a coordinator pod's
`get_client()` connects through the job's coordinator service name on the
client server port, counts two alive nodes, and a second call keeps the
connection. Two ray job pods start their own head and worker node through the
adaptor's commands, and the coordinator waits until both nodes are alive."""
import base64
import json

import pytest

pytest.importorskip("ray")

from standins.ray_cluster import RayCluster  # noqa: E402

HEAD_ID = "rayjob-0"


@pytest.fixture(scope="module")
def ray_cluster(hosts_file):
    cluster = RayCluster()
    try:
        cluster.start()
        hosts_file(f"kvr-svc-wn-{HEAD_ID}", "127.0.0.1")
        yield cluster
    finally:
        cluster.close()


def test_coordinator_pod_gets_the_ray_module(ray_cluster, run_py):
    conf = {"job_type": "ray", "coordinator_port": ray_cluster.gcs_port,
            "executors": [{"rank": 0, "instance_id": HEAD_ID}, {"rank": 1, "instance_id": "rayjob-1"}]}
    env = {"K8S_WORKER_NODE_INSTANCE_ID": HEAD_ID, "KVR_JOB_ID": "rayjob", "KVR_JOB_RANK": "0",
           "KVR_DISTRIBUTED_CONF": base64.b64encode(json.dumps(conf).encode()).decode()}
    r = run_py("""
        import json, logging
        import kelvaracore as kvr
        from kelvaracore.fanrunner import FanrunnerHelper
        lines = []
        handler = logging.Handler(logging.DEBUG)
        handler.emit = lambda record: lines.append(record.getMessage())
        logger = logging.getLogger("kelvara.core.distributed")
        logger.addHandler(handler)
        logger.setLevel(logging.DEBUG)
        ray = kvr.distributed.get_client()
        again = kvr.distributed.get_client()
        alive = FanrunnerHelper.get_ray_worker_info(ray)
        print(json.dumps({"module": ray.__name__, "same": again is ray, "alive": alive, "lines": lines}))
        ray.shutdown()
    """, env=env, timeout=180)
    assert r.returncode == 0, r.stderr[-3000:]
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert (out["module"], out["same"], out["alive"]) == ("ray", True, 2)
    assert out["lines"][:4] == ["Connecting to Ray Cluster.",
                                f"Connecting to Ray head node at 'ray://kvr-svc-wn-{HEAD_ID}:10001'.",
                                "Ray is initialized.", "Connected to Ray cluster with 2 worker nodes."]
    assert out["lines"][4:6] == [
        "Connecting to Ray Cluster.",
        "Ray is already initialized, skipping. \nIf you would like to re-initialize, call ray.shutdown() first."]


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
