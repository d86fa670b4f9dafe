"""Launch records: launch configuration, credentials, node states and the
additional parameters of a launch."""
import base64
import types

import pytest

from kelvaracore import skyframe
from kelvaracore.skyframe import (AdditionalParams, AWSCloudAuth, CloudAuth, CloudAuthFactory, CloudInstanceConfig,
                                  LocalCloudAuth, NodeState)

SECRET, TOKEN = "wJalrXUtnFEMI/K7MDENG/bPxRfiCY", "FwoGZXIvYXdzEJr//////////session"


def test_launch_configuration_gets_a_new_random_uuid():
    a, b = CloudInstanceConfig(10, {"k": 1}, None, "w"), CloudInstanceConfig(10, {"k": 1}, None, "w")
    assert a.uuid != b.uuid
    for u in (a.uuid, b.uuid):
        assert len(u) == 36 and [i for i, ch in enumerate(u) if ch == "-"] == [8, 13, 18, 23] and u[14] == "4"
    assert list(vars(a)) == ["uuid", "disk_size", "launch_instance_settings", "instance_template", "name"]
    assert (a.disk_size, a.launch_instance_settings, a.name) == (10, {"k": 1}, "w")
    assert vars(CloudInstanceConfig())["name"] is None


# --- credentials ----------------------------------------------------------------

def test_cloud_auth_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        CloudAuth()
    assert CloudAuth.__abstractmethods__ == frozenset({"to_dict", "get_ready", "is_ready"})


def test_local_credentials():
    auth = LocalCloudAuth()
    assert (auth.to_dict(), str(auth), auth.is_ready, auth.get_ready()) == (
        {"cloud": "local"}, "Local Cloud Auth - none needed", True, None)


@pytest.mark.parametrize("cloud", ["Local", "LOCAL", "local"])
def test_factory_reads_local_in_any_case(cloud):
    assert type(CloudAuthFactory.from_dict({"cloud": cloud})) is LocalCloudAuth


@pytest.mark.parametrize("d, error, text", [
    ({"cloud": "k8s"}, SystemError, "Unknown cloud k8s"),
    ({"cloud": 7}, SystemError, "Unknown cloud 7"),
    ({}, KeyError, "'cloud'"),
    ({"cloud": "aws", "aws_access_key_id": "a"}, KeyError, "'aws_secret_access_key'"),
])
def test_factory_failures(d, error, text):
    with pytest.raises(error) as e:
        CloudAuthFactory.from_dict(d)
    assert str(e.value) == text


def test_factory_reads_aws_keys_as_text():
    auth = CloudAuthFactory.from_dict({"cloud": "aws", "aws_access_key_id": "AKIA1", "aws_secret_access_key": SECRET,
                                       "aws_session_token": None, "aws_profile": None})
    assert type(auth) is AWSCloudAuth and auth.aws_session_token == "None" and auth.aws_profile == "None"
    assert auth.to_dict() == {"cloud": "AWS", "aws_access_key_id": "AKIA1", "aws_secret_access_key": SECRET,
                              "aws_session_token": "None", "aws_profile": "None"}


def test_aws_credentials_are_retired_and_keep_secrets_out_of_text():
    auth = AWSCloudAuth("AKIA1", SECRET, TOKEN)
    assert auth.is_ready and auth.aws_session_token == TOKEN
    text = str(auth)
    assert text.startswith("aws_access_key_id: AKIA1 - aws_secret_access_key: ")
    assert text.endswith(" - aws_profile: None") and " - aws_session_token : " in text
    for shown in (text, repr(auth), f"{auth}"):
        assert SECRET not in shown and TOKEN not in shown and SECRET[:8] not in shown
    assert str(AWSCloudAuth("AKIA1", "other", "x")) == text  # the same mask whatever the values
    with pytest.raises(SystemError, match="^AWS AMIs are retired$"):
        auth.get_ready()


@pytest.mark.parametrize("read", [lambda a: a.aws_access_key_id, lambda a: a.to_dict(), str])
def test_aws_credentials_without_keys_raise_retired(read):
    auth = AWSCloudAuth(aws_profile="dev")
    assert not auth.is_ready and auth._needs_populating_access_key()
    with pytest.raises(SystemError, match="^AWS AMIs are retired$"):
        read(auth)


def test_aws_secret_key_alone_missing_raises():
    with pytest.raises(SystemError, match="retired"):
        AWSCloudAuth("AKIA1").aws_secret_access_key


# --- node states ------------------------------------------------------------------

STATES = [("UNKNOWN", "Unknown", "Unknown", "Unknown", "UNKNOWN"),
          ("PENDING", "Pending", "Pending", "Pending", "PENDING"),
          ("STARTING", "Starting", "Starting", "Starting", None),
          ("RUNNING", "Running", "Running", "Running", "RUNNING"),
          ("STOPPING", "Stopping", "Stopping", "Stopping", None),
          ("SHUTTING_DOWN", "Shutting-down", "Shutting Down", "Shutting-down", "TERMINATING"),
          ("STOPPED", "Stopped", "Stopped", "Stopped", None),
          ("TERMINATED", "Terminated", "Terminated", "Terminated", None),
          ("CAPACITY_NOT_AVAILABLE", "Provisioning", "Provisioning", None, "CAPACITY_NOT_AVAILABLE"),
          ("FAILED", "Failed", "Failed", None, "FAILED")]


def test_node_state_members():
    assert [(m.name, m.value, m.display_title, m.aws_state, m.k8s_state) for m in NodeState] == STATES
    for m in NodeState:
        assert isinstance(m, str) and m == m.value and str(m) == m.value and f"{m}" == m.value
        assert "{:>15}".format(m) == m.value.rjust(15)
    assert NodeState("Running") is NodeState.RUNNING and NodeState["SHUTTING_DOWN"].value == "Shutting-down"
    assert NodeState.RUNNING != "RUNNING"


@pytest.mark.parametrize("lookup, value, member", [
    ("from_k8s_value", "TERMINATING", "SHUTTING_DOWN"),
    ("from_k8s_value", "CAPACITY_NOT_AVAILABLE", "CAPACITY_NOT_AVAILABLE"),
    ("from_k8s_value", None, "STARTING"),
    ("from_aws_value", None, "CAPACITY_NOT_AVAILABLE"),
    ("from_aws_value", "Shutting-down", "SHUTTING_DOWN"),
    ("from_value", "Running", "RUNNING"),
    ("from_value", NodeState.RUNNING, "RUNNING"),
    ("from_value", "Provisioning", "CAPACITY_NOT_AVAILABLE"),
])
def test_node_state_lookups(lookup, value, member):
    assert getattr(NodeState, lookup)(value) is NodeState[member]


@pytest.mark.parametrize("lookup, value, message", [
    ("from_k8s_value", "running", "K8s state running is not a valid Worker state"),
    ("from_k8s_value", "STOPPED", "K8s state STOPPED is not a valid Worker state"),
    ("from_value", "RUNNING", "state RUNNING is not a valid Worker state"),
    ("from_value", None, "state None is not a valid Worker state"),
    ("from_aws_value", 3, "AWS state 3 is not a valid Worker state"),
])
def test_node_state_lookup_failures(lookup, value, message):
    with pytest.raises(ValueError) as e:
        getattr(NodeState, lookup)(value)
    assert str(e.value) == message


# --- additional parameters ------------------------------------------------------------

@pytest.fixture
def conf(monkeypatch):
    """The user configuration the parameters read, with both settings off."""
    c = types.SimpleNamespace(network__bypass_ssl_verification=False, cloud__google_maps_api_key="")
    monkeypatch.setattr(skyframe, "basetuning_glbl", c)
    monkeypatch.delenv("KVR_LOG_LEVEL", raising=False)
    monkeypatch.delenv("KVR_MODULES_LOG_LEVEL", raising=False)
    return c


@pytest.mark.parametrize("env, expected", [
    ({}, {}),
    ({"KVR_LOG_LEVEL": "INFO"}, {}),
    ({"KVR_LOG_LEVEL": "DEBUG"}, {"KVR_LOG_LEVEL": "DEBUG"}),
    ({"KVR_LOG_LEVEL": "info"}, {"KVR_LOG_LEVEL": "info"}),
    ({"KVR_MODULES_LOG_LEVEL": "kelvara.core:DEBUG"}, {"KVR_MODULES_LOG_LEVEL": "kelvara.core:DEBUG"}),
])
def test_defaults_from_log_levels(conf, monkeypatch, env, expected):
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    assert AdditionalParams().to_dict() == expected


def test_defaults_from_user_configuration(conf):
    conf.network__bypass_ssl_verification = True
    conf.cloud__google_maps_api_key = "maps-key"
    assert AdditionalParams().to_dict() == {"bypass_ssl_verification": True, "GOOGLE_MAPS_API_KEY": "maps-key"}


def test_given_dictionary_is_the_store_and_keeps_its_keys(conf, monkeypatch):
    monkeypatch.setenv("KVR_LOG_LEVEL", "DEBUG")
    conf.cloud__google_maps_api_key = "maps-key"
    empty = {}
    p = AdditionalParams(empty)
    assert p.to_dict() is empty and empty == {"KVR_LOG_LEVEL": "DEBUG", "GOOGLE_MAPS_API_KEY": "maps-key"}
    kept = {"KVR_LOG_LEVEL": None, "GOOGLE_MAPS_API_KEY": ""}
    assert AdditionalParams(kept).to_dict() == {"KVR_LOG_LEVEL": None, "GOOGLE_MAPS_API_KEY": ""}
    other = AdditionalParams(empty)
    other.set("x", 1)
    assert p.to_dict()["x"] == 1


def test_setters(conf):
    p = AdditionalParams()
    p.set_bypass_ssl_verification()
    assert p.to_dict() == {"bypass_ssl_verification": False}
    script = "echo 'héllo ✓'\n"
    p.set_startup_script(script)
    assert base64.b64decode(p.to_dict()["startup_script_b64"]).decode("utf-8") == script
    p.set_startup_script("")
    assert p.to_dict()["startup_script_b64"] == ""
    p.set_image_pull_policy("Never")
    assert p.to_dict()["image_conf_dict"] == {"pull_policy": "Never"}
    p.to_dict()["image_conf_dict"]["registry"] = "r"
    p.set_image_pull_policy("Always")
    assert p.to_dict()["image_conf_dict"] == {"pull_policy": "Always", "registry": "r"}
    p.set_image_conf_dict({"registry": "other"})
    assert p.to_dict()["image_conf_dict"] == {"registry": "other"}
    dist = {"auto_distributed": True}
    p.set_distributed_conf_dict(dist)
    assert p.to_dict()["distributed_conf_dict"] is dist


@pytest.mark.parametrize("policy", ["always", "", None, "Sometimes"])
def test_pull_policy_is_checked(conf, policy):
    p = AdditionalParams()
    with pytest.raises(AssertionError) as e:
        p.set_image_pull_policy(policy)
    assert str(e.value) == "image_pull_policy must be either 'Always', 'IfNotPresent', 'Never'"
    assert p.to_dict() == {}


@pytest.mark.parametrize("script", [b"bytes", 5, None, "\udcff"])
def test_startup_script_must_be_text(conf, script):
    p = AdditionalParams()
    with pytest.raises((AttributeError, UnicodeEncodeError)):
        p.set_startup_script(script)
    assert "startup_script_b64" not in p.to_dict()
