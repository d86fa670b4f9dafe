"""A real Ray cluster (a head and a worker node): a coordinator pod's
`get_client()` connects through the job's coordinator service name on the
client server port, counts two alive nodes, and a second call keeps the
connection."""
import base64
import json

import pytest
from shared_testkit import WAIT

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


# The worker node's `ray start` waits a fixed 30 s for its node to register,
# which three lanes beside it on a busy 2-core machine can take: it runs after
# the lanes, by itself (tools/run-suite.sh).
@pytest.mark.alone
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
    """, env=env, timeout=WAIT)
    assert r.returncode == 0, r.stderr[-3000:]
    out = json.loads(r.stdout.strip().splitlines()[-1])
    assert (out["module"], out["same"], out["alive"]) == ("ray", True, 2)
    assert out["lines"][:4] == ["Connecting to Ray Cluster.",
                                f"Connecting to Ray head node at 'ray://kvr-svc-wn-{HEAD_ID}:10001'.",
                                "Ray is initialized.", "Connected to Ray cluster with 2 worker nodes."]
    assert out["lines"][4:6] == [
        "Connecting to Ray Cluster.",
        "Ray is already initialized, skipping. \nIf you would like to re-initialize, call ray.shutdown() first."]
