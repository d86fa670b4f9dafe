"""Fixtures of the distributed job adaptor tests: the pod's identity in the
environment, a job folder with a job configuration, the adaptor's log
records and rank log, a recorder in place of the region's local worker, and
the /etc/hosts mapping of the pods' service names."""
import sys
import types

import pytest

from kelvaracore.api_base import FanrunnerConfig, FanrunnerExecutorState, FanrunnerType  # noqa: F401
from standins.sshd import hosts_file  # noqa: F401  (fixture)

from fanrunner_testkit import JOB_ID, LOGGER, LocalWorker, executors


@pytest.fixture
def fr():
    from kelvaracore import fanrunner
    return fanrunner


@pytest.fixture
def identity(monkeypatch):
    """identity(rank=0, instance_id="w0", job_id="j1", gpus=None): the pod's
    run-time context (rank None or job id None leaves the variable unset)."""
    def set_identity(rank=0, instance_id="w0", job_id=JOB_ID, gpus=None):
        for name, value in (("KVR_JOB_RANK", rank), ("K8S_WORKER_NODE_INSTANCE_ID", instance_id),
                            ("KVR_JOB_ID", job_id), ("KVR_GPU_COUNT", gpus)):
            if value is None:
                monkeypatch.delenv(name, raising=False)
            else:
                monkeypatch.setenv(name, str(value))
    set_identity()
    return set_identity


@pytest.fixture
def job_dir(tmp_path):
    d = tmp_path / "jobs"
    d.mkdir()
    return d


@pytest.fixture
def make_conf(job_dir):
    """make_conf(n=2, **fields): a job configuration in `job_dir` with n
    executors w0..w{n-1} (n None: no executor list)."""
    def make(n=2, **fields):
        fields.setdefault("job_dir", str(job_dir))
        if n is not None:
            fields.setdefault("executors", executors(n))
        return FanrunnerConfig(**fields)
    return make


@pytest.fixture
def adaptor(fr, identity, make_conf):
    """adaptor(kind="FanrunnerAdaptor", n=2, rank=0, **fields): an adaptor of
    pod w{rank} (rank 0 is the coordinator) on a fresh configuration."""
    def make(kind="FanrunnerAdaptor", n=2, rank=0, conf=None, **fields):
        identity(rank=rank, instance_id=f"w{rank}")
        return getattr(fr, kind)(conf if conf is not None else make_conf(n, **fields))
    return make


@pytest.fixture
def log(log_records):
    """Records of the distributed job logger."""
    return log_records(LOGGER)


@pytest.fixture
def local_worker(monkeypatch):
    """A region module whose `regions.get_local_worker()` gives a recorder."""
    worker = LocalWorker()
    module = types.ModuleType("kelvaracore.zonewarden")
    module.regions = types.SimpleNamespace(get_local_worker=lambda: worker)
    monkeypatch.setitem(sys.modules, "kelvaracore.zonewarden", module)
    return worker
