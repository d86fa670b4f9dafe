"""The settings catalogue: sizes, counters, organisation state, flags, the
container engine, the user name and the map key."""
import configparser
import logging

import pytest

from basetuning_testkit import count_saves, logs, make, user_file  # noqa: F401


@pytest.mark.parametrize("prop, stored, expected, error", [
    ("cloud__upload_chunk_mb", 1000, 1000, ""),
    ("cloud__default_cpu_node_disk_size", 20, 20, ""),
    ("cloud__default_cpu_node_disk_size", 19, 50, "Must be >= 20"),
    ("cloud__default_gpu_node_disk_size", 60, 60, ""),
    ("cloud__default_gpu_node_disk_size", 59, 100, "Must be >= 60"),
    ("cloud__default_gpu_node_disk_size", 100001, 100, "Must be <= 100000"),
])
def test_sizes(make, prop, stored, expected, error):
    conf = make(user=f"[cloud]\n{prop.split('__')[1]} = {stored}\n")
    assert getattr(conf, prop) == expected
    assert conf.validation_error == error


def test_disk_size_floor_applies_to_a_lower_default(make):
    conf = make(user="[cloud]\ndefault_cpu_node_disk_size = 5\n",
                default="[cloud]\ndefault_cpu_node_disk_size = 5\n")
    with pytest.raises(AssertionError):  # the default itself fails "Must be >= 20"
        conf.cloud__default_cpu_node_disk_size


def test_node_counter_from_defaults_and_increment(make, user_file):
    conf = make(user="[cloud]\nupload_chunk_mb = 10\n")
    assert conf.cloud__latest_node_number == 0
    assert "latest_node_number = 0" in user_file.read_text()
    conf.increment_cloud_latest_node_number()
    conf.increment_cloud_latest_node_number()
    assert make().cloud__latest_node_number == 2


def test_unreadable_node_counter_resets_to_zero(make, user_file):
    conf = make(user="[cloud]\nlatest_node_number = 7%\n", default="[other]\nx = 1\n")
    assert conf.cloud__latest_node_number == 0
    assert "latest_node_number = 0" in user_file.read_text()
    conf.increment_cloud_latest_node_number()
    assert conf.cloud__latest_node_number == 1


NO_DEFAULTS = "[cloud]\nupload_chunk_mb = 10\n"


def test_guarded_settings_fall_back_silently(make, home, logs):
    conf = make(default=NO_DEFAULTS)
    saves = count_saves(conf)
    assert conf.org_config__refresh_interval_in_minutes == 1440
    assert conf.org_config__hash_value is None
    assert conf.org_config__last_check_date is None
    assert conf.container__engine == conf.cnt_eng == "docker"
    assert conf.cloud__always_wait_until_cloud_vendor_ready is False
    assert conf.cloud__never_wait_until_cloud_vendor_ready is False
    assert conf.cloud__local_container_enabled is False
    assert conf.cloud__preview_saas is False
    assert conf.cloud__google_maps_api_key == ""
    assert conf.development_settings__profiler_node_second == 0
    assert saves == []                                      # reading falls back, writes nothing
    conf.org_config__refresh_interval_in_minutes = 1440    # equals the fallback: written all the same
    conf.cnt_eng = "docker"
    conf.cloud__google_maps_api_key = None
    assert len(saves) == 3
    again = make(default=NO_DEFAULTS)
    assert (again.config["org_config"]["refresh_interval"], again.config["container"]["engine"],
            again.config["cloud"]["google_maps_api_key"]) == ("1440", "docker", "")
    assert not logs.messages(logging.WARNING) and not logs.messages(logging.ERROR)


def test_hash_value_saved_at_each_write_and_text_only(make):
    conf = make(default=NO_DEFAULTS)
    saves = count_saves(conf)
    conf.org_config__hash_value = "abc%1"
    conf.org_config__hash_value = "abc%1"
    assert len(saves) == 2
    assert make(default=NO_DEFAULTS).org_config__hash_value == "abc%1"
    with pytest.raises(TypeError):
        conf.org_config__hash_value = 5
    assert conf.config["org_config"]["hash_value"] == "abc%1"


def test_last_check_date_saves_every_time(make):
    conf = make()
    saves = count_saves(conf)
    conf.org_config__last_check_date = 1700000000.5
    conf.org_config__last_check_date = 1700000000.5
    assert len(saves) == 2
    assert make().org_config__last_check_date == 1700000000.5


def test_container_engine_alias(make, user_file):
    conf = make()
    saves = count_saves(conf)
    conf.cnt_eng = "podman"
    assert conf.container__engine == "podman" and len(saves) == 1
    p = configparser.ConfigParser()
    p.read(user_file)
    assert p["container"]["engine"] == "podman"


def test_google_maps_key_cleared_by_none(make):
    conf = make()
    conf.cloud__google_maps_api_key = "KEY"
    assert make().cloud__google_maps_api_key == "KEY"
    conf.cloud__google_maps_api_key = None
    assert make().cloud__google_maps_api_key == ""


def test_profiler_seconds_read_from_user_file_only(make, user_file):
    conf = make(user="[cloud]\nupload_chunk_mb = 10\n")
    before = user_file.read_text()
    assert conf.development_settings__profiler_node_second == 0
    assert user_file.read_text() == before
    assert make(user="[development_settings]\nprofiler_node_second = 30\n").development_settings__profiler_node_second == 30


@pytest.mark.parametrize("stored", ["other = 1", "profiler_node_second = abc"])
def test_profiler_seconds_unreadable_in_user_file(make, stored):
    assert make(user=f"[development_settings]\n{stored}\n").development_settings__profiler_node_second == 0


def test_disk_size_beyond_machine_integers(make):
    conf = make(user="[cloud]\ndefault_cpu_node_disk_size = 5\n",
                default="[cloud]\ndefault_cpu_node_disk_size = 100000000000000000000000\n")
    assert conf.cloud__default_cpu_node_disk_size == 10 ** 23  # the default passes "Must be >= 20"
    assert conf.validation_error == "Must be >= 20"


def test_current_username(make, monkeypatch, logs):
    import getpass

    conf = make()
    assert conf.current_username == getpass.getuser()

    def fails():
        raise OSError("no user")

    monkeypatch.setattr(getpass, "getuser", fails)
    assert conf.current_username == "kelvara_ai"
    record, = [r for r in logs.records if r.levelno == logging.ERROR]
    assert record.getMessage() == "Could not run getpass" and record.exc_info


def test_retired_development_ami(make):
    conf = make()
    with pytest.raises(SystemError, match="^AWS AMIs are retired$"):
        conf.development_settings__use_development_ami
    with pytest.raises(SystemError, match="^AWS AMIs are retired$"):
        conf.development_settings__use_development_ami = True


@pytest.mark.parametrize("prop", ["cloud__upload_chunk_mb", "cloud__preview_saas", "log_path",
                                  "proxy_enabled", "current_username", "cloud_default_config"])
def test_read_only_properties(make, prop):
    conf = make()
    with pytest.raises(AttributeError):
        setattr(conf, prop, 1)
