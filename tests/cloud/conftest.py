"""Fixtures of the cloud data model tests: saved region logins in the test's
own core.conf, and a region list that starts unbuilt in every test."""
import pytest

from kelvaracore import skyframe


@pytest.fixture(autouse=True)
def fresh_region_list(monkeypatch):
    monkeypatch.setattr(skyframe.CloudRegions, "_region_list", None)


@pytest.fixture
def saved_logins(home, monkeypatch):
    """saved_logins(*logins) saves the logins into ~/.kelvara/core.conf and
    makes the module read its configuration back from that file."""
    from kelvaracore.basetuning import Basetuning

    def _save(*logins):
        Basetuning().save_k8s_config_list(list(logins))
        conf = Basetuning()
        monkeypatch.setattr(skyframe, "basetuning_glbl", conf)
        return conf

    return _save
