"""Saved region logins, cloud configurations and defined connections."""
import configparser
import logging

import pytest

from basetuning_testkit import count_saves, logs, make, user_file  # noqa: F401
from kelvaracore.api_k8s import K8sConfig

DUPLICATES = "While saving region info, some regions appeared multiple times. Saved the last one."


def login(host, email, user, token):
    return K8sConfig(host_url=f"https://{host}", email=email, username=user, refresh_token=token)


A = login("one.example", "a@x.io", "ann", "tok-a")
B = login("two.example", "b@x.io", "bob", "tok-b%1")
A2 = login("one.example", "a@x.io", "ann2", "tok-a2")


def sections(path):
    p = configparser.ConfigParser()
    p.read(path, encoding="utf-8")
    return p


def test_repeated_login_keeps_the_last_in_the_first_place(make, user_file, logs):
    conf = make()
    conf.save_k8s_config_list([A, B, A2])
    saved = sections(user_file)
    assert saved["k8s_config_0"]["refresh_token"] == "tok-a2"
    assert saved["k8s_config_1"]["refresh_token"] == "tok-b%1"
    assert not saved.has_section("k8s_config_2")
    assert saved["k8s"]["default_region_key"] == B.key == "bob@two.example"
    assert logs.messages(logging.INFO).count(DUPLICATES) == 1
    back = make().get_k8s_config_list()
    assert [(c.username, c.refresh_token, c.host_dns) for c in back] == [
        ("ann2", "tok-a2", "one.example"), ("bob", "tok-b%1", "two.example")]


def test_kept_password_and_names_read_back(make):
    conf = make()
    a = A.model_copy()
    a.region_name, a.cluster_name = "eu", "c1"
    a.set_password("p@ss:%w")
    conf.save_k8s_config_list([a])
    back, = make().get_k8s_config_list()
    assert (back.password_in_plain_text, back.region_name, back.cluster_name) == ("p@ss:%w", "eu", "c1")
    assert "p@ss" not in repr(back) and "tok-a" not in repr(back)


def test_pair_saved_twice_becomes_one_default(make):
    conf = make()
    conf.save_k8s_config_list([A, A2])
    assert [c.username for c in conf.get_k8s_config_list()] == ["ann2"]
    assert conf.k8s__default_region_key == A2.key


def test_empty_login_list_leaves_no_default_key(make, logs):
    conf = make()
    conf.save_k8s_config_list([A, B])
    conf.save_k8s_config_list([])
    assert conf.get_k8s_config_list() == []
    # the default key names a saved login or none
    assert conf.k8s__default_region_key == make().k8s__default_region_key == ""
    assert DUPLICATES not in logs.messages()


def test_default_region_key_setter_saves_every_write(make, user_file):
    conf = make()
    saves = count_saves(conf)
    conf.k8s__default_region_key = ""  # the default file's value: written all the same
    assert len(saves) == 1 and sections(user_file)["k8s"]["default_region_key"] == ""
    conf.config.remove_section("k8s")
    conf.k8s__default_region_key = "ann@one.example"
    assert sections(user_file)["k8s"]["default_region_key"] == "ann@one.example"


def test_nothing_saved_yet(make):
    conf = make(user="[cloud]\ndefault_config = 0\n")
    assert conf.get_k8s_config_list() == []
    assert conf.cloud_config_list == []
    assert conf.linkledger_confs.linkledger_conf_list == []
    assert conf.cloud_default_config is None


@pytest.mark.parametrize("index", [5, -1])
def test_default_cloud_config_out_of_range(make, index):
    conf = make()
    conf.cloud_config_list = [{"name": "a"}, {"name": "b"}]
    conf.config.set("cloud", "default_config", str(index))
    assert conf.cloud__default_config_index == index
    assert conf.cloud_default_config is None


def test_add_cloud_config_as_default(make, user_file):
    conf = make()
    conf.cloud_config_list = [{"name": "a"}, {"name": "b"}]
    conf.add_cloud_config_as_default({"name": "c", "size": 3})
    saved = sections(user_file)
    assert dict(saved["cloud_config_2"]) == {"name": "c", "size": "3"}
    assert saved["cloud"]["default_config"] == "2"
    assert make().cloud_default_config == {"name": "c", "size": "3"}


def test_unreadable_default_index_is_none(make, logs):
    conf = make(user="[cloud]\ndefault_config = 1%\n")
    assert conf.cloud__default_config_index is None
    assert "Could not read default config index" in logs.messages(logging.WARNING)


def test_defined_connections_round_trip(make, user_file):
    from kelvaracore.conf_model import DefinedConnectionConfiguration, DefinedConnectionConfigurations

    conf = make()
    holder = DefinedConnectionConfigurations(linkledger_conf_list=[
        DefinedConnectionConfiguration(uuid="u1", key="Connections/db", cloud="k8s", region_name="eu",
                                       conn_conf={"password": "s3cr%t"}, can_write=True, owner_email="a@x.io")])
    saves = count_saves(conf)
    conf.linkledger_confs = holder
    conf.linkledger_confs = holder
    assert len(saves) == 2
    back = make().linkledger_confs
    assert back == holder
    assert back is not make().linkledger_confs


@pytest.mark.parametrize("data", ["", None])
def test_empty_connections_section_reads_empty(make, data):
    user = "[connections]\n" + ("" if data is None else f"data = {data}\n")
    assert make(user=user).linkledger_confs.linkledger_conf_list == []


def test_invalid_connections_text(make):
    conf = make(user="[connections]\ndata = not*base64\n")
    with pytest.raises(IOError, match="^Could not read defined connections. ") as err:
        conf.linkledger_confs
    assert err.value.__cause__ is not None


@pytest.mark.parametrize("saved", [
    '{"linkledger_conf_list": [{"conn_conf": {"password": "S3cretPw"}}',  # cut short
    '{"linkledger_conf_list": {"password": "S3cretPw"}}',
])
def test_unreadable_connections_keep_secrets_out_of_the_error(make, saved):
    import base64

    conf = make(user="[connections]\ndata = " + base64.b64encode(saved.encode()).decode() + "\n")
    with pytest.raises(IOError, match="^Could not read defined connections. ") as err:
        conf.linkledger_confs
    assert "S3cretPw" not in str(err.value) and "S3cretPw" not in str(err.value.__cause__)


class _NoKey:
    host_dns, email = "one.example", "a@x.io"

    def to_dict(self):
        return {"email": self.email}


class _BrokenEmail(_NoKey):
    @property
    def email(self):
        raise RuntimeError("no e-mail")


@pytest.mark.parametrize("record, error", [
    (_NoKey(), AttributeError),  # fails on its key, after the logins are rewritten
    (_BrokenEmail(), RuntimeError),
    (None, AttributeError),
])
def test_records_without_identity_raise(make, record, error):
    conf = make()
    with pytest.raises(error):  # an error of the interpreter, never the end of the process
        conf.save_k8s_config_list([A, record])


def test_default_cloud_config_with_a_huge_index(make):
    conf = make()
    big = 10 ** 25
    conf.config.add_section(f"cloud_config_{big}")
    conf.config.set(f"cloud_config_{big}", "name", "far")
    conf.config.set("cloud", "default_config", str(big))
    assert conf.cloud_default_config == {"name": "far"}
