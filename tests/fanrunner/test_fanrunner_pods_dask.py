"""A real Dask cluster of two pods (scheduler and worker processes started
by the adaptors through the job pod driver, on 127.0.0.2 and 127.0.0.3):
the coordinator's wait for its agents, with and without the coordinator as
a worker, and the agent count of a client."""
import pytest

from fanrunner_testkit import free_port, pod_log, wait_for
from standins.job_pod import JobPods
from shared_testkit import WAIT

pytest.importorskip("distributed")


@pytest.fixture(scope="module", params=[False, True], ids=["coordinator-only", "coordinator-works"])
def dask_job(request, tmp_path_factory, hosts_file):
    folder = tmp_path_factory.mktemp("daskjob")
    job_id = f"dask{int(request.param)}"
    conf = {"job_type": "dask", "job_dir": str(folder), "coordinator_port": free_port("127.0.0.2"),
            "coordinator_is_worker": request.param, "processes": 2, "threads": 1, "memory_gb": 0.5,
            "terminate_on_completion": False}
    pods = JobPods(folder, job_id, conf, ["127.0.0.2", "127.0.0.3"], hosts_file)
    pods.start()
    try:
        wait_for(lambda: "workers are connected to the cluster." in pod_log(folder, job_id, 0),
                 what="the coordinator's wait for its agents")
        yield folder, job_id, pods, request.param
    finally:
        pods.close()


@pytest.fixture
def client(dask_job):
    from dask.distributed import Client
    _, _, pods, _ = dask_job
    c = Client(f"tcp://{pods.host(0)}:{pods.conf['coordinator_port']}", timeout=WAIT)
    yield c
    c.close()


def test_coordinator_waits_for_the_workers_it_expects(dask_job):
    folder, job_id, pods, coordinator_works = dask_job
    expected = 2 if coordinator_works else 1
    assert f"All {expected} workers are connected to the cluster.\n" in pod_log(folder, job_id, 0)
    assert all(p.poll() is None for p in pods.procs), pods.output(0) + pods.output(1)


def test_worker_hosts_and_processes(dask_job, client, fr):
    _, _, pods, coordinator_works = dask_job
    expected = (2, 4) if coordinator_works else (1, 2)
    assert wait_for(lambda: fr.FanrunnerHelper.get_dask_worker_info(client) == expected, what="all workers")
    assert client.submit(sum, [1, 2, 3]).result(timeout=WAIT) == 6


def test_agent_count_reuses_its_client(dask_job, fr, identity):
    _, job_id, pods, coordinator_works = dask_job
    from kelvaracore.api_base import FanrunnerConfig
    identity(rank=0, instance_id=pods.ids[0], job_id=job_id)
    a = fr.DaskAdaptor(fanrunner_conf=FanrunnerConfig.model_validate(pods.conf))
    client, count = a._get_active_agent_count(client=None)
    try:
        assert count == (2 if coordinator_works else 1)
        again, _ = a._get_active_agent_count(client=client)
        assert again is client
    finally:
        client.close()


def test_count_before_the_scheduler_is_up_raises(fr, identity, hosts_file):
    from kelvaracore.api_base import FanrunnerConfig
    hosts_file("kvr-svc-wn-daskdown", "127.0.0.2")
    identity(rank=0, instance_id="daskdown")
    a = fr.DaskAdaptor(fanrunner_conf=FanrunnerConfig(coordinator_port=free_port("127.0.0.2"), executors=[
        {"rank": 0, "instance_id": "daskdown"}]))
    with pytest.raises((OSError, TimeoutError)):
        a._get_active_agent_count(client=None)


def test_wait_for_running_sees_both_pods(dask_job, log, identity):
    folder, job_id, pods, _ = dask_job
    identity(instance_id="notebook")  # another worker that names the job
    from kelvaracore import distributed
    distributed.wait_for_running(str(folder), job_id, 60, 1)
    assert f"All 2 executors of job id: {job_id} are running." in [r.getMessage() for r in log]


def test_coordinator_pod_gets_a_client(dask_job, identity, own_conf, log):
    _, job_id, pods, coordinator_works = dask_job
    if not coordinator_works:
        pytest.skip("one cluster is enough")
    identity(rank=0, instance_id=pods.ids[0], job_id=job_id)
    own_conf(pods.conf)
    from kelvaracore import distributed
    client = distributed.get_client(config_dict={"timeout": 20})
    try:
        assert client.submit(sum, [1, 2, 3]).result(timeout=WAIT) == 6
        assert "Connected to Dask cluster with 2 worker hosts and 4 worker processes." in [
            r.getMessage() for r in log]
    finally:
        client.close()
