"""Engine dispatch, the process's distributed engine configuration, and real
local Dask clients."""
import inspect
import multiprocessing
import sys
import threading
import time

import pytest

from kelvaracore.api_base import EngConf
from kelvaracore.baseglyphs import KVREng
from kelvaracore.motorkit import DaskHelper, Motorkit, RapidsDaskHelper, SparkHelper


@pytest.fixture(autouse=True)
def fresh_state(monkeypatch):
    monkeypatch.setattr(Motorkit, "_worker_singleton_dist_eng_conf", None)
    monkeypatch.setattr(DaskHelper, "_singleton_client", None)
    monkeypatch.setattr(RapidsDaskHelper, "_singleton_client", None)
    yield
    client = DaskHelper._singleton_client
    if client is not None:
        client.close()


@pytest.fixture
def three_cpus(monkeypatch):
    # 3 processors x 0.8 truncates to 2 workers: a small, fast real cluster
    monkeypatch.setattr(multiprocessing, "cpu_count", lambda: 3)


def conf(eng_type):
    return EngConf(eng_type=eng_type)


def test_no_engine_conf_means_no_session():
    assert Motorkit.get_or_create_session(None) is None
    assert Motorkit.is_distributed_engine() is False
    with pytest.raises(AssertionError):
        Motorkit.get_distributed_eng_type()


@pytest.mark.usefixtures("three_cpus")
def test_dask_dispatch_makes_and_replaces_clients():
    first = Motorkit.get_or_create_session(conf(KVREng.DASK), None, {"a": 1}, {"b": 2}, False)
    assert len(first.scheduler_info()["workers"]) == 2
    assert first.submit(lambda x: x * 2, 21).result() == 42
    assert Motorkit.is_distributed_engine() and Motorkit.get_distributed_eng_type() == KVREng.DASK

    # Engines that need no session leave the held configuration alone.
    for eng in ("PANDAS", KVREng.AUTO, "RAPIDS"):
        assert Motorkit.get_or_create_session(conf(eng)) is None
    assert Motorkit.get_distributed_eng_type() == "DASK"

    second = Motorkit.get_or_create_session(eng_conf=conf("DASK"))
    assert second is not first and DaskHelper._singleton_client is second
    # the replaced client and the cluster it started are shut down
    assert first.status == "closed" and first.cluster.status.name == "closed"
    assert second.submit(sum, [1, 2]).result() == 3


@pytest.mark.parametrize("cpus, workers", [(8, 6), (4, 3), (2, 1), (1, 1)])
def test_dask_worker_count(monkeypatch, cpus, workers):
    """0.8 of the processors, truncated; a single processor still gets one
    worker, since a cluster without workers never runs a task."""
    started = []

    class FakeClient:
        def __init__(self, **kwargs):
            started.append(kwargs)

        def close(self):
            pass

    monkeypatch.setattr(multiprocessing, "cpu_count", lambda: cpus)
    monkeypatch.setattr("dask.distributed.Client", FakeClient)
    client = Motorkit.get_or_create_session(conf("DASK"))
    assert isinstance(client, FakeClient) and DaskHelper._singleton_client is client
    assert started == [{"n_workers": workers}]


def test_concurrent_dask_requests_close_the_replaced_client(monkeypatch):
    """Two threads starting clients at once: the one left held is the last
    stored, and the other is closed rather than left running unheld."""
    made = []

    class SlowClient:
        def __init__(self, **kwargs):
            time.sleep(0.2)  # starting a cluster lets the other thread run
            self.closed = False
            made.append(self)

        def close(self):
            self.closed = True

    monkeypatch.setattr("dask.distributed.Client", SlowClient)
    threads = [threading.Thread(target=DaskHelper.get_or_create_session) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    held = DaskHelper._singleton_client
    assert len(made) == 2 and held in made
    assert [c.closed for c in made if c is not held] == [True] and not held.closed


def test_session_holders_layout():
    def members(cls):
        return [k for k in vars(cls) if not k.startswith("__")]

    for cls in (DaskHelper, RapidsDaskHelper):
        assert members(cls) == ["logger", "_singleton_client", "_executing_in_user_session",
                                "get_or_create_session", "update_dist_engine_job_description"]
    assert members(Motorkit) == ["logger", "_worker_singleton_dist_eng_conf", "is_distributed_engine",
                                 "get_distributed_eng_type", "get_or_create_session",
                                 "update_dist_engine_job_description"]
    assert str(inspect.signature(Motorkit.get_or_create_session)) == (
        "(eng_conf: 'Optional[EngConf]', conn_conf=None, extra_conf_dict=None, user_conf_dict=None, "
        "executing_in_user_session=True) -> \"Optional[Union['SparkSession', 'DaskClient']]\"")


def test_spark_dispatch_passes_arguments_through(monkeypatch):
    calls = []
    monkeypatch.setattr(SparkHelper, "get_or_create_session", staticmethod(lambda **kw: calls.append(kw) or "s"))
    assert Motorkit.get_or_create_session(conf("SPARK"), "cc", {"e": 1}, {"u": 2}, False) == "s"
    assert calls == [{"conn_conf": "cc", "extra_conf_dict": {"e": 1}, "user_conf_dict": {"u": 2},
                      "executing_in_user_session": False}]


def test_rapids_dask_without_gpu_packages(monkeypatch):
    monkeypatch.setitem(sys.modules, "dask_cuda", None)  # absent, whatever is installed
    held = object()
    monkeypatch.setattr(RapidsDaskHelper, "_singleton_client", held)
    with pytest.raises(ImportError):
        Motorkit.get_or_create_session(conf("RAPIDS_DASK"))
    assert RapidsDaskHelper._singleton_client is held
    assert Motorkit.get_distributed_eng_type() == "RAPIDS_DASK"


@pytest.mark.parametrize("eng_type, shown", [("FLINK", "FLINK"), (None, "None"),
                                              # text read from a document, with no UTF-8 form
                                              ("Flïnk\udc80", "Flïnk\udc80")])
def test_unknown_engine_is_stored_then_refused(core_log, eng_type, shown):
    with pytest.raises(NotImplementedError, match=f"^Creating session for {shown} is not implemented$"):
        Motorkit.get_or_create_session(conf(eng_type))
    assert Motorkit.is_distributed_engine() is True
    if eng_type is None:
        with pytest.raises(AssertionError):
            Motorkit.get_distributed_eng_type()
    assert Motorkit.update_dist_engine_job_description("job") is None
    (record,) = core_log
    if eng_type is None:
        assert record.levelname == "ERROR" and record.exc_info is not None
        assert record.getMessage() == "Could not update distributed engine description"
    else:
        assert (record.levelname, record.getMessage()) == ("WARNING", f"Job description code not implemented for {shown}")


def test_job_description_forwarding(monkeypatch, core_log):
    Motorkit.update_dist_engine_job_description("nothing held")
    monkeypatch.setattr(Motorkit, "_worker_singleton_dist_eng_conf", conf("DASK"))
    Motorkit.update_dist_engine_job_description("dask ignores it")
    assert core_log == []

    # Spark with no session: the assertion is logged, never raised
    monkeypatch.setattr(Motorkit, "_worker_singleton_dist_eng_conf", conf("SPARK"))
    monkeypatch.setattr(SparkHelper, "_singleton_session", None)
    assert Motorkit.update_dist_engine_job_description("spark") is None
    (record,) = core_log
    assert record.levelname == "ERROR" and "No Spark session found" in str(record.exc_info[1])

    seen = []
    monkeypatch.setattr(SparkHelper, "update_dist_engine_job_description", staticmethod(seen.append))
    Motorkit.update_dist_engine_job_description("labelled")
    assert seen == ["labelled"]


def test_dispatch_argument_errors():
    with pytest.raises(TypeError, match="takes at most 5 positional arguments"):
        Motorkit.get_or_create_session(None, 1, 2, 3, 4, 5)
    with pytest.raises(TypeError, match="takes at most 4 positional arguments"):
        DaskHelper.get_or_create_session(1, 2, 3, 4, 5)


def test_checks_are_assertions(run_py_optimized):
    """Under python -O the checks are skipped and the missing value fails by itself."""
    r = run_py_optimized("""
        from kelvaracore.motorkit import Motorkit, SparkHelper
        for call in (Motorkit.get_distributed_eng_type, lambda: SparkHelper.update_dist_engine_job_description("d")):
            try:
                call()
            except AttributeError:
                print("attribute error")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[-2:] == ["attribute error", "attribute error"]
