"""The coordinator lookup, the cluster clients' dispatch and checks (a Ray
module stand-in records its calls), the coordinator id refused in
addresses, and the dashboards' addresses."""
import sys
import types

import pytest

from fanrunner_testkit import JOB_ID, executors, messages

COORDINATOR_ERR = ("This code must run on a distributed job 'coordinator' worker, or you must provide job_dir and "
                   "job_id parameters.")
WORKER_ERR = "This code must run on a distributed job worker, or you must provide job_dir and job_id parameters."


@pytest.fixture
def h(fr):
    return fr.FanrunnerHelper


@pytest.fixture
def region_hosts(monkeypatch):
    """region_hosts(*hosts): the region's host names, as the run-time
    context read them from KVR_K8S_HOSTS when it was made."""
    from kelvaracore.basescene import basescene_glbl
    return lambda *hosts: monkeypatch.setattr(basescene_glbl, "k8s_host_list", list(hosts))


class TestCoordinatorInfo:
    @pytest.mark.parametrize("rank, must, outcome", [
        (0, True, "w0"), (2, True, COORDINATOR_ERR), (None, True, COORDINATOR_ERR),
        (2, False, "c0"), (None, False, WORKER_ERR),
    ])
    def test_from_the_workers_own_configuration(self, h, identity, own_conf, rank, must, outcome):
        identity(rank=rank, instance_id="w0" if rank in (0, None) else "w2")
        own_conf({"job_type": "spark", "executors": [{"rank": 0, "instance_id": "c0"}]})
        if outcome.startswith("This code"):
            with pytest.raises(ValueError, match=f"^{outcome}$".replace("(", r"\(").replace(")", r"\)")):
                h._generate_coordinator_info(if_on_a_cluster_must_be_coordinator=must)
        else:
            coordinator, conf = h._generate_coordinator_info(None, "", must)
            assert coordinator == outcome and conf.job_type == "spark"

    def test_auto_distributed_worker_is_its_own_coordinator(self, h, identity, own_conf):
        identity(rank=3, instance_id="w3")
        own_conf({"auto_distributed": True})
        assert h._generate_coordinator_info()[0] == "w3"

    @pytest.mark.parametrize("conf, error, text", [
        (None, SystemError, "must run on a distributed cluster"),
        ({"executors": []}, AssertionError, "^Could not locate executors in distributed configuration$"),
        ({"executors": "x"}, Exception, "validation error"),
    ])
    def test_own_configuration_failures(self, h, identity, own_conf, conf, error, text):
        identity(rank=1, instance_id="w1")
        own_conf(conf)
        with pytest.raises(error, match=text):
            h._generate_coordinator_info(if_on_a_cluster_must_be_coordinator=False)

    def test_from_disk_ignores_the_callers_rank(self, h, identity, home, run_folder):
        identity(rank=5, instance_id="other")
        (home / "jobs").mkdir()
        run = home / "jobs" / "run" / "j2"
        run.mkdir(parents=True)
        (run / "kvr_fanrunner.json").write_text('{"executors": [{"rank": 0, "instance_id": "c7"}]}')
        assert h._generate_coordinator_info("~/jobs", "j2")[0] == "c7"
        (run / "kvr_fanrunner.json").write_text('{"executors": []}')
        with pytest.raises(AssertionError, match=f"^No executors found for job_dir:{home}/jobs job_id: j2$"):
            h._generate_coordinator_info("~/jobs", "j2")


@pytest.fixture
def fake_ray(monkeypatch):
    """A `ray` module that records its calls: `nodes` lists what `alive`
    says (one node per entry)."""
    ray = types.ModuleType("ray")
    ray.calls, ray.alive, ray.initialized = [], [True, True], False

    def init(address, **options):
        ray.calls.append((address, options))
        ray.initialized = True
    ray.init = init
    ray.is_initialized = lambda: ray.initialized
    ray.nodes = lambda: [{"Alive": a} for a in ray.alive] + ([{}] if None in ray.alive else [])
    monkeypatch.setitem(sys.modules, "ray", ray)
    return ray


class TestGetClient:
    def test_ray_connects_once_to_the_client_server_port(self, h, identity, own_conf, fake_ray, log):
        identity(rank=0, instance_id="head-1")
        own_conf({"job_type": "ray", "coordinator_port": 6379, "executors": executors(2)})
        assert h.get_client(config_dict={"namespace": "n"}) is fake_ray
        assert fake_ray.calls == [("ray://kvr-svc-wn-head-1:10001", {"namespace": "n"})]
        assert h.get_client() is fake_ray and len(fake_ray.calls) == 1
        assert messages(log, "INFO")[-3:] == [
            "Connecting to Ray Cluster.",
            "Ray is already initialized, skipping. \nIf you would like to re-initialize, call ray.shutdown() first.",
            "Connected to Ray cluster with 2 worker nodes."]

    def test_ray_alive_count_warns_of_dead_nodes(self, h, fake_ray, log):
        fake_ray.alive = [True, False, True, True]
        assert h.get_ray_worker_info(fake_ray) == 3
        assert messages(log, "WARNING") == [
            "Total number of Ray cluster nodes 4 does not match alive nodes 3. Please verify Ray cluster health."]

    def test_ray_count_failure_still_returns_the_module(self, h, fake_ray, log):
        fake_ray.nodes = lambda: 1 / 0
        assert h._get_ray_client("head-1") is fake_ray
        assert messages(log, "ERROR") == ["Connected to Ray cluster, but could not check active workers count. "
                                          "division by zero"]

    @pytest.mark.parametrize("job_type, text", [
        ("torch", "You do not need to create a client for job type 'torch' since these are not 'interactive "
                  "clusters' by nature."),
        ("python", "Auto client creation for job type 'python' is not supported. Please create the client manually."),
        ("custom", "Auto client creation for job type 'custom' is not supported."),
    ])
    def test_jobs_without_a_cluster(self, h, identity, own_conf, job_type, text):
        own_conf({"job_type": job_type})
        with pytest.raises(ValueError, match="^" + text.replace("(", r"\(").replace(".", r"\.")):
            h.get_client()

    def test_outside_a_worker_reads_nothing(self, h, identity, monkeypatch):
        identity(instance_id=None)
        monkeypatch.setattr(h, "_generate_coordinator_info", lambda *a: pytest.fail("read the job"))
        with pytest.raises(SystemError, match="^This code is intended to run on a Kelvara AI worker.$"):
            h.get_client("/jobs", "j1")

    def test_spark_only_on_the_coordinator(self, h, identity):
        identity(instance_id="w1")
        with pytest.raises(SystemError, match="^Kelvara AI Spark requires to run the actual processing code on the "
                                              "coordinator"):
            h._get_spark_client("w0", 7077)

    def test_auto_distributed_spark_is_the_engine_session(self, h, identity, own_conf, monkeypatch):
        from kelvaracore import motorkit
        calls = []
        monkeypatch.setattr(motorkit.engines, "get_spark_session", lambda **kw: calls.append(kw) or "session")
        own_conf({"job_type": "spark", "auto_distributed": True})
        assert h.get_client(conn_conf="c", config_dict={"k": "v"}) == "session"
        assert calls == [{"conn_conf": "c", "extra_spark_conf": {"k": "v"}}]

    @pytest.mark.parametrize("workers, line", [
        ({"a": "h1", "b": "h2", "c": "h3"}, "INFO:Connected to Dask cluster with 3 workers."),
        ({"a": "h1", "b": "h1", "c": "h2", "d": "h2"},
         "INFO:Connected to Dask cluster with 2 worker hosts and 4 worker processes."),
        (None, "ERROR:Connected to Dask scheduler, but could not check workers count. 'workers'"),
    ])
    def test_dask_client_reports_its_workers(self, h, monkeypatch, log, workers, line):
        distributed = pytest.importorskip("dask.distributed")

        class Client:
            def __init__(self, address, **options):
                self.address, self.options = address, options

            def scheduler_info(self):
                return {} if workers is None else {"workers": {k: {"host": v} for k, v in workers.items()}}
        monkeypatch.setattr(distributed, "Client", Client)
        client = h._get_dask_client("c0", 8786, {"timeout": 5})
        assert (client.address, client.options) == ("tcp://kvr-svc-wn-c0:8786", {"timeout": 5})
        assert f"{log[-1].levelname}:{log[-1].getMessage()}" == line
        assert (log[-1].exc_info is not None) == (workers is None)

    @pytest.mark.parametrize("port", [None, 0])
    def test_dask_needs_a_port(self, h, port):
        pytest.importorskip("distributed")
        with pytest.raises(AssertionError, match="^No coordinator port detected$"):
            h._get_dask_client("w0", port, None)


@pytest.fixture
def fake_pyspark(monkeypatch):
    """pyspark's SparkConf and SparkSession builder, recording the settings
    and the session asked for."""
    made = {}

    class SparkConf:
        def __init__(self):
            self.items = []
            made["conf"] = self

        def set(self, key, value):
            self.items.append((key, value))
            return self

    class Builder:
        def __getattr__(self, step):
            def record(*args, **kwargs):
                made.setdefault("builder", []).append((step, args, kwargs))
                return "session" if step == "getOrCreate" else self
            return record

    pyspark = types.ModuleType("pyspark")
    pyspark.SparkConf = SparkConf
    session = types.ModuleType("pyspark.sql.session")
    session.SparkSession = types.SimpleNamespace(builder=Builder())
    for name, module in (("pyspark", pyspark), ("pyspark.sql", types.ModuleType("pyspark.sql")),
                         ("pyspark.sql.session", session)):
        monkeypatch.setitem(sys.modules, name, module)
    return made


class TestSparkClient:
    def test_settings_in_order_with_the_callers_last(self, h, identity, fake_pyspark):
        identity(instance_id="c0")
        assert h._get_spark_client("c0", 7077, config_dict={"spark.ui.enabled": "true", "n": 2}) == "session"
        assert fake_pyspark["conf"].items == [
            ("spark.app.name", "kelvara-spark-c0"), ("spark.driver.extraClassPath", "/opt/spark/jars/*"),
            ("spark.executor.extraClassPath", "/opt/spark/jars/*"), ("spark.ui.enabled", "false"),
            ("spark.ui.enabled", "true"), ("n", "2")]
        steps = fake_pyspark["builder"]
        assert [s[0] for s in steps] == ["appName", "master", "config", "getOrCreate"]
        assert steps[0][1] == ("kelvara-spark-c0",) and steps[1][1] == ("spark://kvr-svc-wn-c0:7077",)
        assert steps[2][2] == {"conf": fake_pyspark["conf"]}

    def test_app_name_from_the_caller(self, h, identity, fake_pyspark):
        identity(instance_id="c0")
        h._get_spark_client("c0", 7077, config_dict={"spark.app.name": "mine"})
        assert fake_pyspark["builder"][0][1] == ("mine",)
        assert [k for k, _ in fake_pyspark["conf"].items].count("spark.app.name") == 1

    def test_storage_keys_go_to_the_session_never_to_a_log(self, h, identity, fake_pyspark, log):
        from kelvaracore.api_base import ConnConf, S3ConnConf
        identity(instance_id="c0")
        storage = S3ConnConf(aws_access_key_id="AKIDKEY", aws_secret_access_key="S3CRET", aws_session_token="T0KEN")
        h._get_spark_client("c0", 7077, conn_conf=storage)
        settings = dict(fake_pyspark["conf"].items)
        assert (settings["spark.hadoop.fs.s3a.secret.key"], settings["spark.hadoop.fs.s3a.session.token"]) == (
            "S3CRET", "T0KEN")
        text = "\n".join(messages(log))
        assert "Connection info provided, will configure in Spark Session." in text
        assert not any(secret in text for secret in ("AKIDKEY", "S3CRET", "T0KEN"))
        h._get_spark_client("c0", 7077, conn_conf=ConnConf(conn_type="HOMESHELF"))
        assert messages(log, "DEBUG")[-2] == ("Connection info provided but this type of connection is not used for "
                                              "Spark Session.")


class TestCoordinatorIdInAddresses:
    """The coordinator id comes from a shared job file: anything but one DNS
    label would send a client or a dashboard link elsewhere."""

    @pytest.mark.parametrize("bad", ["evil.example/x", "user@evil", "evil:1", "", None, "a b", "\u00e9t\u00e9"])
    def test_refused(self, h, identity, fake_ray, region_hosts, bad):
        region_hosts("region.example")
        identity(instance_id=bad if isinstance(bad, str) and bad else "w0")
        calls = [lambda: h._get_ray_client(bad), lambda: h._get_dask_dashboard_url(bad),
                 lambda: h._get_spark_dashboard_url(bad), lambda: h._get_ray_dashboard_url(bad)]
        for call in calls:
            with pytest.raises(ValueError, match=r"^Invalid coordinator instance id: "):
                call()
        assert fake_ray.calls == []

    def test_id_from_a_job_file_is_refused_before_connecting(self, h, identity, run_folder, job_dir, fake_ray):
        run_folder(conf={"job_type": "ray", "executors": [{"rank": 0, "instance_id": "x@evil.example"}]})
        with pytest.raises(ValueError, match=r"^Invalid coordinator instance id: 'x@evil\.example'$"):
            h.get_client(str(job_dir), JOB_ID)
        assert fake_ray.calls == []


class TestDashboards:
    @pytest.mark.parametrize("job_type, prefix", [("dask", "daskui"), ("ray", "rayui"), ("spark", "sparkui")])
    def test_address_below_the_first_region_host(self, h, identity, own_conf, region_hosts, monkeypatch, job_type,
                                                 prefix):
        region_hosts("first.example", "second.example")
        monkeypatch.setattr("kelvaracore.util.BrowserHelper.smart_open", lambda **kw: pytest.fail("opened"))
        identity(rank=1, instance_id="w1")  # an agent may ask too
        own_conf({"job_type": job_type, "executors": [{"rank": 0, "instance_id": "c0"}]})
        assert h.open_dashboard(get_url_only=True) == f"https://{prefix}-wn-c0.first.example/"

    def test_opened_in_the_browser(self, h, identity, run_folder, job_dir, region_hosts, monkeypatch):
        region_hosts("first.example")
        monkeypatch.setenv("KVR_PRIMARY_PROTOCOL", "http")
        opened = []
        monkeypatch.setattr("kelvaracore.util.BrowserHelper.smart_open", lambda **kw: opened.append(kw))
        run_folder(conf={"job_type": "dask", "executors": [{"rank": 0, "instance_id": "c0"}]})
        assert h.open_dashboard(str(job_dir), JOB_ID) == "http://daskui-wn-c0.first.example/"
        assert opened == [{"url": "http://daskui-wn-c0.first.example/"}]

    def test_no_region_host(self, h, region_hosts):
        region_hosts()
        with pytest.raises(AssertionError, match="^Could not detect host url$"):
            h._get_dask_dashboard_url("c0")

    @pytest.mark.parametrize("job_type, text", [("horovod", "You do not need"), ("python", "Auto client creation")])
    def test_no_dashboard(self, h, identity, own_conf, job_type, text):
        identity(rank=0)
        own_conf({"job_type": job_type, "executors": executors(1)})
        with pytest.raises(ValueError, match=text):
            h.open_dashboard()

    def test_outside_a_worker(self, h, identity):
        identity(instance_id=None)
        with pytest.raises(SystemError, match="^This code must run on a Kelvara AI worker.$"):
            h.open_dashboard("/x", "j1")
