"""The shell lines the adaptors build (cluster commands and job scripts):
an instance id that is not one DNS label is refused before any line is
built, and every other value pasted into a line reaches the program as
text, whatever shell syntax it holds. Each line is run by `sh` with stand-in
programs that record their arguments."""
import os
import re
import subprocess
from pathlib import Path

import pytest
from shared_testkit import WAIT

HOSTILE = "1$(touch PWNED)`touch PWNED`;touch PWNED #"

CLUSTER_LINES = [
    ("RayAdaptor", "_run_cluster_coordinator_command"), ("RayAdaptor", "_run_cluster_agent_command"),
    ("DaskAdaptor", "_run_cluster_coordinator_command"), ("DaskAdaptor", "_run_cluster_agent_command"),
    ("SparkAdaptor", "_run_cluster_coordinator_command"), ("SparkAdaptor", "_run_cluster_agent_command"),
]
JOB_SCRIPTS = [("PythonAdaptor", "get_job_script"), ("DaskAdaptor", "get_job_script"),
               ("DistributedTorchAdaptor", "get_job_script"), ("HorovodAdaptor", "get_job_script"),
               ("DeepSpeedAdaptor", "get_job_script")]
PROGRAMS = ("ray", "dask", "spark-class", "deepspeed", "python")


@pytest.fixture
def shell(tmp_path, fr, monkeypatch):
    """run(line) -> the arguments each stand-in program got, by name: `line`
    runs through `sh` in a folder of its own with `ray`, `dask`,
    `spark-class` and `deepspeed` on the search path and the job's
    interpreter at a path holding shell syntax."""
    bin_dir, python_dir = tmp_path / "bin", tmp_path / "py $(touch PWNED) `touch PWNED`"
    for folder in (bin_dir, python_dir):
        folder.mkdir()
    for name in PROGRAMS:
        stub = (python_dir if name == "python" else bin_dir) / name
        stub.write_text(f'#!/bin/sh\nprintf "%s\\0" "$@" > "$RECORDS/{name}"\n')
        stub.chmod(0o755)
    monkeypatch.setattr(fr, "VirtualEnvHelper", type("Venv", (), {
        "get_python_path": staticmethod(lambda name=None: str(python_dir / "python"))}))
    cwd, records = tmp_path / "cwd", tmp_path / "records"
    cwd.mkdir()
    records.mkdir()

    def run(line):
        env = dict(os.environ, PATH=os.pathsep.join([str(bin_dir), os.environ["PATH"]]), RECORDS=str(records),
                   RANK="1", MASTER_ADDR="kvr-svc-wn-w0", MASTER_PORT="6379")
        subprocess.run(["sh", "-c", line], cwd=cwd, env=env, capture_output=True, timeout=WAIT)
        made = sorted(p.name for p in tmp_path.rglob("PWNED"))
        assert made == [], f"{line!r} ran a pasted command"
        return {p.name: p.read_bytes().decode().split("\0")[:-1] for p in records.iterdir()}
    return run


@pytest.fixture
def kind(fr, identity, make_conf):
    """kind(name, rank=0, ids=("w0", "w1"), **fields): an adaptor of pod
    ids[rank] of a job whose executors carry `ids`."""
    def make(name, rank=0, ids=("w0", "w1"), own_id=None, **fields):
        identity(rank=rank, instance_id=own_id or ids[rank])
        conf = make_conf(None, executors=[{"rank": r, "instance_id": i} for r, i in enumerate(ids)],
                         coordinator_port=6379, **fields)
        return getattr(fr, name)(fanrunner_conf=conf)
    return make


def build(adaptor, member):
    value = getattr(adaptor, member)
    return value() if callable(value) else value


def test_hostile_coordinator_id_builds_no_ray_worker_line(kind, shell):
    a = kind("RayAdaptor", rank=1, ids=("A;touch PWNED #", "w1"))
    with pytest.raises(ValueError, match=r"^Invalid coordinator instance id: 'A;touch PWNED #'$"):
        a._run_cluster_agent_command
    a.fanrunner_conf.executors[0].instance_id = "w0"
    assert shell(a._run_cluster_agent_command) == {
        "ray": ["start", "--address", "kvr-svc-wn-w0:6379", "--disable-usage-stats", "--log-style=record"]}


@pytest.mark.parametrize("name, member", CLUSTER_LINES + [
    ("RayAdaptor", "_ray_head_address"), ("DaskAdaptor", "_dask_scheduler_tcp_address"),
    ("SparkAdaptor", "_spark_master_url"), ("RayAdaptor", "get_os_env_variables")])
@pytest.mark.parametrize("ids, own_id, refused", [
    (("x;touch PWNED", "w1"), None, "coordinator instance id: 'x;touch PWNED'"),
    (("w0", "w1"), "w1 $(touch PWNED)", "executor instance id: 'w1 $(touch PWNED)'"),
    (("x@evil.example", "w1"), None, "coordinator instance id: 'x@evil.example'"),
])
def test_instance_ids_are_refused_before_a_line_or_address_is_built(kind, name, member, ids, own_id, refused):
    a = kind(name, rank=1, ids=ids, own_id=own_id)
    with pytest.raises(ValueError, match=f"^Invalid {re.escape(refused)}$"):
        build(a, member)


def test_spark_count_refuses_a_hostile_coordinator_host(kind, log):
    from fanrunner_testkit import messages
    a = kind("SparkAdaptor", ids=("x@evil.example", "w1"), additional_ports=[4040])
    assert a._get_active_agent_count("c") == ("c", 0)
    assert messages(log, "WARNING") == [
        "Could not get active Spark worker count. Invalid coordinator instance id: 'x@evil.example'"]


@pytest.mark.parametrize("name, member", CLUSTER_LINES + JOB_SCRIPTS)
def test_pasted_values_stay_text(kind, shell, name, member):
    a = kind(name, py_file=HOSTILE, additional_ports=[4040, 8787])
    for field in ("coordinator_port", "processes", "threads", "memory_gb"):
        setattr(a.fanrunner_conf, field, HOSTILE)  # as a configuration assigned after validation holds it
    line = build(a, member)
    got = shell(line)
    assert len(got) == 1, (line, got)
    (program, args), = got.items()
    assert any(HOSTILE in arg for arg in args), (line, args)


def test_job_script_of_a_hostile_interpreter_path_runs_nothing(kind, shell):
    a = kind("PythonAdaptor", py_file="job.py")
    got = shell(a.get_job_script())
    assert got == {"python": [str(Path(a.job_dir) / "job.py")]}
