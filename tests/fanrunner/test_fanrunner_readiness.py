"""The readiness protocol: the coordinator's run folder and configuration
file, the agents' waits, the initial executor state, the automatically
chosen job folder and the base validation."""
import json
import os
import shutil
from pathlib import Path

import pytest

from kelvaracore.api_base import FanrunnerExecutorState as S
from fanrunner_testkit import messages

README = ("This folder is used by Kelvara AI to store interactive distributed cluster settings and logs.\n\n"
          "It is only used if you do not explicitly set a job_dir and you can use the contents of it to "
          "troubleshoot issues while the cluster is still up and running.\n\n"
          "Unlike job_dir's that you manually set, the contents of the run directories are cleaned-up after "
          "the job is terminated. \n\n")


def write_state(a, rank, state):
    Path(a.run_dir, f"rank_{rank}.json").write_text(
        json.dumps({"rank": rank, "instance_id": f"w{rank}", "state": state}))


class TestCoordinator:
    def test_single_pod_job_is_ready_on_the_first_poll(self, adaptor, monkeypatch, job_dir):
        a = adaptor(n=1, retries=0)
        monkeypatch.setenv("KVR_GPU_COUNT", "1")
        assert a.prepare() is True
        run = Path(a.run_dir)
        assert sorted(p.name for p in run.iterdir()) == ["kvr_fanrunner.json", "logs", "rank_0.json"]
        assert (run / "kvr_fanrunner.json").read_text() == (
            f'{{"job_dir":"{job_dir}","executors":[{{"rank":0,"instance_id":"w0"}}],"retries":0}}')
        assert json.loads((run / "rank_0.json").read_text()) == {
            "rank": 0, "instance_id": "w0", "state": "ready", "gpus": 1, "used_ram": 0, "peak_ram": 0,
            "total_ram": 0, "used_vram": 0, "peak_vram": 0, "reserved_vram": 0, "total_vram": 0}

    def test_waits_for_every_agent_then_stays_ready(self, adaptor, log):
        a = adaptor(n=3)
        assert a.prepare() is False
        run = Path(a.run_dir)
        assert (run / "kvr_fanrunner.json").exists() and not (run / "rank_0.json").exists()
        write_state(a, 1, "ready")
        assert a.prepare() is False
        write_state(a, 2, "ready")
        assert a.prepare() is True
        (run / "rank_0.json").write_text("kept")
        assert a.prepare() is True
        assert (run / "rank_0.json").read_text() == "kept"
        write_state(a, 2, "running")
        assert a.prepare() is False
        assert messages(log, "DEBUG").count("Coordinator preparation waiting: agents are not ready yet.") == 3

    def test_stale_run_folder_is_refused(self, adaptor):
        a = adaptor()
        Path(a.run_dir).mkdir(parents=True)
        with pytest.raises(SystemError) as e:
            a.prepare()
        assert str(e.value) == (f"Distributed job run directory {a.run_dir} already exists and each job must start "
                                "with a fresh run directory. Please restart a fresh job.")
        assert list(Path(a.run_dir).iterdir()) == []

    def test_existing_configuration_file_continues_quietly(self, adaptor):
        a = adaptor(n=1)
        Path(a.run_dir).mkdir(parents=True)
        Path(a._run_config_file_path).write_text("{}")
        assert a.prepare() is True
        assert Path(a._run_config_file_path).read_text() == "{}"


class TestAgent:
    def test_waits_for_the_configuration_file_writing_nothing(self, adaptor, log):
        a = adaptor(rank=1)
        assert a.prepare() is False
        assert not Path(a.job_dir, "run").exists()
        assert messages(log, "DEBUG") == ["Agent preparation waiting: job run directory is not ready yet."]

    @pytest.mark.parametrize("coordinator, result", [
        (None, False), ("ready", False), ("killed", False), ("running", True), ("completed", True)])
    def test_follows_the_coordinator(self, adaptor, identity, make_conf, coordinator, result):
        coord = adaptor(rank=0)
        coord.prepare()
        if coordinator:
            write_state(coord, 0, coordinator)
        a = adaptor(rank=1, n=None)
        assert a.prepare() is result
        assert a.world_size == 2 and a.state == S.ready
        assert json.loads(Path(a.run_dir, "rank_1.json").read_text())["state"] == "ready"

    def test_failed_coordinator_fails_the_agent(self, adaptor):
        coord = adaptor(rank=0)
        coord.prepare()
        write_state(coord, 0, "failed")
        a = adaptor(rank=1)
        with pytest.raises(SystemError, match="^Agent preparation failed since coordinator failed$"):
            a.prepare()
        assert a.state == S.ready

    def test_two_pods_reach_running_together(self, adaptor, identity):
        """Each pod reads its identity from its environment: switch it with
        the pod whose turn it is."""
        coord, agent = adaptor(rank=0), adaptor(rank=1, n=None)
        pods = {0: coord, 1: agent}

        def poll(rank):
            identity(rank=rank, instance_id=f"w{rank}")
            return pods[rank].prepare()

        assert [poll(1), poll(0), poll(1), poll(0)] == [False, False, False, True]
        identity(rank=0, instance_id="w0")
        coord.state = S.running
        assert poll(1) is True
        assert [e.state for e in agent.executors] == [S.running, S.ready]


class TestJobFolder:
    def test_missing_job_folder(self, adaptor, job_dir):
        a = adaptor(job_dir=str(job_dir / "nope"))
        with pytest.raises(FileNotFoundError, match=f"^Distributed job directory {job_dir}/nope cannot be located.$"):
            a.prepare()

    @pytest.fixture
    def my_drive(self, fr):
        """/home/ubuntu/my, made only when missing (with whatever of its
        parents is missing) and removed afterwards."""
        drive = Path(fr.Baseglyphs.MY_DRIVE)
        auto = Path(fr.Baseglyphs.AUTO_CREATED_FANRUNNER_DIR)
        if auto.exists():
            pytest.skip(f"{auto} exists on this machine")
        top = drive
        while not top.parent.exists():
            top = top.parent
        made = not drive.exists()
        try:
            drive.mkdir(parents=True, exist_ok=True)
        except PermissionError:
            pytest.skip(f"cannot make {drive}")
        yield drive
        shutil.rmtree(auto, ignore_errors=True)
        if made:
            shutil.rmtree(top, ignore_errors=True)

    def test_automatic_folder_is_made_with_its_readme(self, adaptor, my_drive, fr):
        a = adaptor(n=1, job_dir=fr.Baseglyphs.AUTO_CREATED_FANRUNNER_DIR)
        assert a.prepare() is True
        auto = Path(fr.Baseglyphs.AUTO_CREATED_FANRUNNER_DIR)
        assert (auto / "readme.txt").read_text() == README
        assert (auto / "run" / "j1" / "rank_0.json").exists()

    def test_written_differently_it_is_not_the_automatic_folder(self, adaptor, my_drive, fr):
        a = adaptor(job_dir=fr.Baseglyphs.AUTO_CREATED_FANRUNNER_DIR + "/")
        with pytest.raises(FileNotFoundError, match="cannot be located"):
            a.prepare()

    def test_folder_made_by_another_pod_meanwhile(self, adaptor, my_drive, fr, monkeypatch):
        auto = fr.Baseglyphs.AUTO_CREATED_FANRUNNER_DIR
        real = os.makedirs

        def racing(path, *args, **kwargs):
            real(path, *args, **kwargs)
            raise FileExistsError(path)

        monkeypatch.setattr(fr.os, "makedirs", racing)
        adaptor(n=1, job_dir=auto)._prepare_my_drive_for_kvr_managed()
        assert Path(auto, "readme.txt").read_text() == README

    def test_failures_of_the_automatic_folder(self, adaptor, fr, monkeypatch, tmp_path, log):
        monkeypatch.setattr(fr.Baseglyphs, "MY_DRIVE", str(tmp_path / "my"))
        monkeypatch.setattr(fr.Baseglyphs, "AUTO_CREATED_FANRUNNER_DIR", str(tmp_path / "my" / ".distributed"))
        a = adaptor(job_dir=str(tmp_path / "my" / ".distributed"))
        with pytest.raises(FileNotFoundError) as e:
            a.prepare()
        assert str(e.value) == ("You need access to Kelvara AI 'my' drives to use this type of distributed job "
                                "clusters. Please request from your admin")
        (tmp_path / "my").write_text("a file where a folder belongs")
        with pytest.raises(SystemError, match=f"^Could not create {tmp_path}/my/.distributed please try again later.$"):
            a._prepare_my_drive_for_kvr_managed()
        (tmp_path / "my").unlink()
        (tmp_path / "my" / ".distributed" / "readme.txt").mkdir(parents=True)
        a._prepare_my_drive_for_kvr_managed()
        assert messages(log, "ERROR") == [f"Could not write to {tmp_path}/my/.distributed/readme.txt"]
        assert log[-1].exc_info


@pytest.mark.parametrize("n, ok", [(0, False), (None, False), (1, True)])
def test_validate_needs_a_world(adaptor, n, ok):
    a = adaptor(n=n)
    if ok:
        assert a.validate() is None
    else:
        with pytest.raises(ValueError, match="^Could not calculate world size.$"):
            a.validate()
