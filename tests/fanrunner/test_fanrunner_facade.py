"""The `distributed` facade: the worker's job identity and role from its
run-time context, the job folder check, and its refusal to be built."""
import pytest

from kelvaracore.api_base import FanrunnerConfig, FanrunnerType


@pytest.fixture
def d(fr):
    return fr.distributed


@pytest.mark.parametrize("env, conf, answers", [
    # (job_id, rank, gpus): get_job_id, get_job_rank, get_gpu_count, running_on_a_cluster, is_coordinator, is_agent
    ((None, None, None), None, (None, None, 0, False, False, False)),
    (("j1", 0, 2), None, ("j1", 0, 2, True, True, False)),
    (("j1", 3, None), None, ("j1", 3, 0, True, False, True)),
    (("", None, None), {"auto_distributed": True}, ("", None, 0, True, True, False)),
    ((None, None, None), {"auto_distributed": False}, (None, None, 0, False, False, False)),
    ((None, 2, None), {"auto_distributed": True}, (None, 2, 0, False, False, True)),
])
def test_identity_and_role(d, identity, own_conf, env, conf, answers, capsys):
    job_id, rank, gpus = env
    identity(rank=rank, job_id=job_id, gpus=gpus)
    own_conf(conf)
    assert (d.get_job_id(), d.get_job_rank(), d.get_gpu_count(), d.running_on_a_cluster(), d.is_coordinator(),
            d.is_agent()) == answers
    assert capsys.readouterr().out == ""


def test_configuration_that_does_not_validate(d, identity, own_conf, capsys):
    identity(rank=None)
    own_conf({"executors": "not a list"})
    assert d.is_coordinator() is False
    assert capsys.readouterr().out.startswith("ERROR: Could not get fanrunner info ")


def test_validate_job_dir(d, home):
    (home / "jobs" / "a").mkdir(parents=True)
    assert d.validate_job_dir("~/jobs/a") is None
    with pytest.raises(FileNotFoundError, match=r"^Invalid distributed job directory\. ~/jobs/b not found, or not "
                                                r"accessible by this worker\.$"):
        d.validate_job_dir(job_dir="~/jobs/b")


def test_refuses_construction_naming_the_class(d):
    sub = type("jobs", (d,), {})
    for cls in (d, sub):
        name = cls.__name__
        with pytest.raises(SystemError, match=f"^{name} class cannot be instantiated. Please call methods directly, "
                                              f"e.g. {name}.some_method\\(\\)$"):
            cls()


def test_records_and_operations_are_the_helpers(d, fr):
    assert d.JobType is FanrunnerType and d.JobConfig is FanrunnerConfig
    for name in ("wait_for_start", "wait_for_running", "live_view", "view_log", "get_client", "open_dashboard"):
        assert getattr(d, name) is getattr(fr.FanrunnerHelper, name)
