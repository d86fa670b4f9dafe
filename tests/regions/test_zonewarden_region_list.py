"""The saved logins as regions: the list, lookups by key or host, the
remembered region, the default region and its fallback to a login from the
environment, and the region a worker configuration names."""
import json

import pytest

from kelvaracore.api_base import WorkerConfig
from kelvaracore.api_k8s import K8sConfig
from kelvaracore.zonewarden import Region, regions
from kelvaracore.basetuning import Basetuning
from regions_testkit import another_process, messages, saved_keys

NOT_FOUND = (". Please verify. If the problem persists, try logging out from all regions and re-login to reset "
             "region configuration.")
NO_DEFAULT = ("Unable to retrieve the default Kelvara AI region. It appears that no valid login credentials are "
              "saved, and an automatic login via OS environment variables also failed. Please explicitly log in "
              "using 'kvr.auth.login()' to troubleshoot.\nError details: ")


def login(url, user, token="rt"):
    return K8sConfig(host_url=url, email=f"{user}@x.com", username=user, refresh_token=token)


@pytest.fixture
def saved(conf):
    """a@h and b@h (https), c@k (http); the last saved, c@k, is the default."""
    conf.save_k8s_config_list([login("https://h", "a"), login("https://h", "b"), login("http://k", "c")])
    return conf


def test_no_saved_login(conf, log_records):
    listed = regions.get_region_list()
    assert listed == [] and listed.read_only
    with pytest.raises(ConnectionError) as e:
        regions.get_region("https://h")
    assert str(e.value) == "Could not locate region: h" + NOT_FOUND
    with pytest.raises(ConnectionError) as e:
        regions.current_region()
    assert str(e.value).startswith(NO_DEFAULT + "Please provide Kelvara AI service URL")
    with pytest.raises(SystemError, match="^No region key provided and the default cannot be located. Please "
                                          "consider reconfiguring$"):
        regions.get_region()


def test_list_builds_new_regions_and_skips_logins_without_refresh_token(saved, log_records):
    records = log_records("kelvara.core.region")
    saved.save_k8s_config_list(saved.get_k8s_config_list() + [login("https://n", "d", token="")])
    listed = regions.get_region_list()
    assert [r.key for r in listed] == ["a@h", "b@h", "c@k"] and listed.read_only
    with pytest.raises(TypeError):
        listed.append(listed[0])
    assert listed[0].url == "https://h" and listed[0].email == "a@x.com" and listed[0]._access_token is None
    assert regions.get_region_list()[0] is not listed[0]
    assert messages(records, "WARNING") == ["Could not locate refresh token for region: d@n"] * 2
    with pytest.raises(ConnectionError, match="^Could not locate region: d@n"):
        regions.get_region("d@n")


@pytest.mark.parametrize("key, found", [
    ("h", "a@h"), ("https://h", "a@h"), ("http://h", "a@h"), ("b@h", "b@h"), ("https://b@h", "b@h"),
    ("k", "c@k"), ("x@h", None), ("a@k", None), ("c", None),
])
def test_lookup_by_key_or_host(saved, key, found):
    if found is None:
        with pytest.raises(ConnectionError, match="^Could not locate region: "):
            regions.get_region(key)
        return
    r = regions.get_region(key)
    assert r.key == found
    # A lookup through plain http of a login saved for https keeps the https URL.
    assert r.url == ("http://k" if found == "c@k" else "https://h")


def test_the_remembered_region(saved):
    a = regions.get_region("a@h")
    assert regions.get_region("h") is a and regions.current_region() is a and regions.get_region() is a
    b = regions.get_region("b@h")
    assert regions.current_region() is b
    again = regions.get_region("a@h")
    assert again is not a and again == a
    # A change of the default key leaves the remembered region current.
    assert regions.set_default_region("b@h", "ignored", x=1) is True and saved.k8s__default_region_key == "b@h"
    assert regions.current_region() is again and regions.get_region() is again
    regions.logout()
    assert regions.current_region() is again


def test_default_key_without_a_remembered_region(saved):
    assert regions.get_region().key == "c@k" and regions.get_default_region().key == "c@k"
    Region("https://nowhere", username="z").set_default()
    with pytest.raises(ConnectionError, match="^Could not locate region: z@nowhere"):
        regions.get_default_region()


def test_set_default_region(saved, log_records):
    records = log_records("kelvara.core.region")
    assert regions.set_default_region("https://h") is True and saved.k8s__default_region_key == "a@h"
    assert regions.set_default_region("http://nope") is False and saved.k8s__default_region_key == "a@h"
    assert messages(records, "ERROR") == ["Could not locate region: nope"]


# -- the default key beside other processes ----------------------------------------------

def test_a_login_logged_out_elsewhere_is_never_made_the_default(conf, run_py, log_records):
    records = log_records("kelvara.core.region")
    conf.save_k8s_config_list([login("https://h", "x"), login("https://k", "y")])   # read here: x and y
    another_process(run_py, 'regions.logout("x@h", all_regions=False)')
    assert regions.set_default_region("x@h") is False
    assert messages(records, "ERROR") == [
        "Could not make x@h the default region: its login is no longer saved (logged out elsewhere)"]
    assert saved_keys(conf) == ["y@k"] and conf.k8s__default_region_key == "y@k"
    assert another_process(run_py, "print(regions.get_default_region().key)").split() == ["y@k"]


@pytest.mark.parametrize("users", [["ann", "wes", "bob"], ["ann", "bob", "wes"]],
                         ids=["default bob", "default wes"])
def test_a_logout_keeps_the_default_another_process_chose(conf, run_py, users):
    conf.save_k8s_config_list([login("https://h", u) for u in users])   # read here: the last the default
    another_process(run_py, 'assert regions.set_default_region("ann@h")')
    regions.logout("wes@h", all_regions=False)
    assert saved_keys(conf) == ["ann@h", "bob@h"]
    assert conf.k8s__default_region_key == Basetuning().k8s__default_region_key == "ann@h"


def test_default_region_from_the_environment(conf, console, monkeypatch):
    monkeypatch.setenv("KVR_URL", console.url)
    monkeypatch.setenv("KVR_TOKEN", console.make_token("refresh"))
    r = regions.get_default_region()
    assert r.key == "ada@" + console.url.replace("http://", "") and conf.k8s__default_region_key == r.key
    assert regions._regions__last_region is None
    assert regions.current_region() is regions.current_region() == r


@pytest.mark.parametrize("config, key", [
    (None, "c@k"), ({}, "c@k"), ("", "c@k"), (WorkerConfig(service_url="https://h", email="b@x.com"), "c@k"),
    ({"worker_size": "Small"}, "c@k"),
    ({"service_url": "https://h", "email": "b@x.com"}, "b@h"),
    ({"service_url": "http://h", "email": "b@x.com"}, "b@h"),
    ({"url": "https://h", "service_url": "https://k", "email": "a@x.com"}, "a@h"),
    ({"url": "https://h", "email": "no-at-sign", "username": "b"}, "b@h"),
    ({"url": "https://h"}, "a@h"),
    ('{"service_url": "https://h", "email": "b@x.com"}', "b@h"),
])
def test_region_factory_finds_saved_regions(saved, config, key):
    r = regions.region_factory(config)
    assert r.key == key and r is regions.current_region()
    assert r.url == {"c@k": "http://k"}.get(key, "https://h")


def test_region_factory_reads_a_json_file(saved, tmp_path):
    path = tmp_path / "worker.json"
    path.write_text(json.dumps({"service_url": "https://h", "email": "b@x.com"}))
    assert regions.region_factory(str(path)).key == "b@h"


def test_region_factory_with_a_login_of_its_own(saved):
    r = regions.region_factory({"url": "https://elsewhere", "email": "z@x.com", "refresh_token": "t"})
    assert (r.key, r.email, r.refresh_token) == ("z@elsewhere", "z@x.com", "t")
    assert regions.current_region() is not r and regions.current_region().key == "c@k"


@pytest.mark.parametrize("config, error, text", [
    ({"url": "https://h", "email": ""}, AssertionError, "No email located"),
    ({"url": "https://h", "email": "nope"}, ValueError, "Invalid email nope"),
    ({"url": "https://h", "refresh_token": "t"}, ValueError,
     "If a refresh token is provided, email must also be provided."),
    ({"url": "https://h", "email": "@x.com", "refresh_token": "t"}, AssertionError, "No username located"),
])
def test_region_factory_refusals(saved, config, error, text):
    with pytest.raises(error) as e:
        regions.region_factory(config)
    assert str(e.value) == text
