"""Region records and the process-wide region list."""
import getpass
import hashlib
import threading
import uuid

import pytest

from skyframe_testkit import login
from kelvaracore.skyframe import AWSRegion, CloudRegion, CloudRegions, K8sRegion, LocalRegion

EU = login("eu1.example", "ann", "europe")


def test_k8s_region_identity_comes_from_its_login():
    r = K8sRegion(EU, name="", long_name="Long", short_name="Short")
    assert (r.cloud, r.name, r.long_name, r.short_name) == ("k8s", "k8s", "eu1.example", "eu1.example")
    assert (r.is_k8s, r.is_local, r.is_aws, r.is_local_container) == (True, False, False, False)
    assert str(r) == "ann@eu1.example"
    assert (r.hash_text, r.hash_key, r.key) == (EU.hash_text, EU.hash_key, EU.key)
    assert r.uuid == str(uuid.UUID(EU.hash_key))
    assert K8sRegion(EU, "europe").name == "europe"


@pytest.mark.parametrize("d, kind, fields, flags", [
    ({"cloud": "K8S", "name": "n", "long_name": "l", "short_name": "s"}, CloudRegion, ("K8S", "n", "l", "s"),
     (False, False, False)),
    ({"cloud": "AWS", "name": "us-east-1", "long_name": "l", "short_name": "s"}, CloudRegion,
     ("AWS", "us-east-1", "l", "s"), (False, False, False)),
    ({"cloud": "local", "name": "local", "long_name": "l", "short_name": "s"}, CloudRegion,
     ("local", "local", "l", "s"), (False, False, False)),
    ({"cloud": "x", "name": 5, "long_name": 6, "short_name": None}, CloudRegion, ("x", "5", "6", "None"),
     (False, False, False)),
])
def test_from_dict_makes_plain_regions_unless_cloud_is_exactly_k8s(d, kind, fields, flags):
    r = CloudRegion.from_dict(d)
    assert type(r) is kind
    assert (r.cloud, r.name, r.long_name, r.short_name) == fields
    assert (r.is_k8s, r.is_aws, r.is_local) == flags


def test_k8s_region_round_trips_with_its_login():
    d = K8sRegion(EU, "europe").to_dict()
    assert list(d) == ["cloud", "name", "long_name", "short_name", "k8s_config"]
    d["long_name"] = d["short_name"] = "edited"
    back = CloudRegion.from_dict(d)
    assert type(back) is K8sRegion
    assert (back.cloud, back.name, back.long_name, back.short_name) == ("k8s", "europe", "eu1.example", "eu1.example")
    assert back.hash_key == EU.hash_key


def test_from_dict_without_an_entry_raises_key_error():
    with pytest.raises(KeyError):
        CloudRegion.from_dict({"cloud": "AWS", "name": "n"})


def test_equality_by_cloud_and_name_only():
    other_login = login("us1.example", "bob")
    a, b = K8sRegion(EU), K8sRegion(other_login)
    assert a == b and a.hash_key != b.hash_key
    assert LocalRegion() == CloudRegion("local", "local", "x", "y")
    assert AWSRegion("n", "l", "s") != CloudRegion("aws", "n", "l", "s")
    for value in ("k8s", 5, None, object()):
        assert (a == value) is False and a != value
    assert CloudRegion.__hash__ is None and K8sRegion.__hash__ is None


def test_local_region_identity():
    r = LocalRegion()
    assert (r.cloud, r.name, r.long_name, r.short_name, r.k8s_config) == (
        "local", "local", "Local File System", "Local", None)
    assert str(r) == "Local File System"
    assert r.hash_text == "local-local"
    assert r.hash_key == hashlib.md5(b"local-local").hexdigest()
    assert r.uuid.replace("-", "") == r.hash_key and [len(p) for p in r.uuid.split("-")] == [8, 4, 4, 4, 12]
    assert LocalRegion.__doc__ == "Local file system, the most primitive region"


@pytest.mark.parametrize("region", [LocalRegion(), AWSRegion("n", "l", "s"), CloudRegion("c", "n", "l", "s")])
def test_only_k8s_regions_have_a_key(region):
    with pytest.raises(NotImplementedError) as e:
        region.key
    assert str(e.value) == ""
    assert region.is_local_container is False


def test_username_falls_back_to_the_os_user(monkeypatch, capsys):
    class BrokenLogin:
        host_dns = "h.example"

        @property
        def username(self):
            raise RuntimeError("no user")

    assert K8sRegion(BrokenLogin()).username == getpass.getuser()
    assert capsys.readouterr().out == "ERROR: Could not get user name from k8s_config. Err: no user\n"
    with pytest.raises(RuntimeError):
        str(K8sRegion(BrokenLogin()))

    def fail():
        raise OSError("no user database")

    monkeypatch.setattr(getpass, "getuser", fail)
    assert LocalRegion().username == "kelvara_ai"


def test_k8s_region_needs_a_login():
    with pytest.raises(AttributeError):
        K8sRegion(None)


# --- the region list ---------------------------------------------------------

def test_list_is_built_once_from_saved_logins(saved_logins):
    saved_logins()
    first = CloudRegions.get_available_regions_list()
    assert first == [] and CloudRegions.get_available_regions_list() is first
    saved_logins(EU)
    assert CloudRegions.get_available_regions_list() is first
    CloudRegions.reset_region_list()
    regions = CloudRegions.get_available_regions_list()
    assert regions is not first and [(r.name, r.long_name) for r in regions] == [("europe", "eu1.example")]


def test_find_matches_cloud_and_name_without_case_first_login_first(saved_logins):
    saved_logins(EU, login("eu2.example", "bob", "europe"), login("us1.example", "cy"))
    found = CloudRegions.find("K8S", "Europe")
    assert type(found) is K8sRegion and found.long_name == "eu1.example"
    assert CloudRegions.find("k8s", "K8S").long_name == "us1.example"  # no region name: "k8s"
    with pytest.raises(SystemError) as e:
        CloudRegions.find("local", "local")
    assert str(e.value) == "Could not find local local"


@pytest.mark.parametrize("cloud, name, text", [
    ("k8s", "europe", "Could not find k8s europe"),
    (None, 5, "Could not find None 5"),  # nothing to compare with: only the look-up fails
])
def test_find_without_saved_logins_fails_the_look_up(saved_logins, cloud, name, text):
    saved_logins()
    with pytest.raises(SystemError) as e:
        CloudRegions.find(cloud, name)
    assert str(e.value) == text


def test_find_with_hash_key(saved_logins):
    saved_logins(EU)
    assert CloudRegions.find_with_hash_key(EU.hash_key).long_name == "eu1.example"
    assert CloudRegions.find_with_hash_key(EU.hash_key.upper()) is None
    assert CloudRegions.find_with_hash_key("0" * 32) is None


def test_k8s_regions_are_asked_afresh(saved_logins):
    saved_logins(EU)
    a, b = CloudRegions.get_k8s_regions(), CloudRegions.get_k8s_regions()
    assert a == b and a is not b and a[0] is not b[0]


L1 = [K8sRegion(EU), LocalRegion()]


@pytest.mark.parametrize("one, two, same", [
    ([], [], False),
    (None, L1, False),
    (L1, L1, True),
    (L1, list(reversed(L1)), False),
    (L1, L1[:1], False),
    ([K8sRegion(EU)], [K8sRegion(login("eu2.example", "ann"))], False),  # equal, different keys
])
def test_region_lists_compare_by_hash_key_in_order(one, two, same):
    assert CloudRegions.are_region_lists_same(one, two) is same


def test_held_lock_times_out_after_three_seconds(monkeypatch):
    lock = threading.Lock()
    monkeypatch.setattr(CloudRegions, "_region_list_lock", lock)
    before = CloudRegions._region_list = ["kept"]
    lock.acquire()
    try:
        with pytest.raises(TimeoutError) as e:
            CloudRegions._set_region_list([])
        assert e.value.args == ()
        assert CloudRegions._region_list is before
    finally:
        lock.release()
    CloudRegions.reset_region_list()
    assert CloudRegions._region_list is None and not lock.locked()


def test_aws_regions_table():
    regions = CloudRegions.get_aws_regions()
    assert len(regions) == 26 and all(type(r) is AWSRegion and r.is_aws for r in regions)
    assert (regions[0].name, regions[0].long_name, regions[0].short_name) == (
        "us-east-1", "AWS US East (N. Virginia)", "AWS N. Virginia")
    sa = [r for r in regions if r.name == "sa-east-1"][0]
    assert (sa.long_name, sa.short_name) == ("AWS South America (São Paulo)", "AWS São Paulo")
    assert regions[-1].name == "us-gov-west-1"


def test_local_region_is_new_each_time():
    a, b = CloudRegions.get_local_region(), CloudRegions.get_local_region()
    assert type(a) is LocalRegion and a == b and a is not b
