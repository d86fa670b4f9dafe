"""Utilization measuring: memory and GPU memory figures of the own executor
record, peaks, when the record is persisted, and the end of measuring on a
state change or a failure. The loop runs on the test's thread with the
module's sleep hook counting the cycles."""
import pytest

from kelvaracore.api_base import FanrunnerExecutorState as S
from fanrunner_testkit import messages

MB = 1024 * 1024


class FakeStats:
    memory = [(4096 * MB, 800 * MB)]
    gpus = []
    gpu_calls = 0

    @classmethod
    def get_memory_stats(cls):
        return cls.memory[0] if len(cls.memory) == 1 else cls.memory.pop(0)

    @classmethod
    def get_gpu_stats_for_nvidia(cls):
        cls.gpu_calls += 1
        return cls.gpus


@pytest.fixture
def sampler(fr, adaptor, monkeypatch):
    """sampler(cycles, memory=..., gpus=..., gpu_count=0, **fields) -> (adaptor,
    persist count, sleeps): runs `_measure_utilization` for `cycles` cycles
    (the state leaves `running` during the last sleep)."""
    def run(cycles, memory=None, gpus=None, gpu_count=0, **fields):
        stats = type("Stats", (FakeStats,), {"memory": list(memory or FakeStats.memory), "gpus": gpus or [],
                                             "gpu_calls": 0})
        monkeypatch.setattr(fr, "Stats", stats)
        a = adaptor(**fields)
        monkeypatch.setenv("KVR_GPU_COUNT", str(gpu_count))
        a.fanrunner_conf.executors[0].state = S.running
        persists, sleeps = [], []
        monkeypatch.setattr(a, "_FanrunnerAdaptor__persist_executor_file",
                            lambda: persists.append(a.executor.model_copy()))

        def sleep(seconds):
            sleeps.append(seconds)
            if len(sleeps) >= cycles:
                a.executor.state = S.completed

        monkeypatch.setattr(fr, "_sleep", sleep)
        a._measure_utilization()
        return a, persists, sleeps, stats
    return run


def test_figures_without_gpus_are_persisted_every_cycle(sampler, log):
    a, persists, sleeps, stats = sampler(2)
    e = a.executor
    assert (e.total_ram, e.used_ram, e.peak_ram) == (4096, 800, 800)
    assert (e.used_vram, e.peak_vram, e.reserved_vram, e.total_vram) == (0, 0, 0, 0)
    assert len(persists) == 2 and sleeps == [3, 3] and stats.gpu_calls == 0
    assert messages(log, "INFO") == ["Starting to measure utilization (RAM, VRAM etc.)"]


@pytest.mark.parametrize("used, stored", [(1572864, 2), (2621440, 2), (3670016, 4), (524288, 0)])
def test_megabytes_round_half_to_even(sampler, used, stored):
    a, *_ = sampler(1, memory=[(4096 * MB, used)])
    assert a.executor.used_ram == stored


def test_gpu_texts_are_summed_and_reported(sampler, log):
    a, persists, _, stats = sampler(1, gpu_count=2, gpus=[["10", "20", "30"], [5, 25.7, "30"]])
    e = a.executor
    assert (e.used_vram, e.peak_vram, e.reserved_vram, e.total_vram) == (15, 15, 45, 60)
    assert [m for m in messages(log, "DEBUG") if m.startswith("Reporting")] == [
        "Reporting GPU usage for gpu: 0 used: 10 reserved: 20 total: 30",
        "Reporting GPU usage for gpu: 1 used: 5 reserved: 25.7 total: 30"]


def test_no_gpu_entries_with_a_gpu_count(sampler):
    a, persists, _, stats = sampler(2, gpu_count=1)
    assert stats.gpu_calls == 2 and a.executor.total_vram == 0 and len(persists) == 2


def test_peak_stays_and_unchanged_figures_are_not_persisted(sampler):
    gpus = [["1", "2", "3"]]
    a, persists, _, _ = sampler(4, gpu_count=1, gpus=gpus,
                                memory=[(4096 * MB, 800 * MB), (4096 * MB, 700 * MB), (4096 * MB, 700 * MB)])
    assert (a.executor.used_ram, a.executor.peak_ram) == (700, 800)
    assert [(p.used_ram, p.peak_ram) for p in persists] == [(800, 800), (700, 800)]


def test_a_state_change_during_the_sleep_ends_without_another_sample(sampler):
    a, persists, sleeps, _ = sampler(1)
    assert len(persists) == 1 and len(sleeps) == 1


def test_not_running_at_the_start_writes_only_the_start_message(fr, adaptor, log, monkeypatch):
    monkeypatch.setattr(fr, "Stats", None)
    a = adaptor()
    a._measure_utilization()
    assert messages(log) == ["Starting to measure utilization (RAM, VRAM etc.)"]


@pytest.mark.parametrize("fields, memory, gpus, persisted, error", [
    ({"measure_utilization_interval": 0}, None, None, 1, "measure_utilization_interval must be >= 1"),
    ({}, [(1, 2, 3)], None, 0, None),
    ({}, None, [["1", "2"]], 0, None),
    ({}, None, [["1", "2", "x"]], 0, None),
])
def test_a_failure_ends_measuring_for_good(sampler, log, fields, memory, gpus, persisted, error):
    a, persists, sleeps, _ = sampler(5, memory=memory, gpus=gpus, gpu_count=1 if gpus else 0, **fields)
    errors = [r for r in log if r.levelname == "ERROR"]
    assert len(errors) == 1 and errors[0].getMessage().startswith("Could not update GPU usage. ")
    assert errors[0].exc_info and len(persists) == persisted and sleeps == []
    if error:
        assert errors[0].getMessage() == "Could not update GPU usage. " + error
