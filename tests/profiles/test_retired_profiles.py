"""Retired cloud account profiles and key pairs, and the profile sections of
core.conf that the manager still reads and writes."""
import inspect

import pytest

import kelvaracore.skytuning as skytuning_mod
from kelvaracore.sealwarden import KeyPairManager
from kelvaracore.skytuning import Skytuning, SkytuningManager
from config.basetuning_testkit import make, user_file  # noqa: F401  (fixtures)

RETIRED = "AWS AMIs are retired"


def bare_profile():
    """A profile object that skipped the retired constructor."""
    return object.__new__(Skytuning)


@pytest.mark.parametrize("call", [
    lambda: Skytuning(),
    lambda: Skytuning("GCP", secret_key="s3cr3t"),
    lambda: Skytuning.from_conf_dict({}),
    lambda: bare_profile().is_ready,
    lambda: bare_profile().to_conf_dict(),
    lambda: bare_profile().set_skytuning_cloud_region(),
    lambda: hash(bare_profile()),
    lambda: bare_profile().unique_id,
    lambda: bare_profile() == bare_profile(),
    lambda: KeyPairManager("keys"),
    lambda: KeyPairManager.is_key_pair_temp("x"),
    lambda: KeyPairManager._create_key_pair_name_with_try_count("p", 1),
    lambda: KeyPairManager._get_key_pair_name_prefix_for(None, None, 2024, 1, False),
    lambda: KeyPairManager.get_latest_key_pair_name_and_path(object(), "region", "auth", "user"),
])
def test_retired_members_raise(call):
    with pytest.raises(SystemError, match=RETIRED) as info:
        call()
    assert "s3cr3t" not in str(info.value)


def test_argument_errors_come_first():
    with pytest.raises(TypeError, match="argument"):
        KeyPairManager.get_latest_key_pair_name_and_path(object(), "region", "auth")
    with pytest.raises(TypeError):
        KeyPairManager()


def test_signatures_and_class_values():
    params = inspect.signature(Skytuning).parameters
    assert list(params) == ["cloud", "profile", "account_id", "user_name", "access_key", "secret_key",
                            "cloud_region_name", "instance_profile_name", "mfa_device"]
    assert params["cloud"].default == "AWS" and params["mfa_device"].default is None
    sig = inspect.signature(KeyPairManager.get_latest_key_pair_name_and_path)
    assert sig.parameters["is_temp"].default is False
    assert (KeyPairManager.START_STR, KeyPairManager.TEMP_START_STR) == ("kelvara", "temp_kelvara")
    assert hasattr(KeyPairManager, "_KeyPairManager__get_file_which_starts_with")


def test_comparing_with_another_kind():
    with pytest.raises(AttributeError, match="'other' must be type of Skytuning"):
        bare_profile() == 1


@pytest.fixture
def conf(make, monkeypatch):
    """make_conf(user_text) -> the user configuration the manager sees."""
    def _conf(text):
        c = make(user=text)
        monkeypatch.setattr(skytuning_mod, "basetuning_glbl", c)
        return c
    return _conf


def test_no_profiles(conf, user_file, core_log):
    conf("[cloud]\ndefault_config = -1\n")
    before = user_file.read_bytes()
    m = SkytuningManager()
    assert list(vars(m)) == ["basetuning", "logger"]
    assert m.get_cloud_config_list() == [] and m.get_default_skytuning() is None
    assert m.get_skytuning(object()) is None
    assert m.delete_cloud_config(bare_profile()) is False
    assert user_file.read_bytes() == before
    assert core_log == []


def test_stored_profile_meets_the_retirement(conf, user_file, core_log):
    conf("[cloud]\ndefault_config = 0\n\n[cloud_config_0]\nprofile = p\n")
    before = user_file.read_bytes()
    m = SkytuningManager()
    warnings = [r for r in core_log if r.getMessage() == "Could not get default skytuning"]
    assert len(warnings) == 1 and warnings[0].exc_info
    for op in (m.get_cloud_config_list, lambda: m.get_skytuning(object()),
               lambda: m.delete_cloud_config(bare_profile()), lambda: m.set_cloud_config_list([bare_profile()])):
        with pytest.raises(SystemError, match=RETIRED):
            op()
    assert user_file.read_bytes() == before


def test_writing_the_empty_list(conf, user_file):
    c = conf("[cloud]\ndefault_config = 0\n\n[cloud_config_0]\nprofile = p\n\n[cloud_config_1]\nprofile = q\n")
    m = SkytuningManager()
    m.set_cloud_config_list([])
    assert "cloud_config_" not in user_file.read_text() and c.cloud__default_config_index == 0
    m.set_cloud_config_list([], -1)
    assert c.cloud__default_config_index == -1 and "default_config = -1" in user_file.read_text()


def test_delete_needs_a_profile(conf):
    conf("[cloud]\ndefault_config = -1\n")
    with pytest.raises(AssertionError, match="You must provide a skytuning to delete"):
        SkytuningManager().delete_cloud_config(None)


def test_startup_failure_is_logged_and_construction_completes(conf, core_log):
    conf("[cloud]\ndefault_config = -1\n")

    class Broken(SkytuningManager):
        def get_default_skytuning(self):
            raise RuntimeError("store unreadable")

    m = Broken()
    assert list(vars(m)) == ["basetuning", "logger"]
    errors = [r for r in core_log if r.getMessage() == "Could not startup SkytuningManager"]
    assert len(errors) == 1 and errors[0].exc_info[0] is RuntimeError
