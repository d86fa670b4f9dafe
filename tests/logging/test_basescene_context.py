"""The run-time context read from the environment."""
import base64
import binascii
import json
from datetime import datetime
from types import SimpleNamespace

import pytest

from kelvaracore import basescene as bs
from kelvaracore.basescene import Basescene

CONTEXT_VARS = (
    "KUBERNETES_SERVICE_HOST", "CONTAINER_RUNNING", "container", "CONTAINER", "KVR_CORE_STATELESS",
    "KVR_K8S_HOSTS", "KVR_API_TOKEN", "KVR_PRIMARY_PROTOCOL", "KVR_USER_EMAIL", "KVR_USER_ID", "KVR_USERNAME",
    "K8S_WORKER_NODE_INSTANCE_ID", "KVR_NAMESPACE", "KVR_DISTRIBUTED_CONF", "KVR_MODEL_DEPLOYMENT_KEY",
    "KVR_APP_ID", "KVR_APP_PREFIX", "KVR_APP_NAME", "KVR_APP_VERSION", "KVR_JWT_PUBLIC_KEY", "KVR_JWT_ISSUER",
    "KVR_WORKER_NAME", "KVR_CONTAINER_IMAGE", "KVR_CREATION_TIME", "KVR_JOB_ID", "KVR_JOB_RANK",
    "KVR_GPU_COUNT", "KVR_GIT_CONFIGS", "KVR_URL", "KVR_TOKEN",
)


def b64(text):
    return base64.b64encode(text.encode()).decode()


@pytest.fixture
def ctx(monkeypatch):
    """ctx(**env) -> a Basescene built in an environment holding only `env`."""
    def make(**env):
        for name in CONTEXT_VARS:
            monkeypatch.delenv(name, raising=False)
        for k, v in env.items():
            monkeypatch.setenv(k, v)
        return Basescene()
    return make


def test_constructor_with_empty_environment(ctx):
    c = ctx()
    assert vars(c) == {"is_k8s": False, "is_container": False, "is_stateless": False, "_jwt_public_key": None,
                       "_distributed_conf_dict": None, "k8s_host_list": []}
    assert c.refresh_token is None
    assert (c.url_prefix, c.default_k8s_host_url, c.is_local_k8s, c.is_worker) == ("/", None, False, False)


@pytest.mark.parametrize("env, k8s, container, stateless", [
    ({"KUBERNETES_SERVICE_HOST": ""}, True, False, False),
    ({"container": ""}, False, True, False),
    ({"CONTAINER_RUNNING": "0", "KVR_CORE_STATELESS": "TRUE"}, False, True, True),
    ({"CONTAINER": "x", "KVR_CORE_STATELESS": " true"}, False, True, False),
    ({"KVR_CORE_STATELESS": "1"}, False, False, False),
    ({"KVR_CORE_STATELESS": "yes"}, False, False, False),
])
def test_constructor_flags(ctx, env, k8s, container, stateless):
    c = ctx(**env)
    assert (c.is_k8s, c.is_container, c.is_stateless) == (k8s, container, stateless)
    assert c.is_local_container == (container and not k8s)


def test_constructor_values_are_snapshots(ctx, monkeypatch):
    c = ctx(KVR_K8S_HOSTS=" Console.Example.COM:8443 ,, b.example.com,", KVR_API_TOKEN="")
    assert c.k8s_host_list == ["console.example.com:8443", "b.example.com"]
    assert c.refresh_token == ""
    monkeypatch.setenv("KUBERNETES_SERVICE_HOST", "x")
    monkeypatch.setenv("KVR_K8S_HOSTS", "other.com")
    monkeypatch.setenv("KVR_API_TOKEN", "t2")
    assert (c.is_k8s, c.k8s_host_list, c.refresh_token) == (False, ["console.example.com:8443", "b.example.com"], "")
    assert c.api_token == "t2"  # read at each access


def test_repeated_construction_does_not_repeat_hosts(ctx):
    first = ctx(KVR_K8S_HOSTS="a.com,a.com")
    second = Basescene()
    assert first.k8s_host_list == second.k8s_host_list == ["a.com", "a.com"]
    assert first.k8s_host_list is not second.k8s_host_list
    assert Basescene.k8s_host_list == []
    assert ctx(KVR_K8S_HOSTS="").k8s_host_list == []


@pytest.mark.parametrize("hosts, local", [
    ("kelvara.localhost", True),
    ("Kelvara.LocalHost:8443", True),
    ("a.com, console.kelvara.localhost", True),
    ("kelvara.localhost.evil.com", False),
    ("evilkelvara.localhost", False),
    ("kelvara.localhost@evil.com", False),
    ("evil.com/kelvara.localhost", False),
    ("[::1]:80", False),
])
def test_local_installation_matches_its_host_name_only(ctx, hosts, local):
    assert ctx(KUBERNETES_SERVICE_HOST="", KVR_K8S_HOSTS=hosts).is_local_k8s is local
    assert ctx().is_local_k8s is False  # never off Kubernetes


@pytest.mark.parametrize("env, url", [
    ({"KVR_K8S_HOSTS": "A.com:8443,b.com"}, "https://a.com:8443"),
    ({"KVR_K8S_HOSTS": "a.com", "KVR_PRIMARY_PROTOCOL": "HTTP"}, "HTTP://a.com"),
    ({}, None),
    ({"KVR_K8S_HOSTS": " , "}, None),
])
def test_default_host_url_on_kubernetes(ctx, env, url):
    assert ctx(KUBERNETES_SERVICE_HOST="", **env).default_k8s_host_url == url


def test_url_prefix_and_worker_identity(ctx, monkeypatch):
    c = ctx(KUBERNETES_SERVICE_HOST="")
    with pytest.raises(AssertionError):
        c.url_prefix
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "wn-7")
    assert (c.url_prefix, c.is_worker) == ("/wn/wn-7/", True)
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "")
    assert (c.k8s_worker_node_instance_id, c.is_worker) == ("", True)


def test_internal_url_uses_namespace(ctx, monkeypatch):
    c = ctx()
    assert c.internal_k8s_url == "http://kvr-svc-console.kvr-ns.svc.cluster.local:8000"
    monkeypatch.setenv("KVR_NAMESPACE", "team-a")
    assert c.internal_k8s_url == "http://kvr-svc-console.team-a.svc.cluster.local:8000"
    assert c.k8s_namespace == "team-a"


@pytest.mark.parametrize("env, email, name, err", [
    ({"KVR_USER_EMAIL": "ann@x.io"}, "ann@x.io", "ann", ""),
    ({"KVR_USER_EMAIL": "ann@x.io", "KVR_USERNAME": "annie"}, "ann@x.io", "annie", ""),
    ({"KVR_USER_EMAIL": "@x.io", "KVR_USERNAME": ""}, "@x.io", "", ""),
    ({}, AssertionError("No user_email found in KVR_USER_EMAIL env variable"), "kelvara_ai",
     "Could not get username. No user_email found in KVR_USER_EMAIL env variable\n"),
    ({"KVR_USER_EMAIL": ""}, AssertionError("No user_email found in KVR_USER_EMAIL env variable"),
     "kelvara_ai", "Could not get username. No user_email found in KVR_USER_EMAIL env variable\n"),
    ({"KVR_USER_EMAIL": "ann"}, AssertionError("Wrong user_email ann"), "kelvara_ai",
     "Could not get username. Wrong user_email ann\n"),
])
def test_user_email_and_username(ctx, capsys, env, email, name, err):
    c = ctx(**env)
    if isinstance(email, Exception):
        with pytest.raises(AssertionError) as e:
            c.user_email
        assert str(e.value) == str(email)
    else:
        assert c.user_email == email
    assert c.username == name
    assert capsys.readouterr().err == err


def test_checks_are_skipped_without_assertions(run_py_optimized):
    r = run_py_optimized("""
        from kelvaracore.basescene import Basescene
        c = Basescene()
        print(repr(c.url_prefix), repr(c.user_email), repr(c.username))
    """, env={"KUBERNETES_SERVICE_HOST": "", "KVR_DISABLE_FILE_LOGGING": "1"},
        clear_env=("K8S_WORKER_NODE_INSTANCE_ID", "KVR_USER_EMAIL", "KVR_USERNAME"))
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["'/wn/None/'", "None", "'kelvara_ai'"]


def test_values_with_bytes_that_are_not_utf8(ctx, capfd):
    # Such bytes of the environment reach os.environ as surrogates; they stay
    # in the texts built from them rather than ending in an unrelated error.
    c = ctx(KUBERNETES_SERVICE_HOST="", KVR_K8S_HOSTS="h\udcff.com", K8S_WORKER_NODE_INSTANCE_ID="w\udcff",
            KVR_NAMESPACE="n\udcff", KVR_USER_EMAIL="a\udcff", KVR_CREATION_TIME="t\udcff")
    assert c.url_prefix == "/wn/w\udcff/"
    assert c.default_k8s_host_url == "https://h\udcff.com"
    assert c.internal_k8s_url == "http://kvr-svc-console.n\udcff.svc.cluster.local:8000"
    with pytest.raises(AssertionError) as e:
        c.user_email
    assert str(e.value) == "Wrong user_email a\udcff"
    assert c.username == "kelvara_ai"
    assert c.creation_time is None
    out, err = capfd.readouterr()
    assert out.startswith("ERROR: could not parse creation time t")
    assert err.startswith("Could not get username. Wrong user_email a")


@pytest.mark.parametrize("value, expected", [(None, None), ("", None), (" 42 ", 42), ("-3", -3), ("4.0", ValueError)])
def test_user_id(ctx, value, expected):
    c = ctx(**({} if value is None else {"KVR_USER_ID": value}))
    if expected is ValueError:
        with pytest.raises(ValueError):
            c.user_id
    else:
        assert c.user_id == expected


def test_distributed_configuration_is_decoded_once(ctx, monkeypatch):
    c = ctx()
    assert (c.distributed_conf_dict, c.distributed_worker, c.auto_distributed_worker) == (None, False, False)
    monkeypatch.setenv("KVR_DISTRIBUTED_CONF", b64("{}"))
    assert c.distributed_conf_dict == {} and c.distributed_worker and not c.auto_distributed_worker
    monkeypatch.setenv("KVR_DISTRIBUTED_CONF", b64('{"auto_distributed": true, "n": 2}'))
    assert c.distributed_conf_dict == {"auto_distributed": True, "n": 2}  # empty one was not kept
    assert c.auto_distributed_worker
    monkeypatch.setenv("KVR_DISTRIBUTED_CONF", b64('{"n": 3}'))
    assert c.distributed_conf_dict["n"] == 2
    monkeypatch.delenv("KVR_DISTRIBUTED_CONF")
    assert c.distributed_conf_dict["n"] == 2


@pytest.mark.parametrize("conf, auto", [
    ({"auto_distributed": "TRUE"}, True), ({"auto_distributed": "False"}, False), ({"other": 1}, False),
])
def test_auto_distributed_flag(ctx, conf, auto):
    assert ctx(KVR_DISTRIBUTED_CONF=b64(json.dumps(conf))).auto_distributed_worker is auto


@pytest.mark.parametrize("value, error", [
    ("abc", binascii.Error), ("é", ValueError), (base64.b64encode(b"\xff\xfe").decode(), UnicodeDecodeError),
    (b64("{not json"), json.JSONDecodeError),
])
def test_bad_encoded_values_raise_and_cache_nothing(ctx, value, error):
    c = ctx(KVR_DISTRIBUTED_CONF=value, KVR_GIT_CONFIGS=value, KVR_JWT_PUBLIC_KEY=value)
    with pytest.raises(error):
        c.distributed_conf_dict
    with pytest.raises(error):
        c.git_configs
    if error is not json.JSONDecodeError:
        with pytest.raises(error):
            c.jwt_public_key
    assert c._distributed_conf_dict is None and c._jwt_public_key is None


def test_hosted_values_without_environment(ctx):
    c = ctx()
    assert (c.running_on_modelhost, c.running_on_apphost) == (False, False)
    for name in ("apphost_app_prefix", "apphost_app_name", "apphost_app_version", "jwt_issuer", "worker_name",
                 "container_image"):
        assert getattr(c, name) == ""
    for name in ("apphost_app_id", "creation_time", "job_id", "job_rank", "git_configs", "user_provided_url",
                 "user_provided_token", "api_token"):
        assert getattr(c, name) is None
    assert c.gpu_count == 0
    with pytest.raises(SystemError, match="^KVR_JWT_PUBLIC_KEY os env key not defined$"):
        c.jwt_public_key


def test_hosted_values_follow_the_environment(ctx, monkeypatch):
    c = ctx()
    env = {"KVR_MODEL_DEPLOYMENT_KEY": "", "KVR_APP_ID": " 17 ", "KVR_APP_PREFIX": "p", "KVR_APP_NAME": "n",
           "KVR_APP_VERSION": "v1", "KVR_JWT_ISSUER": "iss", "KVR_WORKER_NAME": "w", "KVR_CONTAINER_IMAGE": "img",
           "KVR_JOB_ID": "job", "KVR_JOB_RANK": "0", "KVR_GPU_COUNT": " 2 ", "KVR_URL": "https://r",
           "KVR_TOKEN": "tok", "KVR_API_TOKEN": "api"}
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    got = {n: getattr(c, n) for n in ("running_on_modelhost", "running_on_apphost", "apphost_app_id",
                                        "apphost_app_prefix", "apphost_app_name", "apphost_app_version",
                                        "jwt_issuer", "worker_name", "container_image", "job_id", "job_rank",
                                        "gpu_count", "user_provided_url", "user_provided_token", "api_token")}
    assert got == {"running_on_modelhost": True, "running_on_apphost": True, "apphost_app_id": 17,
                   "apphost_app_prefix": "p", "apphost_app_name": "n", "apphost_app_version": "v1",
                   "jwt_issuer": "iss", "worker_name": "w", "container_image": "img", "job_id": "job",
                   "job_rank": 0, "gpu_count": 2, "user_provided_url": "https://r", "user_provided_token": "tok",
                   "api_token": "api"}


@pytest.mark.parametrize("name, var", [("apphost_app_id", "KVR_APP_ID"), ("job_rank", "KVR_JOB_RANK"),
                                       ("gpu_count", "KVR_GPU_COUNT")])
def test_numeric_values(ctx, name, var):
    c = ctx(**{var: "x"})
    with pytest.raises(ValueError):
        getattr(c, name)
    c = ctx(**{var: ""})
    if name == "gpu_count":
        assert c.gpu_count == 0  # an empty count is no GPUs
    else:
        with pytest.raises(ValueError):
            getattr(c, name)
    assert ctx(KVR_APP_ID="").running_on_apphost is True


def test_jwt_public_key_is_kept_after_first_read(ctx, monkeypatch):
    key = "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----\n"
    c = ctx(KVR_JWT_PUBLIC_KEY=b64(key))
    assert c.jwt_public_key == key
    monkeypatch.setenv("KVR_JWT_PUBLIC_KEY", b64("other"))
    assert c.jwt_public_key == key
    monkeypatch.delenv("KVR_JWT_PUBLIC_KEY")
    assert c.jwt_public_key == key


@pytest.mark.parametrize("value, expected, printed", [
    ("2024-03-01 13:14:15", datetime(2024, 3, 1, 13, 14, 15), False),
    ("2024-03-01T13:14:15", None, True),
    ("2024-03-01 13:14:15+00:00", None, True),
    ("", None, False),
])
def test_creation_time(ctx, capsys, value, expected, printed):
    assert ctx(KVR_CREATION_TIME=value).creation_time == expected
    out = capsys.readouterr().out
    if printed:
        assert out.startswith(f"ERROR: could not parse creation time {value} Error: ")
        assert "does not match format" in out or "unconverted data remains" in out
    else:
        assert out == ""


@pytest.mark.parametrize("value, expected", [
    (b64('[{"name": "a", "email": "a@x"}]'), [{"name": "a", "email": "a@x"}]),
    (b64('{"k": 1}'), {"k": 1}),
    ("", None),
])
def test_git_configs(ctx, value, expected):
    assert ctx(KVR_GIT_CONFIGS=value).git_configs == expected


def test_certificates_location(ctx, monkeypatch, tmp_path):
    import certifi
    bundle = tmp_path / "ca.crt"
    monkeypatch.setattr(bs, "Baseglyphs", SimpleNamespace(K8S_CERTIFICATES_LOCATION=str(bundle)))
    assert ctx().certificates_location == certifi.where()
    on_k8s = ctx(KUBERNETES_SERVICE_HOST="")
    assert on_k8s.certificates_location == certifi.where()
    bundle.write_text("pem")
    assert on_k8s.certificates_location == str(bundle)
    assert ctx().certificates_location == certifi.where()


@pytest.mark.parametrize("name", ["url_prefix", "user_email", "gpu_count", "jwt_public_key", "is_worker"])
def test_properties_are_read_only(ctx, name):
    with pytest.raises(AttributeError):
        setattr(ctx(), name, "x")


def test_import_creates_the_shared_context_whatever_the_environment(run_py):
    r = run_py("""
        import sys
        from kelvaracore.basescene import basescene_glbl, Basescene
        print(type(basescene_glbl) is Basescene, "kelvaracore.baseglyphs" in sys.modules)
        print(basescene_glbl.is_k8s, basescene_glbl.k8s_host_list, repr(basescene_glbl.refresh_token))
    """, env={"KVR_DISABLE_FILE_LOGGING": "1", "KUBERNETES_SERVICE_HOST": "", "KVR_K8S_HOSTS": ",,",
              "KVR_GPU_COUNT": "x", "KVR_DISTRIBUTED_CONF": "!!", "KVR_JWT_PUBLIC_KEY": "!!",
              "KVR_API_TOKEN": "tok"},
        clear_env=("KVR_USER_EMAIL",))
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["True True", "True [] 'tok'"]


def test_module_namespace_and_parser_class(ctx, monkeypatch):
    import base64 as b64mod
    import os
    import sys
    from kelvaracore.baseglyphs import Baseglyphs
    names = [k for k in vars(bs) if not k.startswith("__")]
    assert names[:6] == ["base64", "os", "json", "sys", "datetime", "Baseglyphs"]
    assert names[-2:] == ["Basescene", "basescene_glbl"]
    assert (bs.base64, bs.os, bs.json, bs.sys, bs.datetime, bs.Baseglyphs) == (b64mod, os, json, sys, datetime,
                                                                            Baseglyphs)

    # creation_time parses with the module's datetime class of the moment.
    class Stamp(datetime):
        pass

    monkeypatch.setattr(bs, "datetime", Stamp)
    got = ctx(KVR_CREATION_TIME="2024-03-01 13:14:15").creation_time
    assert type(got) is Stamp and got == datetime(2024, 3, 1, 13, 14, 15)
