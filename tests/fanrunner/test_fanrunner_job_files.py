"""Executor records and the run folder's job files: the own record and its
state, the rank state file writer, the coordinator's configuration loaded by
an agent, the refresh of the other ranks' states and the queries on them."""
import json
import os
import threading
from pathlib import Path

import pytest

from kelvaracore.api_base import FanrunnerExecutor, FanrunnerExecutorState as S
from fanrunner_testkit import make_run_dir, messages


def write_rank(a, rank, text):
    Path(a.run_dir, f"rank_{rank}.json").write_text(text)


def executor_json(rank, state, **figures):
    return FanrunnerExecutor(rank=rank, instance_id=f"w{rank}", state=state, **figures).model_dump_json(
        exclude_none=True)


class TestOwnRecord:
    def test_record_state_and_gpus(self, adaptor, monkeypatch):
        a = adaptor(rank=1)
        monkeypatch.setenv("KVR_GPU_COUNT", "2")
        assert a.executor is a.fanrunner_conf.executors[1]
        assert a.executors is a.fanrunner_conf.executors
        assert (a.state, a.gpus) == (S.pending, 2)

    def test_missing_record(self, adaptor, identity):
        a = adaptor()
        identity(rank=0, instance_id="stranger")
        for read in (lambda: a.executor, lambda: a.state, lambda: setattr(a, "state", S.running)):
            with pytest.raises(SystemError, match=r"^Could not locate executor info\. Is this worker part of a "
                                                  r"distributed job\?$"):
                read()

    def test_a_state_change_writes_exactly_the_set_fields_once(self, adaptor, monkeypatch):
        a = adaptor(rank=3, n=4)
        run = make_run_dir(a)
        a.state = S.ready
        f = run / "rank_3.json"
        assert f.read_text() == '{"rank":3,"instance_id":"w3","state":"ready"}'
        f.write_text("untouched")
        a.state = S.ready
        assert f.read_text() == "untouched"
        a.state = S.running
        assert json.loads(f.read_text())["state"] == "running"
        assert sorted(p.name for p in run.iterdir()) == ["logs", "rank_3.json"]


class TestPersistFailures:
    def test_missing_run_folder_is_logged_with_an_empty_path(self, adaptor, log):
        a = adaptor()
        a.state = S.ready
        assert a.executor.state == S.ready
        assert messages(log, "ERROR") == [
            f"Could not persist executor state file  'Dist job run dir {a.run_dir} does not exist'."]

    def test_unwritable_file_under_the_automatic_folder_is_only_information(self, adaptor, log, monkeypatch, fr):
        a = adaptor()
        run = make_run_dir(a)
        (run / "rank_0.json").mkdir()  # a folder in the file's place: the write fails even for root
        monkeypatch.setattr(fr.Baseglyphs, "AUTO_CREATED_FANRUNNER_DIR", str(Path(a.job_dir)))
        a.state = S.ready
        path = str(run / "rank_0.json")
        info = [m for m in messages(log, "INFO") if m.startswith("Could not persist")]
        assert len(info) == 1 and info[0].startswith(f"Could not persist executor state file {path} '")
        assert info[0].endswith(f"'. Note: This is common for temporary run folders in {a.job_dir}")
        assert not messages(log, "ERROR")

    def test_the_file_is_replaced_whole(self, adaptor, monkeypatch):
        """A reader never finds a truncated or half-written state file: the
        record is written beside it and renamed into place."""
        a = adaptor()
        run = make_run_dir(a)
        a.state = S.ready
        seen = []
        real_open, real_os_open = open, os.open

        def opened(file):
            if Path(file).parent == run:
                seen.append((Path(file).name, (run / "rank_0.json").read_text()))

        def watching_open(file, mode="r", *args, **kwargs):
            if "w" in mode:
                opened(file)
            return real_open(file, mode, *args, **kwargs)

        def watching_os_open(file, flags, *args, **kwargs):
            if flags & (os.O_WRONLY | os.O_RDWR):
                opened(file)
            return real_os_open(file, flags, *args, **kwargs)

        monkeypatch.setattr("builtins.open", watching_open)
        monkeypatch.setattr(os, "open", watching_os_open)
        a.state = S.running
        assert seen and all(name != "rank_0.json" and text == '{"rank":0,"instance_id":"w0","state":"ready"}'
                            for name, text in seen)
        assert sorted(p.name for p in run.iterdir()) == ["logs", "rank_0.json"]
        assert json.loads((run / "rank_0.json").read_text())["state"] == "running"

    def test_concurrent_writers_leave_the_latest_record(self, adaptor):
        a = adaptor()
        run = make_run_dir(a)
        a.state = S.running

        def sample(i):
            a.executor.used_ram = i
            a._FanrunnerAdaptor__persist_executor_file()

        threads = [threading.Thread(target=sample, args=(i,)) for i in range(1, 20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        record = json.loads((run / "rank_0.json").read_text())
        assert record["state"] == "running" and record["used_ram"] == a.executor.used_ram


class TestRefresh:
    def test_reads_every_other_rank_and_never_its_own(self, adaptor, monkeypatch):
        a = adaptor(rank=2, n=4)
        make_run_dir(a)
        for r in range(4):
            write_rank(a, r, executor_json(r, S.ready, used_ram=r + 10))
        a.executor.state = S.pending
        a._FanrunnerAdaptor__refresh_executors_state()
        assert [(e.state, e.used_ram) for e in a.executors] == [
            (S.ready, 10), (S.ready, 11), (S.pending, None), (S.ready, 13)]
        assert a.executors[0] is not None and a.executor is a.executors[2]

    def test_empty_missing_and_broken_files(self, adaptor, log):
        a = adaptor(n=4)
        make_run_dir(a)
        write_rank(a, 1, "")
        write_rank(a, 2, "{")
        before = list(a.executors)
        a._FanrunnerAdaptor__refresh_executors_state()
        assert a.executors == before and a.executors[1] is before[1]
        warnings = messages(log, "WARNING")
        assert len(warnings) == 1 and warnings[0].startswith(f"Could not read {a.run_dir}/rank_2.json. ")

    def test_agent_loads_the_coordinators_configuration_only_when_it_has_no_list(self, adaptor, make_conf):
        a = adaptor(rank=1, n=None, retries=9)
        make_run_dir(a)
        Path(a._run_config_file_path).write_text(make_conf(3, retries=4).model_dump_json(exclude_unset=True))
        a._FanrunnerAdaptor__refresh_executors_state()
        assert (a.world_size, a.retries, a.coordinator_instance_id) == (3, 4, "w0")
        loaded = a.fanrunner_conf
        Path(a._run_config_file_path).write_text("{broken")
        a._FanrunnerAdaptor__refresh_executors_state()
        assert a.fanrunner_conf is loaded

    @pytest.mark.parametrize("rank, n, config, error", [
        (0, None, None, "Coordinator must have executors state known at start."),
        (1, None, None, ""),
        (1, None, "{}", "Agent could not load distributed job config from coordinator"),
    ])
    def test_refresh_failures(self, adaptor, rank, n, config, error):
        a = adaptor(rank=rank, n=n)
        make_run_dir(a)
        if config is not None:
            Path(a._run_config_file_path).write_text(config)
        with pytest.raises(AssertionError) as e:
            a._FanrunnerAdaptor__refresh_executors_state()
        assert str(e.value) == error

    def test_broken_configuration_file_reaches_the_agent(self, adaptor):
        import pydantic
        a = adaptor(rank=1, n=None)
        make_run_dir(a)
        Path(a._run_config_file_path).write_text('{"executors": "none"}')
        with pytest.raises(pydantic.ValidationError):
            a._FanrunnerAdaptor__refresh_executors_state()


class TestQueries:
    @pytest.mark.parametrize("states, ready", [
        ([None, S.ready, S.ready], True),
        ([None, S.ready, None], False),
        ([S.running, S.ready, S.pending], False),
        ([S.ready, S.running, S.ready], False),
        ([None], True),
        ([], True),
    ])
    def test_all_agents_ready(self, adaptor, states, ready):
        a = adaptor(n=None, executors=[{"rank": r, "instance_id": f"w{r}", "state": s}
                                       for r, s in enumerate(states)])
        assert a._FanrunnerAdaptor__all_agents_are_ready() is ready

    @pytest.mark.parametrize("executors, state, running", [
        ([{"rank": 0, "instance_id": "w0", "state": "running"}], S.running, True),
        ([{"rank": 0, "instance_id": "w0"}], S.pending, False),
        ([{"rank": 1, "instance_id": "w1", "state": "running"}], S.pending, False),
        ([], S.pending, False),
    ])
    def test_coordinator_state(self, adaptor, executors, state, running):
        a = adaptor(n=None, executors=executors)
        assert (a._coordinator_state, a._coordinator_is_running()) == (state, running)

    def test_coordinator_state_follows_each_refresh(self, adaptor):
        a = adaptor(rank=1)
        make_run_dir(a)
        assert a._coordinator_state == S.pending
        write_rank(a, 0, executor_json(0, S.running))
        a._FanrunnerAdaptor__refresh_executors_state()
        assert a._coordinator_state == S.running
