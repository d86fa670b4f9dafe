"""The DeepSpeed adaptor: the host file the coordinator writes once it is
ready (refusing a stale one, checking the instance ids it lists), the agent
that never touches it, the file checks on both roles and the launcher line."""
import subprocess
from pathlib import Path

import pytest

HEADER = "# List of Kelvara AI distributed training job workers. \n\n"


@pytest.fixture
def ds(fr, identity, make_conf):
    """ds(rank=0, n=2, **fields): pod w{rank}'s DeepSpeed adaptor on port
    29500 (the configuration by keyword: a first positional argument is the
    DeepSpeed configuration file's name)."""
    def make(rank=0, n=2, **fields):
        fields.setdefault("coordinator_port", 29500)
        identity(rank=rank, instance_id=f"w{rank}")
        return fr.DeepSpeedAdaptor(fanrunner_conf=make_conf(n, **fields))
    return make


def test_fields(ds, job_dir, fr, make_conf, identity):
    a = ds()
    assert (a.ds_config_file_name, a.ds_config_file_path, a.hostfile_path, a.created_hostfile) == (
        "ds_config.json", f"{job_dir}/ds_config.json", f"{job_dir}/run/j1/hostfile", False)
    b = fr.DeepSpeedAdaptor("other.json", fanrunner_conf=make_conf())
    assert b.ds_config_file_path == f"{job_dir}/other.json"
    assert b.get_job_script().endswith(f'  --deepspeed --deepspeed_config "{job_dir}/other.json" ')


@pytest.mark.parametrize("gpus, slots", [(None, 1), (0, 1), (4, 4)])
def test_coordinator_writes_the_host_file_once_ready(ds, monkeypatch, gpus, slots):
    a = ds(executors=[{"rank": 0, "instance_id": "w0"}, {"rank": 1, "instance_id": "B"}])
    if gpus is not None:
        monkeypatch.setenv("KVR_GPU_COUNT", str(gpus))
    assert a.prepare() is False  # the agent B is not ready yet: no host file
    assert not Path(a.hostfile_path).exists()
    Path(a.run_dir, "rank_1.json").write_text('{"rank": 1, "instance_id": "B", "state": "ready"}')
    assert a.prepare() is True and a.created_hostfile is True
    text = HEADER + f"kvr-svc-wn-w0 slots={slots}\nkvr-svc-wn-B slots={slots}\n"
    assert Path(a.hostfile_path).read_text() == text
    assert a.prepare() is True  # its own file is written again
    assert Path(a.hostfile_path).read_text() == text


def test_stale_host_file_is_refused(ds):
    a = ds(n=1)
    assert a.prepare() is True
    b = ds(n=1)
    with pytest.raises(SystemError) as e:
        b._prepare_for_deepspeed()
    assert str(e.value) == f"Deepspeed hostfile {b.hostfile_path} already exists. Is the job already running?"


@pytest.mark.parametrize("bad", ["w1\nevil-host", "a b", "../x", ""])
def test_instance_ids_are_checked_before_writing(ds, bad):
    a = ds(n=1, executors=[{"rank": 0, "instance_id": "w0"}, {"rank": 1, "instance_id": bad}])
    Path(a.run_dir).mkdir(parents=True)
    with pytest.raises(ValueError, match="^Invalid executor instance id: "):
        a._create_deepspeed_hostfile()
    assert not Path(a.hostfile_path).exists() and a.created_hostfile is False


def test_agent_never_touches_the_host_file(ds, run_folder):
    run = run_folder(states=["running"])
    (run / "hostfile").write_text("stale")
    a = ds(rank=1)
    assert a.prepare() is True
    assert (run / "hostfile").read_text() == "stale" and a.created_hostfile is False


@pytest.mark.parametrize("rank, kind, message", [
    (0, FileNotFoundError, "Cannot locate DeepSpeed hostfile: {p}."),
    (1, SystemError, "Coordinator (master) failed. Could not create {p}.")])
def test_validate(ds, job_dir, rank, kind, message):
    (job_dir / "train.py").write_text("")
    a = ds(rank=rank)
    with pytest.raises(FileNotFoundError) as e:
        a.validate()
    assert str(e.value) == f"Could not locate DeepSpeed config file: {job_dir}/ds_config.json"
    (job_dir / "ds_config.json").write_text("{}")
    with pytest.raises(kind) as e:
        a.validate()
    assert str(e.value) == message.format(p=a.hostfile_path)
    Path(a.run_dir).mkdir(parents=True)
    Path(a.hostfile_path).write_text("")
    assert a.validate() is None


def test_launcher_line(ds, job_dir):
    a = ds()
    assert a.get_job_script() == (
        f' deepspeed --hostfile="{job_dir}/run/j1/hostfile"  --no_ssh --node_rank=$RANK  '
        f'--master_addr="$MASTER_ADDR" --master_port=$MASTER_PORT  "{job_dir}/train.py"  '
        f'--deepspeed --deepspeed_config "{job_dir}/ds_config.json" ')


def test_paths_reach_the_launcher_unexpanded(ds, tmp_path):
    job_dir = tmp_path / "x$HOME`id`"
    job_dir.mkdir()
    a = ds(job_dir=str(job_dir))
    words = subprocess.run(["sh", "-c", "printf '%s\\n' " + a.get_job_script()], capture_output=True,
                           text=True).stdout.splitlines()
    assert words[1] == f"--hostfile={job_dir}/run/j1/hostfile"
    assert words[-5:] == ["--master_port=", f"{job_dir}/train.py", "--deepspeed", "--deepspeed_config",
                          f"{job_dir}/ds_config.json"]
