"""The process's Spark session: real local sessions (the non-distributed
path), the executor settings of a distributed worker checked on the builder's
configuration (there is no cluster here), upkeep and deletion.

Every test here may use the Spark UI port 4040, so they all live in this one
module and run one after the other; the fixtures stop whatever Spark session
an earlier test of the process left behind and wait for the port to be free."""
import base64
import json
import os
import socket
import sys
import threading
import time
import types

import pytest

from shared_testkit import WAIT, messages
from standins.loopback import hold_fixed_ports, listened_anywhere

pyspark = pytest.importorskip("pyspark")
from pyspark import SparkConf  # noqa: E402
from pyspark.sql import SparkSession  # noqa: E402

from kelvaracore import motorkit  # noqa: E402
from kelvaracore.api_base import ConnConf, S3ConnConf  # noqa: E402
from kelvaracore.motorkit import SparkError, SparkHelper, engines  # noqa: E402

UI_PORT = 4040

# Spark UIs take 4040 first: a test run beside this one waits for it.
pytestmark = pytest.mark.usefixtures("spark_ui_port")


def stop_all_spark():
    session = SparkHelper._singleton_session
    SparkHelper._singleton_session = None
    if session is not None and hasattr(session, "sparkContext"):
        session.stop()
    from pyspark import SparkContext
    if SparkContext._active_spark_context is not None:
        SparkContext._active_spark_context.stop()
    deadline = time.monotonic() + WAIT
    while listened_anywhere(UI_PORT):
        if time.monotonic() > deadline:
            pytest.fail(f"port {UI_PORT} stays busy: another process serves a Spark UI")
        time.sleep(0.2)


@pytest.fixture(autouse=True)
def clean_spark(spark_python, monkeypatch):
    stop_all_spark()
    monkeypatch.setattr(SparkHelper, "_executing_in_user_session", True)
    yield
    stop_all_spark()


@pytest.fixture
def scene(monkeypatch):
    """The run-time context of a worker pod on the cluster."""
    ctx = types.SimpleNamespace(is_k8s=True, is_worker=True, k8s_worker_node_instance_id="wn42",
                                k8s_namespace="team-ns", distributed_conf_dict=None)
    monkeypatch.setattr(motorkit, "basescene_glbl", ctx)
    return ctx


@pytest.fixture
def spark_log(log_records):
    return log_records(SparkHelper.logger.name)


class FakeBuilder:
    """Stands in for the session builder where no cluster exists: records the
    chain and hands back a fake session."""

    def __init__(self):
        self.calls = []
        self.conf = None

    def appName(self, name):
        self.calls.append(("appName", name))
        return self

    def master(self, url):
        self.calls.append(("master", url))
        return self

    def config(self, conf=None):
        self.conf = conf
        self.calls.append(("config",))
        return self

    def getOrCreate(self):
        self.calls.append(("getOrCreate",))
        return types.SimpleNamespace(stop=lambda: None)


@pytest.fixture
def builder(monkeypatch, scene):
    b = FakeBuilder()
    monkeypatch.setattr(SparkSession, "builder", b)
    options = []
    monkeypatch.setattr("pyspark.pandas.config.set_option", lambda k, v: options.append((k, v)))
    b.options = options
    return b


def beyond_defaults(settings):
    """`settings` without what equals the launch defaults a running JVM puts
    into every new configuration (once any session of the process has
    started one)."""
    defaults = dict(SparkConf().getAll())
    return {k: v for k, v in settings.items() if k not in defaults or defaults[k] != v}


def built_settings(b):
    """The settings the session was built with, beyond the launch defaults."""
    return beyond_defaults(dict(b.conf.getAll()))


# --------------------------------------------------------------------------
# Executor sizing and object storage settings (no session needed)

@pytest.mark.parametrize("target, heap", [
    (8192, 7448), (8194, 7449), (16384, 14895), (3840, 3455), (1024, 640),
    # small pods get Spark's minimum heap, never 0 and never above the target
    (384, 384), (700, 384), (768, 384), (769, 385),
])
def test_memory_request(target, heap):
    assert SparkHelper._calculate_spark_memory_request(target) == heap


def test_memory_request_below_minimum_is_refused():
    with pytest.raises(ValueError, match="below Spark's minimum of 384 MB"):
        SparkHelper._calculate_spark_memory_request(300)


@pytest.mark.parametrize("initial, prefix", [(True, "spark.hadoop."), (0, "")])
def test_hadoop_settings(initial, prefix):
    full = S3ConnConf(aws_access_key_id="AK", aws_secret_access_key="SK", aws_session_token="TOK",
                      endpoint_url="http://127.0.0.1:9000")
    got = SparkHelper.get_hadoop_conf_dict(full, initial)
    assert list(got.items()) == [
        (prefix + "fs.s3a.path.style.access", "true"), (prefix + "fs.s3a.access.key", "AK"),
        (prefix + "fs.s3a.secret.key", "SK"), (prefix + "fs.s3a.endpoint", "http://127.0.0.1:9000"),
        (prefix + "fs.s3a.session.token", "TOK")]
    bare = SparkHelper.get_hadoop_conf_dict(conn_conf=S3ConnConf(), for_initial_spark_session=initial)
    assert bare == {prefix + "fs.s3a.path.style.access": "true", prefix + "fs.s3a.access.key": None,
                    prefix + "fs.s3a.secret.key": None}
    assert SparkHelper.get_hadoop_conf_dict(ConnConf(conn_type="HOMESHELF"), initial) is None
    assert SparkHelper.get_hadoop_conf_dict(None, initial) is None


class RefusingCheck(type):
    def __instancecheck__(cls, obj):
        raise LookupError("instance check failed")


class PickyConf(dict):
    def __contains__(self, key):
        raise LookupError("lookup failed")


def test_failing_lookups_propagate(monkeypatch, builder, scene):
    """An error raised while testing a value is the caller's error, not a
    silent "no"."""
    with monkeypatch.context() as m:
        m.setattr(motorkit, "S3ConnConf", RefusingCheck("S3ConnConf", (), {}))
        with pytest.raises(LookupError, match="instance check failed"):
            SparkHelper.get_hadoop_conf_dict(S3ConnConf(), True)

    scene.distributed_conf_dict = PickyConf(DIST)
    with pytest.raises(LookupError, match="lookup failed"):
        SparkHelper.get_or_create_session()
    assert builder.calls == [] and SparkHelper._singleton_session is None


def test_generate_secret():
    a, b = SparkHelper.generate_secret(), SparkHelper.generate_secret()
    assert len(a) == 64 and a != b and int(a, 16) >= 0
    assert len(SparkHelper.generate_secret(length=16)) == 32


def test_probe_sees_a_listener_on_the_ui_port():
    assert SparkHelper.is_spark_active_on_worker() is False
    with socket.socket() as srv:
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", UI_PORT))
        srv.listen()
        assert SparkHelper.is_spark_active_on_worker() is True


def test_the_ui_port_lock_waits_for_a_server_left_on_another_address(tmp_path):
    """The run that held the UI port's lock before may still be ending a
    server of the port on 127.0.0.2 (its Spark master pod): the lock is had
    once that server is gone, since a session's UI, binding every address,
    would otherwise find the port taken and serve on the next one."""
    srv = socket.socket()
    srv.bind(("127.0.0.2", 0))
    srv.listen()
    port = srv.getsockname()[1]
    closed = threading.Event()

    def end_it():
        srv.close()
        closed.set()

    ender = threading.Timer(0.5, end_it)
    ender.start()
    try:
        lock = hold_fixed_ports(f"test-{tmp_path.name}-{port}", timeout=WAIT, ports=(port,))
        lock.close()
        os.unlink(lock.name)
        assert closed.is_set() and not listened_anywhere(port)
    finally:
        ender.cancel()
        srv.close()


# --------------------------------------------------------------------------
# Creation checks and the builder's configuration

def test_refuses_second_driver_on_worker(builder, spark_log):
    with socket.socket() as srv:
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", UI_PORT))
        srv.listen()
        with pytest.raises(SparkError, match=r"^There is already a Spark session active on this Worker \(wn42\), "
                                             r"running on another process\. Please shut down"):
            SparkHelper.get_or_create_session()
    assert builder.calls == [] and SparkHelper._singleton_session is None


@pytest.mark.parametrize("attr, value, error, text", [
    ("is_k8s", False, SparkError, "Spark currently only runs on Kelvara AI Kubernetes Workers"),
    ("k8s_worker_node_instance_id", None, AssertionError, "No Kubernetes instance id found"),
])
def test_refuses_outside_a_cluster_worker(builder, scene, attr, value, error, text):
    setattr(scene, attr, value)
    with pytest.raises(error, match=f"^{text}$"):
        SparkHelper.get_or_create_session(executing_in_user_session=False)
    assert builder.calls == [] and SparkHelper._singleton_session is None
    assert SparkHelper._executing_in_user_session is False


def test_local_settings_and_precedence(builder, spark_log):
    session = SparkHelper.get_or_create_session(
        ConnConf(conn_type="HOMESHELF"), {"spark.executor.memory": "9g", "n": None},
        {"spark.ui.port": "1", "spark.sql.shuffle.partitions": 3})
    assert session is SparkHelper._singleton_session
    assert builder.calls == [("appName", "kelvara-spark-wn42"), ("config",), ("getOrCreate",)]  # no master
    assert built_settings(builder) == beyond_defaults({
        "spark.app.name": "kelvara-spark-wn42", "spark.driver.extraClassPath": "/opt/spark/jars/*",
        "spark.sql.shuffle.partitions": "3", "spark.ui.port": "4040",
        "spark.executor.memory": "9g", "n": "None"})
    assert builder.options == [("compute.ops_on_diff_frames", True)]
    assert "Connection info provided but this type of connection is not used for Spark Session." in messages(spark_log)

    # Held: any later call returns it untouched and only logs two records.
    spark_log.clear()
    assert SparkHelper.get_or_create_session(S3ConnConf(), {"x": 1}, None, False) is session
    assert messages(spark_log) == ["Creating or getting Spark session",
                                   "Returning singleton Spark session that was created before"]
    assert SparkHelper._executing_in_user_session is True


DIST = {"initial_count": 2, "memory_mb": 8192, "cpu_units": 1000}
EXECUTOR_BASE = {
    "spark.app.name": "kelvara-spark-wn42",
    "spark.driver.extraClassPath": "/opt/spark/jars/*",
    "spark.kubernetes.container.image": "registry.kelvara.ai/kelvara/kelvara-spark:25.5.0",
    "spark.executor.extraClassPath": "/opt/spark/jars/*",
    "spark.ui.port": "4040",
    "spark.submit.deployMode": "client",
    "spark.kubernetes.namespace": "team-ns",
    "spark.kubernetes.driver.pod.name": "kvr-pod-wn-wn42",
    "spark.driver.host": "kvr-svc-wn-wn42.team-ns.svc.cluster.local",
    "spark.kubernetes.executor.request.cores": "1000m",
    "spark.kubernetes.memoryOverheadFactor": "0.1",
    "spark.executor.memory": "7448m",
    "spark.executor.instances": "2",
}


@pytest.mark.parametrize("extra, changes, autoscale", [
    ({}, {"spark.dynamicAllocation.enabled": "false"}, "not configured"),
    ({"max_count": "5", "initial_count": "2"}, {
        "spark.dynamicAllocation.enabled": "true", "spark.dynamicAllocation.initialExecutors": "2",
        "spark.dynamicAllocation.minExecutors": "2", "spark.dynamicAllocation.maxExecutors": "5"}, "5"),
    ({"max_count": 0, "image": "reg.local/spark:1", "node_selector": " pool : big-mem "}, {
        "spark.kubernetes.container.image": "reg.local/spark:1",
        "spark.dynamicAllocation.enabled": "true", "spark.dynamicAllocation.initialExecutors": "2",
        "spark.dynamicAllocation.minExecutors": "2", "spark.dynamicAllocation.maxExecutors": "0",
        "spark.kubernetes.node.selector.pool": "big-mem"}, "not configured"),
])
def test_distributed_executor_settings(builder, scene, spark_log, extra, changes, autoscale):
    scene.distributed_conf_dict = {**DIST, **extra}
    SparkHelper.get_or_create_session(user_conf_dict={"spark.executor.instances": "9"},
                                      extra_conf_dict={"spark.kubernetes.namespace": "mine"})
    assert builder.calls[:2] == [("appName", "kelvara-spark-wn42"), ("master", "k8s://https://kubernetes.default.svc")]
    assert built_settings(builder) == beyond_defaults(
        {**EXECUTOR_BASE, **changes, "spark.kubernetes.namespace": "mine"})
    image = changes.get("spark.kubernetes.container.image", EXECUTOR_BASE["spark.kubernetes.container.image"])
    assert (f"Enabling distributed Spark using executor settings:\nimage: {image} \nmemory mb: 8192 "
            f"\ncpu units: 1000 \ncount: 2 \nautoscale max: {autoscale} ") in messages(spark_log)


@pytest.mark.parametrize("change, error", [
    ({"node_selector": "a:b:c"}, ValueError), ({"node_selector": "no-colon"}, ValueError),
    ({"initial_count": None}, AssertionError), ({"memory_mb": None}, AssertionError),
    ({"cpu_units": None}, AssertionError), ({"memory_mb": "lots"}, ValueError),
])
def test_bad_distributed_configuration(builder, scene, change, error):
    dist = {**DIST, **change}
    scene.distributed_conf_dict = {k: v for k, v in dist.items() if v is not None}
    with pytest.raises(error) as info:
        SparkHelper.get_or_create_session()
    if "node_selector" in change:
        assert str(info.value) == (f"Kubernetes node selector '{change['node_selector']}' is not correct. "
                                   "It must be in 'label: value' format")
    assert builder.calls == [] and SparkHelper._singleton_session is None


def test_settings_log_masks_secrets(builder, spark_log):
    conn = S3ConnConf(aws_access_key_id="AKID", aws_secret_access_key="s3cr3t", aws_session_token="t0ken")
    SparkHelper.get_or_create_session(conn, executing_in_user_session=False)
    settings = built_settings(builder)
    assert settings["spark.hadoop.fs.s3a.secret.key"] == "s3cr3t"  # the session gets the real values
    (record,) = [m for m in messages(spark_log) if m.startswith("Creating new Spark context with config:\n")]
    assert "spark.hadoop.fs.s3a.access.key: AKID\n" in record
    assert "spark.hadoop.fs.s3a.secret.key: ***\n" in record
    assert "spark.hadoop.fs.s3a.session.token: ***\n" in record
    assert "s3cr3t" not in record and "t0ken" not in record
    assert "s3cr3t" not in repr(conn) and "t0ken" not in repr(conn)
    assert "Connection info provided, will configure in Spark Session." in messages(spark_log)


# --------------------------------------------------------------------------
# Upkeep with stand-in sessions

class HadoopConf(dict):
    def set(self, k, v):
        self[k] = v


def held_session(monkeypatch, stop=lambda: None):
    hconf, labels = HadoopConf(), []
    ctx = types.SimpleNamespace(_jsc=types.SimpleNamespace(hadoopConfiguration=lambda: hconf),
                                setJobDescription=labels.append)
    session = types.SimpleNamespace(sparkContext=ctx, stop=stop, hconf=hconf, labels=labels)
    monkeypatch.setattr(SparkHelper, "_singleton_session", session)
    return session


def test_update_hadoop_conf_logs_masked_settings(monkeypatch, spark_log):
    session = held_session(monkeypatch)
    assert SparkHelper.update_hadoop_conf({"fs.s3a.secret.key": "s3cr3t", "fs.s3a.endpoint": None}) is session
    assert session.hconf == {"fs.s3a.secret.key": "s3cr3t", "fs.s3a.endpoint": "None"}
    assert not any(m.startswith("Updating") for m in messages(spark_log))

    monkeypatch.setattr(SparkHelper, "_executing_in_user_session", False)
    SparkHelper.update_hadoop_conf({"fs.s3a.access.key": "AK", "fs.s3a.session.token": "t0ken"})
    assert messages(spark_log)[-1] == ("Updating Spark hadoop context with config:\n"
                                       "fs.s3a.access.key: AK\nfs.s3a.session.token: ***\n")
    SparkHelper.update_hadoop_conf({})
    assert messages(spark_log)[-1] == "Updating Spark hadoop context with config:\n"


def test_delete_when_stop_fails(monkeypatch, spark_log):
    def stop():
        raise RuntimeError("gone")

    held_session(monkeypatch, stop)
    assert SparkHelper.delete_session() is None
    warning, deleted = spark_log[-2:]
    assert (warning.levelname, warning.getMessage()) == ("WARNING", "Issue stopping Spark session.")
    assert isinstance(warning.exc_info[1], RuntimeError)
    assert deleted.getMessage() == "Deleted Spark session"
    assert SparkHelper._singleton_session is None


def test_job_description_needs_a_session(monkeypatch):
    with pytest.raises(AssertionError, match="^No Spark session found$"):
        SparkHelper.update_dist_engine_job_description("x")
    session = held_session(monkeypatch)
    assert SparkHelper.update_dist_engine_job_description(desc="load step") is None
    assert session.labels == ["load step"]


# --------------------------------------------------------------------------
# Real local sessions

def test_real_session_lifecycle(scene, spark_log):
    conn = S3ConnConf(aws_access_key_id="AK", aws_secret_access_key="SK")
    session = SparkHelper.get_or_create_session(conn, {"spark.sql.shuffle.partitions": "3"})
    try:
        assert session.sparkContext.appName == "kelvara-spark-wn42"
        assert session.conf.get("spark.hadoop.fs.s3a.access.key") == "AK"
        assert session.conf.get("spark.sql.shuffle.partitions") == "3"
        assert session.range(5).count() == 5
        assert SparkHelper.get_or_create_session() is session
        # Its UI took 4040 (the module holds that port: nothing else of the
        # machine listens on it), which the worker's check reads.
        assert session.sparkContext.uiWebUrl.rsplit(":", 1)[1] == str(UI_PORT)
        assert SparkHelper.is_spark_active_on_worker() is True

        assert SparkHelper.update_hadoop_conf({"fs.s3a.endpoint": "http://127.0.0.1:9"}) is session
        assert session.sparkContext._jsc.hadoopConfiguration().get("fs.s3a.endpoint") == "http://127.0.0.1:9"
        SparkHelper.update_dist_engine_job_description("labelled job")
        assert session.sparkContext.getLocalProperty("spark.job.description") == "labelled job"
    finally:
        SparkHelper.delete_session()
    assert session.sparkContext._jsc is None  # stopped
    assert SparkHelper._singleton_session is None
    SparkHelper.delete_session()
    assert messages(spark_log)[-2:] == [
        "Deleted Spark session",
        "There is no existing Spark session created by Kelvara AI. If you manually created a Spark session, "
        "you can call stop() method of the session object."]


def test_foreign_session_is_replaced(scene, spark_log):
    foreign = SparkSession.builder.appName("someone-else").config("spark.ui.port", str(UI_PORT)).getOrCreate()
    assert SparkHelper.is_spark_active_on_worker() is True
    session = SparkHelper.get_or_create_session()
    assert session.sparkContext.appName == "kelvara-spark-wn42"
    assert foreign.sparkContext._jsc is None
    assert "There is an active Spark session, will stop existing session and re-create" in messages(spark_log)


def test_concurrent_callers_share_one_session(scene, monkeypatch):
    # A second creation running beside the first probes the UI port only once
    # the first session is up: it would find that session's UI and refuse.
    real_probe = SparkHelper.is_spark_active_on_worker
    probes = []

    def probe():
        probes.append(threading.current_thread().name)
        if len(probes) > 1:
            deadline = time.monotonic() + WAIT
            while SparkHelper._singleton_session is None and time.monotonic() < deadline:
                time.sleep(0.05)
        return real_probe()

    monkeypatch.setattr(SparkHelper, "is_spark_active_on_worker", staticmethod(probe))
    results, errors = [], []
    start = threading.Barrier(2)

    def worker():
        start.wait()
        try:
            results.append(SparkHelper.get_or_create_session())
        except Exception as e:
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT)
    assert errors == [] and len(probes) == 1
    assert results[0] is results[1] is SparkHelper._singleton_session
    assert results[0].range(3).count() == 3  # alive: neither caller stopped the other's


def test_first_callers_share_one_session(run_py):
    """The very first two callers of a process (nothing made yet, not even
    the lock that serialises creation) still get one session. The session
    classes are stand-ins in a fresh interpreter; a lock that is slow to make
    lets the other thread run meanwhile."""
    r = run_py("""
        import sys, threading, time, types

        made = []

        class Builder:
            def appName(self, name):
                return self

            def config(self, conf=None):
                return self

            def getOrCreate(self):
                time.sleep(0.2)
                made.append(types.SimpleNamespace(stop=lambda: None))
                return made[-1]

        class Conf(dict):
            def set(self, k, v):
                self[k] = v

            def getAll(self):
                return list(self.items())

        sql = types.ModuleType("pyspark.sql")
        sql.SparkSession = types.SimpleNamespace(builder=Builder(), getActiveSession=lambda: None)
        spark = types.ModuleType("pyspark")
        spark.SparkConf = Conf
        config = types.ModuleType("pyspark.pandas.config")
        config.set_option = lambda k, v: None
        sys.modules.update({"pyspark": spark, "pyspark.sql": sql, "pyspark.pandas": types.ModuleType("p"),
                            "pyspark.pandas.config": config})

        real_rlock = threading.RLock

        def slow_rlock():
            time.sleep(0.2)
            return real_rlock()

        threading.RLock = slow_rlock
        from kelvaracore import motorkit
        from kelvaracore.motorkit import SparkHelper

        SparkHelper.is_spark_active_on_worker = staticmethod(lambda: False)
        motorkit.basescene_glbl = types.SimpleNamespace(is_k8s=True, k8s_worker_node_instance_id="wn1",
                                                        k8s_namespace="ns", distributed_conf_dict=None)
        got = []
        threads = [threading.Thread(target=lambda: got.append(SparkHelper.get_or_create_session()))
                   for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(len(made), got[0] is got[1] is made[0])
    """)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.splitlines()[-1] == "1 True"


def test_engines_facade_end_to_end(run_py):
    """On a worker pod, with the real run-time context."""
    stop_all_spark()
    r = run_py("""
        from kelvaracore.motorkit import engines, SparkHelper
        s = engines.get_spark_session(extra_spark_conf={"spark.sql.shuffle.partitions": "2"})
        print(s.sparkContext.appName, s is engines.get_spark_session(), s.range(4).count())
        engines.delete_spark_session()
        print(s.sparkContext._jsc is None, SparkHelper._singleton_session)
    """, env={"KUBERNETES_SERVICE_HOST": "127.0.0.1", "K8S_WORKER_NODE_INSTANCE_ID": "wn9"},
        clear_env=("KVR_DISTRIBUTED_CONF",), timeout=WAIT)
    assert r.returncode == 0, r.stderr[-3000:]
    lines = [line for line in r.stdout.splitlines() if not line.startswith("{")]
    assert lines[-2:] == ["kelvara-spark-wn9 True 4", "True None"]
