"""Logout of all regions, of the regions of a key or host, and of one Region
object; auto-login inside a worker, in a fresh interpreter whose run-time
context reads the worker's variables."""
import json

import pytest

from kelvaracore.api_k8s import K8sConfig
from kelvaracore.basetuning import Basetuning
from kelvaracore.zonewarden import Region, regions
from regions_testkit import another_process, conf_file, file_mode, messages, saved_keys


def login(url, user, token="rt"):
    return K8sConfig(host_url=url, email=f"{user}@x.com", username=user, refresh_token=token)


@pytest.mark.parametrize("users, message", [
    ([], "No regions found to logout from."),
    (["a"], "Logged out from 1 region."),
    (["a", "b", "c"], "Logged out from all 3 regions."),
])
@pytest.mark.parametrize("key", [None, "a@h"])
def test_logout_of_all_regions(conf, records, users, message, key):
    conf.save_k8s_config_list([login("https://h", u) for u in users])
    regions.logout(key)
    assert messages(records, "INFO") == [message]
    assert conf.get_k8s_config_list() == [] and conf.k8s__default_region_key == ""


@pytest.mark.parametrize("key, left, message", [
    ("h", ["c@k"], "Logged out from regions: a@h, b@h"),
    ("a@h", ["b@h", "c@k"], "Logged out from region: a@h"),
    ("https://a@h", ["b@h", "c@k"], "Logged out from region: a@h"),
    ("http://k", ["a@h", "b@h"], "Logged out from region: c@k"),
    ("z@h", ["a@h", "b@h", "c@k"], "No regions found to logout from."),
])
def test_logout_of_a_key_or_host(conf, records, key, left, message):
    conf.save_k8s_config_list([login("https://h", "a"), login("https://h", "b"), login("http://k", "c")])
    regions.logout(region_key=key, all_regions=False)
    assert saved_keys(conf) == left and messages(records, "INFO") == [message]


def test_refused_logouts_change_nothing(conf, records, home):
    conf.save_k8s_config_list([login("https://h", "a")])
    saved = conf_file(home).read_text()
    regions.logout(all_regions=False)
    assert messages(records, "ERROR") == ["Please provide a region key to logout from, or set all regions "
                                          "parameter to true to logout from all regions."]
    with pytest.raises(ValueError):
        regions.logout("a@b@h", False)
    assert conf_file(home).read_text() == saved


def test_the_default_moves_to_the_last_remaining_login(conf):
    conf.save_k8s_config_list([login("https://h1", "a"), login("https://h2", "b"), login("https://h3", "c")])
    conf.k8s__default_region_key = "a@h1"
    regions.logout("b@h2", False)
    assert conf.k8s__default_region_key == "c@h3"
    Region("https://h3", username="c").logout()
    assert conf.k8s__default_region_key == "a@h1"
    # Removing the only login leaves no default key: it never names a login that is gone.
    regions.logout("h1", False)
    assert conf.k8s__default_region_key == Basetuning().k8s__default_region_key == ""
    with pytest.raises(ConnectionError):
        regions.get_default_region()


def test_region_logout_twice(conf, records):
    conf.save_k8s_config_list([login("https://h", "a"), login("https://h", "b")])
    r = regions.get_region("a@h")
    r.logout()
    assert r.refresh_token == "" and saved_keys(conf) == ["b@h"]
    assert r.console_client.k8s_token_manager.refresh_token == "rt"
    r.logout()
    assert messages(records) == ["Logged out from region: a@h.", "Could not logout from region: a@h."]
    assert saved_keys(conf) == ["b@h"] and regions.current_region() is r


# -- auto-login ------------------------------------------------------------------------

@pytest.mark.parametrize("value, inside", [(None, False), ("", True), ("i-0123", True)])
def test_running_on_a_worker(monkeypatch, value, inside):
    if value is not None:
        monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", value)
    assert regions.running_on_a_worker() is inside


WORKER = {"K8S_WORKER_NODE_INSTANCE_ID": "i-0123", "KUBERNETES_SERVICE_HOST": "10.0.0.1",
          "KVR_K8S_HOSTS": " Kelvara.Example.COM ,other.example.com", "KVR_USER_EMAIL": "ada@example.com"}

AUTO_LOGIN = """
    import json
    from kelvaracore.basetuning import basetuning_glbl
    from kelvaracore.zonewarden import regions
    out = {}
    for attempt in (1, 2):
        try:
            r = regions.auto_login()
            out[attempt] = [r.key, r.url, id(r)]
        except Exception as e:
            out[attempt] = [type(e).__name__, str(e)]
    out["saved"] = [[c.key, c.cluster_name, c.region_name] for c in basetuning_glbl.get_k8s_config_list()]
    out["default"] = basetuning_glbl.k8s__default_region_key
    print(json.dumps(out))
"""


def auto_login(run_py, home, **env):
    r = run_py(AUTO_LOGIN, env={"HOME": str(home), **env}, clear_env=("KVR_API_TOKEN", "KVR_USERNAME", "KVR_URL"))
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


def test_auto_login_saves_one_login_and_returns_the_same_region(run_py, home):
    out = auto_login(run_py, home, KVR_API_TOKEN="worker-refresh-token", **WORKER)
    assert out["1"][:2] == ["ada@kelvara.example.com", "https://kelvara.example.com"]
    assert out["2"] == out["1"]
    assert out["saved"] == [["ada@kelvara.example.com", "kelvara.example.com", None]]
    assert out["default"] == "ada@kelvara.example.com" and file_mode(conf_file(home)) == 0o600


def test_auto_login_keeps_a_login_of_another_region(run_py, home):
    conf = Basetuning()
    conf.save_k8s_config_list([login("https://elsewhere", "bob")])
    out = auto_login(run_py, home, KVR_API_TOKEN="worker-refresh-token", **WORKER)
    assert out["1"][0] == out["2"][0] == "bob@elsewhere" and out["saved"] == [["bob@elsewhere", None, None]]


def test_auto_login_without_a_refresh_token_saves_nothing(run_py, home):
    out = auto_login(run_py, home, **WORKER)
    expected = ["ConnectionError", "Could not locate region: ada@kelvara.example.com. Please verify. If the problem "
                "persists, try logging out from all regions and re-login to reset region configuration."]
    assert out["1"] == out["2"] == expected
    assert out["saved"] == [] and out["default"] == ""


@pytest.mark.parametrize("env, text", [
    ({}, "This code must run in a worker"),
    ({"K8S_WORKER_NODE_INSTANCE_ID": ""}, "Could not locate K8s host url"),
])
def test_auto_login_outside_a_worker(run_py, home, env, text):
    out = auto_login(run_py, home, **env)
    assert out["1"] == ["AssertionError", text] and not conf_file(home).exists()


def test_logout_of_all_regions_keeps_the_default_of_a_login_made_elsewhere(conf, run_py):
    """This process read one login; another logs in meanwhile: logging out of
    all the regions this process knows leaves that login, and the default key
    names it."""
    conf.save_k8s_config_list([login("https://x", "ux")])
    another_process(run_py, """
        from kelvaracore.api_k8s import K8sConfig
        from kelvaracore.basetuning import Basetuning
        conf = Basetuning()
        conf.save_k8s_config_list(conf.get_k8s_config_list() + [
            K8sConfig(host_url="https://y", email="uy@x.com", username="uy", refresh_token="rt")])
    """)
    regions.logout(all_regions=True)
    fresh = Basetuning()
    assert saved_keys(fresh) == ["uy@y"] and fresh.k8s__default_region_key == "uy@y"
    assert conf.k8s__default_region_key == "uy@y"
