"""A real Spark standalone cluster of two pods (master on 127.0.0.2 with its
web UI on 4040, worker on 127.0.0.3, each with SPARK_LOCAL_IP of its
address), started by the adaptors through the job pod driver: the
coordinator's wait ends once the worker shows in the master's web UI, the
worker accepts its memory option, and a Spark session counts its executor.

The master's web UI takes the fixed port 4040 (the adaptor passes it only
for that port), so the tests here run one after the other."""
import time

import pytest

from fanrunner_testkit import free_port, pod_log, wait_for
from standins.job_pod import JobPods
from standins.loopback import bindable
from shared_testkit import WAIT

pytest.importorskip("pyspark")

# Spark UIs take 4040 first: a test run beside this one waits for it.
pytestmark = pytest.mark.usefixtures("spark_ui_port")


@pytest.fixture(scope="module")
def spark_job(tmp_path_factory, hosts_file):
    end = time.monotonic() + 30
    while not bindable("127.0.0.2", 4040):
        if time.monotonic() > end:
            pytest.skip("port 4040 stays busy on 127.0.0.2")
        time.sleep(0.5)
    folder = tmp_path_factory.mktemp("sparkjob")
    conf = {"job_type": "spark", "job_dir": str(folder), "coordinator_port": free_port("127.0.0.2"),
            "additional_ports": [4040, free_port("127.0.0.2"), free_port("127.0.0.2")],
            "coordinator_is_worker": False, "processes": 1, "memory_gb": 1.5, "terminate_on_completion": False}
    # The worker keeps its applications' folders in the job folder, not in the installed package.
    pods = JobPods(folder, "spark1", conf, ["127.0.0.2", "127.0.0.3"], hosts_file,
                   env={"SPARK_WORKER_DIR": str(folder / "spark-work")},
                   env_by_rank={0: {"SPARK_LOCAL_IP": "127.0.0.2"}, 1: {"SPARK_LOCAL_IP": "127.0.0.3"}})
    pods.start()
    try:
        wait_for(lambda: "All 1 workers are connected to the cluster." in pod_log(folder, "spark1", 0),
                 what="the coordinator's wait for its worker")
        yield folder, pods
    finally:
        pods.close()


def test_wait_ends_once_the_worker_shows_in_the_masters_ui(spark_job):
    import requests
    folder, pods = spark_job
    workers = requests.get(f"http://{pods.host(0)}:4040/json", timeout=5).json()["workers"]
    assert len(workers) == 1 and (workers[0]["memory"], workers[0]["cores"]) == (1536, 1)
    assert "Starting cluster agent." in pod_log(folder, "spark1", 1)
    assert all(p.poll() is None for p in pods.procs)


def test_a_session_counts_its_executor(spark_job, run_py):
    _, pods = spark_job
    env = dict(pods.pod_env(0), SPARK_LOCAL_IP="127.0.0.1")
    r = run_py("""
        import time
        from shared_testkit import WAIT
        from kelvaracore.api_base import FanrunnerConfig
        from kelvaracore.basescene import basescene_glbl
        from kelvaracore.fanrunner import SparkAdaptor
        conf = FanrunnerConfig.model_validate(basescene_glbl.distributed_conf_dict)
        a = SparkAdaptor(fanrunner_conf=conf)
        client, count = a._get_active_worker_count_with_spark_session(client=None)
        end = time.monotonic() + WAIT
        while count < 1 and time.monotonic() < end:
            time.sleep(0.5)
            again, count = a._get_active_worker_count_with_spark_session(client=client)
            assert again is client
        print(type(client).__name__, client.sparkContext.master, count)
        print(client.range(10).count())
        client.stop()
    """, env=env, timeout=WAIT)
    assert r.returncode == 0, r.stderr[-3000:]
    master = f"spark://{pods.host(0)}:{pods.conf['coordinator_port']}"
    assert r.stdout.split()[-4:] == ["SparkSession", master, "1", "10"]


def test_coordinator_pod_gets_a_spark_session(spark_job, run_py):
    _, pods = spark_job
    env = dict(pods.pod_env(0), SPARK_LOCAL_IP="127.0.0.1")
    r = run_py("""
        import kelvaracore as kvr
        spark = kvr.distributed.get_client(config_dict={"spark.executor.memory": "512m"})
        conf = spark.sparkContext.getConf()
        print(spark.sparkContext.appName, spark.sparkContext.master, conf.get("spark.ui.enabled"),
              conf.get("spark.executor.memory"), spark.range(5).count())
        spark.stop()
    """, env=env, timeout=WAIT)
    assert r.returncode == 0, r.stderr[-3000:]
    master = f"spark://{pods.host(0)}:{pods.conf['coordinator_port']}"
    assert r.stdout.split()[-5:] == [f"kelvara-spark-{pods.ids[0]}", master, "false", "512m", "5"]
