"""Default ports by job type and the preparation of a job configuration's
ports; job folders in and out of their home-relative form, and a job's
configuration read from its run folder."""
import json

import pytest

from kelvaracore.api_base import FanrunnerConfig, FanrunnerType

from fanrunner_testkit import messages


@pytest.mark.parametrize("job_type, ports", [
    (FanrunnerType.python, (52000, None)), (FanrunnerType.custom, (52000, None)),
    (FanrunnerType.spark, (7077, [4040, 7078, 7079])), (FanrunnerType.dask, (8786, [8787])),
    (FanrunnerType.ray, (6379, [8265, 10001])), (FanrunnerType.torch, (29500, None)),
    (FanrunnerType.deepspeed, (29500, None)), (FanrunnerType.fairscale, (29500, None)),
    (FanrunnerType.horovod, (12355, [29501])),
])
def test_default_ports(fr, job_type, ports):
    assert fr.FanrunnerHelper.get_default_ports(job_type) == ports


def test_default_ports_read_the_constants_and_give_a_new_list(fr, monkeypatch):
    h = fr.FanrunnerHelper
    first = h.get_default_ports(FanrunnerType.ray)[1]
    first.append(1)
    assert h.get_default_ports(FanrunnerType.ray)[1] == [8265, 10001]
    monkeypatch.setattr(fr.FanrunnerDefaults, "DASK_WEB_UI_PORT", 9999)
    assert h.get_default_ports(FanrunnerType.dask) == (8786, [9999])


def test_unknown_job_type_has_no_default_ports(fr):
    with pytest.raises(NotImplementedError, match="^Default ports for Job Type: not-known is not implemented. "
                                                  "Please select the port your job needs explicitly.$"):
        fr.FanrunnerHelper.get_default_ports(None)


class TestPrepare:
    def test_spark_without_ports_gets_both_with_two_info_lines(self, fr, log):
        conf = FanrunnerConfig(job_type="spark")
        assert fr.FanrunnerHelper.prepare_fanrunner_config_or_get_none(conf) is conf
        assert (conf.coordinator_port, conf.additional_ports) == (7077, [4040, 7078, 7079])
        assert messages(log, "INFO") == [
            "Coordinator port not defined, defaulting to: 7077 for spark",
            "Additional ports are not defined, defaulting to: [4040, 7078, 7079] for spark"]

    @pytest.mark.parametrize("fields", [
        {"auto_distributed": True, "job_type": "spark"},
        {"coordinator_port": 1, "additional_ports": [2]},  # job type None too: nothing to prepare
    ])
    def test_nothing_to_prepare(self, fr, log, fields):
        conf = FanrunnerConfig(**fields)
        before = conf.model_dump()
        assert fr.FanrunnerHelper.prepare_fanrunner_config_or_get_none(conf) is None
        assert conf.model_dump() == before and log == []

    @pytest.mark.parametrize("fields, ports, lines", [
        ({"job_type": "python", "coordinator_port": 5}, (5, None), 0),  # prepared, unchanged
        ({"job_type": "dask", "additional_ports": []}, (8786, []), 1),  # an empty list is set
    ])
    def test_fills_only_what_is_none(self, fr, log, fields, ports, lines):
        conf = FanrunnerConfig(**fields)
        assert fr.FanrunnerHelper.prepare_fanrunner_config_or_get_none(conf) is conf
        assert (conf.coordinator_port, conf.additional_ports) == ports and len(log) == lines

    def test_unknown_job_type_changes_nothing(self, fr, log):
        conf = FanrunnerConfig(additional_ports=[1])
        with pytest.raises(NotImplementedError, match="not-known"):
            fr.FanrunnerHelper.prepare_fanrunner_config_or_get_none(conf)
        assert conf.coordinator_port is None and log == []


class TestUserFriendlyPaths:
    @pytest.mark.parametrize("path, shown", [
        ("{h}", "~"), ("{h}/", "~/"), ("{h}/jobs/a", "~/jobs/a"),
        ("/elsewhere{h}/x", "/elsewhere{h}/x"),
        # a sibling that merely starts with the same letters is not below the
        # home folder: "~ser2/x" would be user ser2's home to a shell
        ("{h}ser2/x", "{h}ser2/x"),
    ])
    def test_to_user_friendly(self, fr, home, path, shown):
        h = str(home)
        assert fr.FanrunnerHelper.to_user_friendly_dir(path.format(h=h)) == shown.format(h=h)

    @pytest.mark.parametrize("path, real", [
        ("~", "{h}"), ("~/a~b", "{h}/a~b"), ("/x/~/y", "/x/~/y"),
        # "~name" is another user's home to a shell, never this home followed by "name"
        ("~other/x", "~other/x"), ("~root/x", "~root/x"), ("~x.csv", "~x.csv"),
    ])
    def test_from_user_friendly_expands_only_the_leading_tilde(self, fr, home, path, real):
        assert fr.FanrunnerHelper.from_user_friendly_dir(path) == real.format(h=str(home))

    def test_round_trip_below_home(self, fr, home):
        h = fr.FanrunnerHelper
        assert h.from_user_friendly_dir(h.to_user_friendly_dir(f"{home}/jobs/a")) == f"{home}/jobs/a"


class TestReadFromDisk:
    def test_reads_the_published_configuration_under_the_expanded_folder(self, fr, home):
        (home / "jobs").mkdir()
        run = home / "jobs" / "run" / "j1"
        run.mkdir(parents=True)
        (run / "kvr_fanrunner.json").write_text(json.dumps({"job_type": "dask", "coordinator_port": 8786}))
        conf = fr.FanrunnerHelper._read_coordinator_info_from_disk("~/jobs", "j1")
        assert isinstance(conf, FanrunnerConfig) and (conf.job_type, conf.coordinator_port) == ("dask", 8786)

    def test_missing_file_is_shown_in_home_form(self, fr, home):
        with pytest.raises(FileNotFoundError, match=r"^~/jobs/run/j1/kvr_fanrunner\.json is missing$"):
            fr.FanrunnerHelper._read_coordinator_info_from_disk("~/jobs", "j1")

    def test_folder_in_place_of_the_file_fails_opening(self, fr, job_dir):
        (job_dir / "run" / "j1" / "kvr_fanrunner.json").mkdir(parents=True)
        with pytest.raises(IsADirectoryError):
            fr.FanrunnerHelper._read_coordinator_info_from_disk(str(job_dir), "j1")
