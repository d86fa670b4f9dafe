"""Region: its key and host, text forms, equality, default flag, and a
constructor that only stores its login and builds the console client."""
import pytest

from kelvaracore.api_k8s import K8sConfig
from kelvaracore.deckcaller import Deckcaller
from kelvaracore.skyframe import K8sRegion
from kelvaracore.util import KvrList
from kelvaracore.zonewarden import Region
from regions_testkit import messages

CACHES = ["addon", "worker", "model_prefix", "model_deployment", "model", "app_prefix", "app_deployment_setting",
          "app", "connection", "worker_size", "worker_image"]


@pytest.mark.parametrize("url, username, host_dns, key", [
    ("https://kelvara.example.com", "ada", "kelvara.example.com", "ada@kelvara.example.com"),
    ("http://h:1/", None, "h:1/", "None@h:1/"),
    ("kelvara.example.com", "ada", "kelvara.example.com", "ada@kelvara.example.com"),
    ("https://https://h/api", "ada", "h/api", "ada@h/api"),
    ("https://http://h", "ada", "h", "ada@h"),
])
def test_key_and_host_drop_only_the_schemes(url, username, host_dns, key):
    r = Region(url, username=username)
    assert (r.host_dns, r.key) == (host_dns, key)


def test_constructor_keeps_the_login_and_builds_one_client_without_a_request(console):
    r = Region(console.url, "ada@example.com", "ada", "rt", "at")
    fields = list(vars(r))
    assert fields[:7] == ["url", "email", "username", "refresh_token", "_access_token", "_running_on_a_notebook",
                          "_console_client"]
    assert fields[7:] == [f"_Region__{n}_list{s}" for n in CACHES for s in ("", "_last_loaded")]
    assert all(type(getattr(r, f"_Region__{n}_list")) is KvrList and getattr(r, f"_Region__{n}_list") == []
               for n in CACHES)
    assert all(getattr(r, f"_Region__{n}_list_last_loaded") is None for n in CACHES)
    assert r._running_on_a_notebook is None and r.refresh_token == "rt" and r._access_token == "at"
    client = r.console_client
    assert isinstance(client, Deckcaller) and client is r._console_client
    assert isinstance(r._get_k8s_region(), K8sRegion) and r._get_k8s_region() is client.region
    login = client.region.k8s_config
    assert (login.host_url, login.refresh_token, login.email, login.access_token) == (console.url, "rt",
                                                                                       "ada@example.com", "at")
    assert login.password is None
    assert sum(console.calls.values()) == 0
    r.refresh_token = ""  # later changes do not reach the client
    assert r.console_client.k8s_token_manager.refresh_token == "rt"


def test_text_forms(conf, log_records):
    records = log_records("kelvara.core.region")
    r = Region("https://h", "a@x.com", "ada\nlovelace\r")
    assert r.get_csv_header() == "key,url,username,email,is_default"
    assert str(r) == "ada lovelace @h,https://h,ada lovelace ,a@x.com,False"
    assert repr(r).split("\n")[2] == "username: ada lovelace "
    default = Region("https://h", "a@x.com", "ada")
    default.set_default()
    assert repr(default).split("\n") == ["key: ada@h", "url: https://h", "username: ada", "email: a@x.com",
                                         "is_default: True"]
    assert not messages(records, "WARNING")
    comma = Region("https://h", "a,b@x.com", "bob")
    shown = repr(comma)
    assert shown == str(comma) == "bob@h,https://h,bob,a,b@x.com,False"
    assert len(messages(records, "WARNING")) == 1


def test_equality_by_key_only_and_no_hash():
    a = Region("https://h", "a@x.com", "ada", "t1")
    b = Region("http://h", "other@x.com", "ada", "t2", "at")
    assert a == b and not (a != b) and a != Region("https://h", username="bob")
    for other in (None, "ada@h", 1):
        with pytest.raises(AttributeError, match="^Not comparing to a region object$"):
            a == other
    with pytest.raises(TypeError):
        {a}
    with pytest.raises(TypeError):
        hash(b)


def test_is_default_follows_the_saved_default_key(conf):
    r = Region("https://h", username="ada")
    assert not r.is_default
    conf.k8s__default_region_key = "ada@h"
    assert r.is_default
    conf.k8s__default_region_key = "bob@h"
    assert not r.is_default


def test_set_default_stores_the_key_of_an_unsaved_region(conf, log_records):
    records = log_records("kelvara.core.region")
    Region("https://nowhere", username="ada").set_default()
    assert conf.k8s__default_region_key == "ada@nowhere"
    assert messages(records, "INFO") == ["Changed default region to: ada@nowhere"]
