"""The region's timed deployment lists against the console stand-in, on the
module's fake clock: when they reload, what a read hands out, and failed loads."""
import datetime

import pytest
import requests

from kelvaracore.api_k8s import AddOn
from regions_testkit import later, messages
from standins.console_api import API

# (property, console path, reload period in seconds)
LISTS = [
    ("model_prefix_list", "modelhost/model-prefixes/", 30),
    ("model_list", "modelhost/models/", 15),
    ("app_list", "apphost/apps/", 15),
    ("app_prefix_list", "apphost/app-prefixes/", 30),
    ("model_deployment_list", "modelhost/model-deployments/", 30),
    ("app_deployment_setting_list", "apphost/app-deployments/", 30),
    ("addon_list", "externalservice/externalservices/", 30),
]
ADDONS = API + "externalservice/externalservices/"


@pytest.fixture
def filled(console):
    """One record in every list."""
    console.models[7] = {"id": 7, "name": "m1", "model_prefix": console.model_prefixes[0], "model_versions": []}
    console.apps[8] = {"id": 8, "name": "a1", "app_prefix": console.app_prefixes[0], "app_versions": []}
    console.external_services = [{"service_type": "grafana", "key": "g1", "name": "G"}]
    return console


@pytest.mark.parametrize("name, path, period", LISTS, ids=[row[0] for row in LISTS])
def test_a_list_reloads_only_when_older_than_its_period(default_region, filled, clock, name, path, period):
    count = lambda: filled.count(API + path)  # noqa: E731
    first = getattr(default_region, name)
    assert count() == 1 and len(first) == 1 and first.read_only
    cached = getattr(default_region, "_Region__" + name)
    assert not cached.read_only and first is not cached and first[0] is cached[0]
    later(clock, period)
    second = getattr(default_region, name)
    assert count() == 1 and second is not first and second[0] is first[0]
    later(clock, 0.001)
    getattr(default_region, name)
    assert count() == 2
    clock.now -= datetime.timedelta(hours=1)  # set back: fresh until the age exceeds the period again
    getattr(default_region, name)
    assert count() == 2
    getattr(default_region, "reload_" + name)()
    assert count() == 3 and first[0].__class__ is getattr(default_region, name)[0].__class__


def test_a_failed_load_is_logged_once_per_period(default_region, console, clock, records):
    console.fail(API + "modelhost/models/", 500, {"msg": "down", "details": "d"}, times=None)
    listed = default_region.model_list
    assert list(listed) == [] and listed.read_only
    (error,) = messages(records, "ERROR")
    assert error.startswith("Could not load models: Could not get model list.")
    default_region.model_list
    assert console.count(API + "modelhost/models/") == 1 and len(messages(records, "ERROR")) == 1


def test_a_raising_console_keeps_the_previous_list_for_the_period(default_region, filled, clock):
    assert [a.name for a in default_region.app_list] == ["a1"]
    filled.stop()  # nothing answers now
    with pytest.raises(requests.exceptions.ConnectionError):
        default_region.reload_app_list()
    assert [a.name for a in default_region.app_list] == ["a1"]


def test_addons_are_built_with_the_region_and_a_failed_load_raises_each_time(default_region, console, clock):
    console.external_services = [{"service_type": t, "key": k, "name": k}
                                 for t, k in [("grafana", "g1"), ("airflow", "w1"), ("mlflow", "e1")]]
    addons = default_region.addon_list
    assert [a.key for a in addons] == ["g1", "w1", "e1"]
    assert all(isinstance(a, AddOn) and a.region is default_region for a in addons)
    loaded = default_region._Region__addon_list_last_loaded
    later(clock, 31)
    console.fail(ADDONS, 500, {"msg": "no add-ons"}, times=None)
    for calls in (2, 3):
        with pytest.raises(ConnectionError, match="^Could not load Add-ons: "):
            default_region.addon_list
        assert console.count(ADDONS) == calls
    assert default_region._Region__addon_list_last_loaded == loaded and len(default_region._Region__addon_list) == 3
