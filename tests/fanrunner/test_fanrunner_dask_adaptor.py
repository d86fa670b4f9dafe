"""The Dask adaptor: scheduler address, job environment, the scheduler and
worker command lines, and the agent count through a Dask client."""
import pytest

from kelvaracore.api_base import FanrunnerExecutorState as S  # noqa: F401


@pytest.fixture
def dask_adaptor(adaptor):
    def make(rank=0, **fields):
        fields.setdefault("coordinator_port", 8786)
        return adaptor("DaskAdaptor", rank=rank, **fields)
    return make


def test_address_and_environment(dask_adaptor):
    a = dask_adaptor(rank=1)
    assert a._dask_scheduler_tcp_address == "tcp://kvr-svc-wn-w0:8786"
    assert a.get_os_env_variables() == {"RANK": "1", "WORLD_SIZE": "2", "MASTER_ADDR": "kvr-svc-wn-w0",
                                        "MASTER_PORT": "8786", "SCHEDULER_ADDR": "kvr-svc-wn-w0",
                                        "SCHEDULER_PORT": "8786"}


@pytest.mark.parametrize("ports, tail", [
    (None, " --port 8786 --no-show "), ([], " --port 8786 --no-show "), ([8788, 9000], " --port 8786 --no-show "),
    ([1234, 8787], " --port 8786 --no-show  --dashboard-address 8787 "),
])
def test_scheduler_command(dask_adaptor, ports, tail):
    assert dask_adaptor(additional_ports=ports)._run_cluster_coordinator_command == (
        "dask scheduler --host kvr-svc-wn-w0" + tail)


@pytest.mark.parametrize("rank, fields, tail", [
    (1, {"processes": 4, "memory_gb": 16}, "--name kvr-dask-1 --nworkers 4 --memory-limit '16GiB' "),
    (1, {"memory_gb": 4.5, "threads": 2}, "--name kvr-dask-1 --nthreads 2 --memory-limit '4.5GiB' "),
    (1, {"processes": 0, "threads": 0, "memory_gb": 0}, "--name kvr-dask-1 --nworkers 0 --nthreads 0 --memory-limit '0GiB' "),
    (1, {}, "--name kvr-dask-1 "),
])
def test_worker_command(dask_adaptor, rank, fields, tail):
    assert dask_adaptor(rank=rank, **fields)._run_cluster_agent_command == (
        "dask worker tcp://kvr-svc-wn-w0:8786 --no-dashboard --host kvr-svc-wn-w1 " + tail)


def test_coordinator_as_worker_names_itself(dask_adaptor):
    assert dask_adaptor(rank=0)._run_cluster_agent_command == (
        "dask worker tcp://kvr-svc-wn-w0:8786 --no-dashboard --host kvr-svc-wn-w0 --name kvr-dask-0 ")


def test_unset_address_and_port_are_written_as_none(adaptor):
    a = adaptor("DaskAdaptor", n=None)
    assert a._run_cluster_coordinator_command == "dask scheduler --host None --port None --no-show "


class FakeClient:
    def __init__(self, hosts):
        self.hosts = hosts

    def scheduler_info(self):
        return {"workers": {f"tcp://{h}:{i}": {"host": h} for i, h in enumerate(self.hosts)}}


@pytest.mark.parametrize("hosts, info", [([], (0, 0)), (["a", "a", "b", "b"], (2, 4)), (["a", "b", "c"], (3, 3))])
def test_worker_info_and_agent_count(fr, dask_adaptor, hosts, info):
    client = FakeClient(hosts)
    assert fr.FanrunnerHelper.get_dask_worker_info(client) == info
    got, count = dask_adaptor()._get_active_agent_count(client=client)
    assert got is client and count == info[0]


def test_a_new_client_is_made_with_a_three_second_time_out(dask_adaptor, monkeypatch):
    import dask.distributed
    made = []

    class Recorder(FakeClient):
        def __init__(self, *args, **kwargs):
            made.append((args, kwargs))
            super().__init__(["h"])

    monkeypatch.setattr(dask.distributed, "Client", Recorder)
    client, count = dask_adaptor()._get_active_agent_count(client=None)
    assert made == [((), {"address": "tcp://kvr-svc-wn-w0:8786", "timeout": 3})] and count == 1


def test_errors_of_the_client_reach_the_caller(fr):
    class Down:
        def scheduler_info(self):
            raise OSError("scheduler gone")

    with pytest.raises(OSError, match="scheduler gone"):
        fr.FanrunnerHelper.get_dask_worker_info(Down())


def test_a_client_made_for_a_failed_count_is_closed(dask_adaptor, monkeypatch):
    import dask.distributed
    made = []

    class Unready:
        def __init__(self, **kwargs):
            self.closed = False
            made.append(self)

        def scheduler_info(self):
            raise OSError("scheduler not ready")

        def close(self):
            self.closed = True

    monkeypatch.setattr(dask.distributed, "Client", Unready)
    with pytest.raises(OSError):
        dask_adaptor()._get_active_agent_count(client=None)
    assert [c.closed for c in made] == [True]
