"""The Spark adaptor: master URL, job environment, the master and worker
command lines (memory in units the worker accepts), the worker count read
from the master's web UI (a loopback stand-in) and the count of a Spark
session's executors."""
import json
from http.server import BaseHTTPRequestHandler

import pytest

from fanrunner_testkit import messages
from standins.loopback import LoopbackServer


@pytest.fixture
def spark_adaptor(adaptor):
    def make(rank=0, **fields):
        fields.setdefault("coordinator_port", 7077)
        return adaptor("SparkAdaptor", rank=rank, **fields)
    return make


def test_master_url_and_environment(spark_adaptor):
    a = spark_adaptor(rank=1)
    assert a._spark_master_url == "spark://kvr-svc-wn-w0:7077"
    env = a.get_os_env_variables()
    assert list(env) == ["RANK", "WORLD_SIZE", "MASTER_ADDR", "MASTER_PORT", "SPARK_MASTER"]
    assert env["SPARK_MASTER"] == "spark://kvr-svc-wn-w0:7077"


@pytest.mark.parametrize("ports, tail", [
    ([4040, 7078, 7079], " --port 7077  --webui-port 4040 "), ([7078], " --port 7077 "), (None, " --port 7077 "),
    ([], " --port 7077 "),
])
def test_master_command(spark_adaptor, ports, tail):
    assert spark_adaptor(additional_ports=ports)._run_cluster_coordinator_command == (
        "spark-class org.apache.spark.deploy.master.Master --host kvr-svc-wn-w0" + tail)


@pytest.mark.parametrize("fields, tail", [
    ({"memory_gb": 8, "processes": 4}, " --webui-port 0 --memory 8g --cores 4 "),
    ({"memory_gb": 8.0}, " --webui-port 0 --memory 8g "),
    ({"memory_gb": 4.5}, " --webui-port 0 --memory 4608m "),
    ({"processes": 0}, " --webui-port 0 --cores 0 "),
    ({}, " --webui-port 0 "),
])
def test_worker_command(spark_adaptor, fields, tail):
    assert spark_adaptor(rank=1, **fields)._run_cluster_agent_command == (
        "spark-class org.apache.spark.deploy.worker.Worker spark://kvr-svc-wn-w0:7077" + tail)


def test_unset_coordinator_is_written_as_none(adaptor):
    a = adaptor("SparkAdaptor", n=None)
    assert a._run_cluster_coordinator_command == (
        "spark-class org.apache.spark.deploy.master.Master --host None --port None ")
    assert a._run_cluster_agent_command == (
        "spark-class org.apache.spark.deploy.worker.Worker spark://None:None --webui-port 0 ")


class MasterUI(BaseHTTPRequestHandler):
    status = 200
    body = {"workers": [{}, {}, {}]}

    def do_GET(self):
        data = json.dumps(self.body).encode() if self.path.rstrip("/") == "/json" else b"not found"
        self.send_response(self.status if self.path.rstrip("/") == "/json" else 404)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


@pytest.fixture
def master_ui(hosts_file, spark_adaptor):
    """spark_ui(status, body) -> adaptor whose master web UI answers so."""
    servers = []

    def make(status=200, body=None, first_port=None):
        handler = type("UI", (MasterUI,), {"status": status, "body": MasterUI.body if body is None else body})
        server = LoopbackServer(handler).start()
        servers.append(server)
        hosts_file("kvr-svc-wn-sparkui", "127.0.0.1")
        port = int(server.url.rsplit(":", 1)[1])
        return spark_adaptor(n=None, executors=[{"rank": 0, "instance_id": "sparkui"}],
                             additional_ports=[first_port or port, 4040])
    yield make
    for s in servers:
        s.stop()


class TestWebUICount:
    def test_workers_are_counted_and_the_client_passed_back(self, master_ui):
        client = object()
        assert master_ui()._get_active_agent_count(client=client) == (client, 3)
        assert master_ui(body={"alive": 1})._get_active_agent_count(client=None) == (None, 0)

    def test_other_status_is_a_debug_line(self, master_ui, log):
        assert master_ui(status=503)._get_active_agent_count(client=None) == (None, 0)
        assert messages(log, "DEBUG") == ["Could not get active Spark worker count. response status code: 503"]

    @pytest.mark.parametrize("ports", [[], None])
    def test_no_web_ui_port_is_a_warning_on_every_poll(self, spark_adaptor, log, ports):
        a = spark_adaptor(additional_ports=ports)
        for _ in range(2):
            assert a._get_active_agent_count(client=None) == (None, 0)
        warnings = messages(log, "WARNING")
        assert len(warnings) == 2 and all(w.startswith("Could not get active Spark worker count. ") for w in warnings)

    def test_refused_connection_and_broken_body(self, master_ui, log):
        from fanrunner_testkit import free_port
        assert master_ui(first_port=free_port())._get_active_agent_count(client=None) == (None, 0)

        class NotJson(MasterUI):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", "3")
                self.end_headers()
                self.wfile.write(b"<p>")

        server = LoopbackServer(NotJson).start()
        try:
            a = master_ui()
            a.fanrunner_conf.additional_ports = [int(server.url.rsplit(":", 1)[1])]
            assert a._get_active_agent_count(client=None) == (None, 0)
        finally:
            server.stop()
        assert len(messages(log, "WARNING")) == 2


class FakeSession:
    """What the session count reads of a Spark session: the executors that
    its context's status tracker knows."""

    def __init__(self, executors):
        tracker = type("Tracker", (), {"getExecutorInfos": lambda self: [object()] * executors})()
        sc = type("SC", (), {"statusTracker": lambda self: tracker})()
        jsc = type("JSC", (), {"sc": lambda self: sc})()
        self.sparkContext = type("Ctx", (), {"_jsc": jsc})()


@pytest.mark.parametrize("coordinator_is_worker, count", [(False, 4), (True, 5), (None, 5)])
def test_session_count_leaves_out_the_driver_when_the_coordinator_is_no_worker(
        spark_adaptor, coordinator_is_worker, count):
    session = FakeSession(5)
    a = spark_adaptor(coordinator_is_worker=coordinator_is_worker, n=3)
    assert a._get_active_worker_count_with_spark_session(client=session) == (session, count)
