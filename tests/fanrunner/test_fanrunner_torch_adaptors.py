"""The Torch-family adaptors: the script name, the launcher and Horovod
command lines (plain paths in the double quotes they always had, paths the
shell would expand inside double quotes in single quotes), the environment
and coordinator checks; FairScale is the Torch adaptor."""
import os
import subprocess
import sys

import pytest

LAUNCH = (" {py} -m torch.distributed.launch  --nproc_per_node={n}  --nnodes={nodes}  --node_rank=$RANK  "
          "--master_addr=\"$MASTER_ADDR\" --master_port=$MASTER_PORT  \"{dir}/train.py\" ")


@pytest.mark.parametrize("gpus, n", [(None, 1), (0, 1), (2, 2)])
@pytest.mark.parametrize("kind", ["DistributedTorchAdaptor", "FairScaleAdaptor"])
def test_launcher_line(adaptor, monkeypatch, job_dir, kind, gpus, n):
    a = adaptor(kind, n=3)
    if gpus is not None:
        monkeypatch.setenv("KVR_GPU_COUNT", str(gpus))
    assert a.get_job_script() == LAUNCH.format(py=sys.executable, n=n, nodes=3, dir=job_dir)


def test_horovod_line(adaptor, job_dir):
    assert adaptor("HorovodAdaptor").get_job_script() == f" {sys.executable} \"{job_dir}/train.py\" "


@pytest.mark.parametrize("configured, name", [(None, "train.py"), ("", "train.py"), ("t.py", "t.py")])
def test_script_name(adaptor, job_dir, configured, name):
    a = adaptor("DistributedTorchAdaptor", py_file=configured)
    assert (a.py_file, a.py_file_path) == (name, os.path.join(str(job_dir), name))


@pytest.mark.parametrize("folder", ['a$HOME', 'b`id`', 'c\\n', 'd"q', 'e!x', "f'g", "g h"])
@pytest.mark.parametrize("kind", ["DistributedTorchAdaptor", "HorovodAdaptor"])
def test_script_path_reaches_the_script_unexpanded(adaptor, tmp_path, kind, folder):
    job_dir = tmp_path / folder
    job_dir.mkdir()
    line = adaptor(kind, job_dir=str(job_dir)).get_job_script()
    # the shell's words of the line; the last one is the script path
    words = subprocess.run(["sh", "-c", "printf '%s\\n' " + line], capture_output=True, text=True).stdout
    assert words.splitlines()[-1] == f"{job_dir}/train.py"
    if not any(c in folder for c in '$`\\"!'):
        assert line.endswith(f' "{job_dir}/train.py" ')


def test_environment_needs_the_coordinator(adaptor):
    env = adaptor("DistributedTorchAdaptor", coordinator_port=0).get_os_env_variables()
    assert (env["MASTER_ADDR"], env["MASTER_PORT"]) == ("kvr-svc-wn-w0", "0")
    with pytest.raises(SystemError, match="^Could not locate MASTER_ADDR in OS env variables$"):
        adaptor("HorovodAdaptor", executors=[], coordinator_port=1).get_os_env_variables()
    with pytest.raises(SystemError, match="^Could not locate MASTER_PORT in OS env variables$"):
        adaptor("DistributedTorchAdaptor").get_os_env_variables()


def test_validate(adaptor, job_dir):
    with pytest.raises(FileNotFoundError, match="train.py"):
        adaptor("DistributedTorchAdaptor", coordinator_port=1).validate()
    (job_dir / "train.py").write_text("")
    with pytest.raises(ValueError, match=r"^Could not locate coordinator \(master\) port.$"):
        adaptor("DistributedTorchAdaptor", coordinator_port=0).validate()
    assert adaptor("FairScaleAdaptor", coordinator_port=29500).validate() is None
