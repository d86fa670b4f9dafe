"""The job records of the package's uncompiled layer (their JSON forms) and
the machine figures that utilization measuring reads."""
import os
import stat

import pytest

from kelvaracore.api_base import FanrunnerConfig, FanrunnerExecutor, FanrunnerExecutorState, FanrunnerType
from kelvaracore.util import Stats


class TestRecords:
    def test_configuration_json_holds_the_given_and_assigned_fields(self):
        c = FanrunnerConfig(job_type="dask", job_dir=None, executors=[{"rank": 0, "instance_id": "a"}], memory_gb=16)
        c.coordinator_port = 8786
        c.executors[0].state = FanrunnerExecutorState.ready
        text = c.model_dump_json(exclude_unset=True)
        assert text == ('{"job_type":"dask","job_dir":null,"executors":[{"rank":0,"instance_id":"a","state":"ready"}],'
                        '"coordinator_port":8786,"memory_gb":16}')
        back = FanrunnerConfig.model_validate_json(text)
        assert (back.job_type, back.executors[0].state, back.retries) == (
            FanrunnerType.dask, FanrunnerExecutorState.ready, None)

    def test_executor_json_leaves_out_none(self):
        e = FanrunnerExecutor(rank=1, instance_id="w1", state="ready", used_ram=None)
        assert e.model_dump_json(exclude_none=True) == '{"rank":1,"instance_id":"w1","state":"ready"}'

    @pytest.mark.parametrize("field, value", [("memory_gb", 4.5), ("memory_gb", 16), ("retries", 0)])
    def test_numbers_keep_their_kind(self, field, value):
        got = getattr(FanrunnerConfig(**{field: value}), field)
        assert got == value and type(got) is type(value)

    def test_members(self):
        assert [m.value for m in FanrunnerType] == [
            "python", "dask", "ray", "spark", "torch", "deepspeed", "fairscale", "horovod", "custom"]
        assert all(FanrunnerType) and [m.value for m in FanrunnerExecutorState] == [
            "pending", "ready", "running", "completed", "failed", "killed"]

    def test_bad_input_raises_the_validation_error(self):
        import pydantic
        with pytest.raises(pydantic.ValidationError):
            FanrunnerConfig.model_validate_json('{"executors": [{"rank": "x"}]}')


class TestStats:
    def test_memory_figures_in_bytes(self):
        total, used = Stats.get_memory_stats()
        assert isinstance(total, int) and isinstance(used, int) and 0 < used < total

    @pytest.fixture
    def fake_smi(self, tmp_path, monkeypatch):
        def install(script):
            smi = tmp_path / "bin" / "nvidia-smi"
            smi.parent.mkdir(exist_ok=True)
            smi.write_text("#!/bin/sh\n" + script)
            smi.chmod(smi.stat().st_mode | stat.S_IEXEC)
            monkeypatch.setenv("PATH", f"{smi.parent}{os.pathsep}{os.environ['PATH']}")
        return install

    def test_gpu_rows_of_nvidia_smi(self, fake_smi):
        fake_smi('echo "10, 20, 30"\necho "5, 25, 30"\n')
        assert Stats.get_gpu_stats_for_nvidia() == [["10", "20", "30"], ["5", "25", "30"]]

    @pytest.mark.parametrize("script", ["exit 9\n", None])
    def test_no_gpu_figures_without_a_working_nvidia_smi(self, fake_smi, monkeypatch, tmp_path, script):
        if script:
            fake_smi(script)
        else:
            monkeypatch.setenv("PATH", str(tmp_path / "empty"))
        assert Stats.get_gpu_stats_for_nvidia() == []
