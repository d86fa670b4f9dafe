"""Fixtures of the distributed job adaptor tests: the pod's identity in the
environment, a job folder with a job configuration, the adaptor's log
records and rank log, a recorder in place of the region's local worker, and
the /etc/hosts mapping of the pods' service names."""
import sys
import types

import pytest

from kelvaracore.api_base import FanrunnerConfig, FanrunnerExecutorState, FanrunnerType  # noqa: F401
from standins.sshd import hosts_file  # noqa: F401  (fixture)

from fanrunner_testkit import JOB_ID, LOGGER, Cell, LocalWorker, executors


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


# --- job control: the helper's clock, the worker's own job configuration, and
# run folders as a job's pods leave them -------------------------------------------

@pytest.fixture
def clock_hooks(fr):
    """The shared `clock` drives the module's sleep and wall-clock hooks."""
    import datetime
    return fr, datetime.timedelta(0)


@pytest.fixture
def own_conf(monkeypatch):
    """own_conf(conf): the calling worker's job configuration (a dictionary,
    or None for none), as the run-time context gives it from
    KVR_DISTRIBUTED_CONF (it decodes that once per process: its decoded copy
    is replaced for the test)."""
    from kelvaracore.basescene import basescene_glbl
    monkeypatch.delenv("KVR_DISTRIBUTED_CONF", raising=False)

    def set_conf(conf):
        monkeypatch.setattr(basescene_glbl, "_distributed_conf_dict", conf)
    set_conf(None)
    return set_conf


@pytest.fixture
def run_folder(job_dir):
    """run_folder(job_id="j1", conf=..., states=(...), logs={rank: text}):
    the run folder of a job in `job_dir`: the published job configuration
    (conf None: not published) and one rank state file per entry of
    `states` (a state value, or a whole record)."""
    import json

    def make(job_id=JOB_ID, conf=None, states=(), logs=None, n=2):
        run = job_dir / "run" / job_id
        (run / "logs").mkdir(parents=True, exist_ok=True)
        if conf is not False:
            conf = conf if conf is not None else {"job_dir": str(job_dir), "executors": executors(n)}
            (run / "kvr_fanrunner.json").write_text(json.dumps(conf))
        for rank, state in enumerate(states):
            record = state if isinstance(state, dict) else {"rank": rank, "instance_id": f"w{rank}", "state": state}
            (run / f"rank_{rank}.json").write_text(json.dumps(record))
        for rank, text in (logs or {}).items():
            (run / "logs" / f"rank_{rank}.log").write_text(text)
        return run
    return make


# --- a notebook cell: a real IPython shell with its output captured ------------------

@pytest.fixture(scope="module")
def shell():
    """IPython's shell, as a notebook kernel runs it (its display functions
    publish through it). Making it changes the interpreter's `__main__`, a
    few built-in names and the warning filters: the test run's own are put
    back at once, so later tests do not find themselves in IPython."""
    import builtins
    import warnings
    from IPython.core.interactiveshell import InteractiveShell
    from traitlets.config import Config
    config = Config()
    config.HistoryManager.enabled = False
    main, names, filters = sys.modules.get("__main__"), set(vars(builtins)), list(warnings.filters)
    s = InteractiveShell.instance(config=config)
    sys.modules["__main__"] = main
    for name in set(vars(builtins)) - names:
        delattr(builtins, name)
    warnings.filters[:] = filters
    yield s
    InteractiveShell.clear_instance()


@pytest.fixture
def cell(shell, monkeypatch):
    """The notebook cell the test draws into (a `Cell`)."""
    from IPython.utils.capture import capture_output
    with capture_output() as captured:
        history = []
        publish = shell.display_pub.publish
        c = Cell(captured, history)

        def recording(data, *args, **kwargs):
            history.append(data)
            if c.on_publish:
                c.on_publish(data)
            return publish(data, *args, **kwargs)

        monkeypatch.setattr(shell.display_pub, "publish", recording)
        yield c
