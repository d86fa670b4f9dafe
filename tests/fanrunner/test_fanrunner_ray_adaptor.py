"""The Ray adaptor: the head and worker node command lines (with the CPU
count and the verbose rule read at each build), the job environment, the
alive-node count through the job's client, and the coordinator that runs the
head command only."""
import pytest

from fanrunner_testkit import messages

HEAD = ("ray start  --head  --port=6379  --ray-client-server-port=10001  --dashboard-host=0.0.0.0  "
        "--dashboard-port=8265  --disable-usage-stats  --log-style=record ")
WORKER = "ray start  --address kvr-svc-wn-w0:6379  --disable-usage-stats  --log-style=record "
VERBOSE = "Current global log level is DEBUG, using Ray verbose logging"


@pytest.fixture
def ray_adaptor(adaptor, monkeypatch):
    """ray_adaptor(level="INFO", **fields): a Ray coordinator with port 6379."""
    def make(level="INFO", **fields):
        monkeypatch.setenv("KVR_LOG_LEVEL", level)
        fields.setdefault("coordinator_port", 6379)
        return adaptor("RayAdaptor", **fields)
    return make


@pytest.mark.parametrize("level, processes, tail", [
    ("INFO", None, ""), ("INFO", 4, " --num-cpus=4 "), ("debug", None, " --verbose "),
    ("Debug", 4, " --num-cpus=4  --verbose ")])
def test_commands(ray_adaptor, log, level, processes, tail):
    a = ray_adaptor(level, processes=processes)
    assert a._run_cluster_coordinator_command == HEAD + tail
    assert a._run_cluster_agent_command == WORKER + tail
    info = messages(log, "INFO")
    assert info.count(VERBOSE) == (2 if "verbose" in tail else 0)


def test_level_is_read_at_each_build(ray_adaptor, monkeypatch):
    a = ray_adaptor("INFO")
    assert a._run_cluster_coordinator_command == HEAD
    monkeypatch.setenv("KVR_LOG_LEVEL", "DEBUG")
    assert a._run_cluster_coordinator_command == HEAD + " --verbose "


def test_verbose_line_stays_out_of_the_rank_log(ray_adaptor, log):
    from fanrunner_testkit import make_run_dir, rank_log
    a = ray_adaptor("DEBUG")
    make_run_dir(a)
    a._run_cluster_agent_command
    assert VERBOSE in messages(log) and VERBOSE not in rank_log(a)


def test_environment_and_unset_values(ray_adaptor):
    env = ray_adaptor().get_os_env_variables()
    assert {k: env[k] for k in ("RAY_ADDRESS", "RAY_HEAD_IP", "RAY_HEAD_PORT")} == {
        "RAY_ADDRESS": "kvr-svc-wn-w0:6379", "RAY_HEAD_IP": "kvr-svc-wn-w0", "RAY_HEAD_PORT": "6379"}
    assert list(env)[-3:] == ["RAY_ADDRESS", "RAY_HEAD_IP", "RAY_HEAD_PORT"]
    assert ray_adaptor(coordinator_port=None, executors=[])._ray_head_address == "None:None"


@pytest.mark.parametrize("coordinator_is_worker", [True, False, None])
def test_coordinator_runs_the_head_command_only(ray_adaptor, coordinator_is_worker):
    a = ray_adaptor(coordinator_is_worker=coordinator_is_worker)
    assert a.coordinator_needs_to_run_agent_command_if_also_an_agent is False


class Nodes:
    def __init__(self, nodes):
        self.listing = nodes

    def nodes(self):
        return self.listing


NODES = [{"Alive": True}, {"Alive": False}, {"NodeID": "x"}]


def test_alive_nodes_with_the_client_given(ray_adaptor):
    client = Nodes(NODES)
    got, count = ray_adaptor()._get_active_agent_count(client)
    assert got is client and count == 1


def test_client_made_by_the_helper_is_handed_back(ray_adaptor, fr, monkeypatch):
    made = Nodes(NODES * 2)
    calls = []
    monkeypatch.setattr(fr.FanrunnerHelper, "get_client", staticmethod(lambda *a, **k: calls.append((a, k)) or made))
    assert ray_adaptor()._get_active_agent_count(client=None) == (made, 2)
    assert calls == [((), {})]


def test_count_off_a_worker_fails_for_the_wait_to_retry(ray_adaptor, monkeypatch):
    a = ray_adaptor()
    monkeypatch.delenv("K8S_WORKER_NODE_INSTANCE_ID")
    with pytest.raises(SystemError, match="^This code is intended to run on a Kelvara AI worker.$"):
        a._get_active_agent_count(None)
