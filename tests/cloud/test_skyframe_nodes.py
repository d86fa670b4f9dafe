"""Worker node records: fields, state predicates, dictionary form, resource
figures and the three kinds."""
import pytest

from skyframe_testkit import login
from kelvaracore import skyframe
from kelvaracore.badgewarden import K8sTokenManager
from kelvaracore.skyframe import (AdditionalParams, AWSRegion, AWSSkyberth, CloudInstanceTypeDef, CloudRegion,
                                  CloudRegions, K8sRegion, K8sSkyberth, LocalRegion, LocalSkyberth, NodeState,
                                  Skyberth)

GIB = 1073741824
REGION = CloudRegion("k8s", "east", "East Region", "east")


def node(state=NodeState.UNKNOWN, size=None, **kw):
    return Skyberth(REGION, "i-7", size, "u-1", "w1", "10.0.3.4", state=state, **kw)


def size(memory=16, cpu=4, gpu=1):
    return CloudInstanceTypeDef("k8s", "Large", 1, cpu, memory, gpu, None, None, [], [], 0)


def params(d):
    return AdditionalParams(d)


@pytest.fixture(autouse=True)
def plain_environment(monkeypatch):
    for k in ("KUBERNETES_SERVICE_HOST", "K8S_WORKER_NODE_INSTANCE_ID", "KVR_LOG_LEVEL", "KVR_MODULES_LOG_LEVEL"):
        monkeypatch.delenv(k, raising=False)


def test_record_from_required_arguments():
    n = node()
    assert list(vars(n)) == ["uuid", "instance_id", "name", "region", "instance_type_def", "dns_address", "state",
                             "instance_profile_name", "key_pair_name", "port", "_ready", "system_stat", "version",
                             "process_id_list", "instance_config", "additional_params", "service_type",
                             "creation_time", "job_id"]
    assert (n.port, n.state, n.service_type, n.ready, n.system_stat, n.version, n.process_id_list) == (
        443, NodeState.UNKNOWN, "cloud_worker", None, None, None, [])
    assert node().process_id_list is not n.process_id_list
    assert (n.instance_type_def.cloud, n.instance_type_def.instance_type) == ("AWS", "m5.large")
    flags = ["is_running", "is_inactive", "is_active", "is_terminated", "can_start", "can_stop", "can_reboot",
             "can_reset", "is_local_container", "is_aws_ami", "is_k8s", "is_distributed", "auto_distributed",
             "is_coordinator"]
    assert [getattr(n, f) for f in flags] == [False] * len(flags) and n.can_be_terminated
    assert n.get_jwt_access_token(30) is None
    with pytest.raises(NotImplementedError, match="^Child node class must implement free tier logic$"):
        n.is_free_tier


def test_positional_and_argument_errors():
    n = Skyberth(REGION, "i", None, "u", "n", "d", 8080, NodeState.RUNNING, "prof", "kp", None, None, "app", None,
                 "job", True)
    assert (n.port, n.state, n.instance_profile_name, n.key_pair_name, n.service_type, n.job_id, n.ready) == (
        8080, NodeState.RUNNING, "prof", "kp", "app", "job", True)
    with pytest.raises(TypeError):
        Skyberth(REGION, "i", None, "u", "n")
    with pytest.raises(TypeError):
        Skyberth(REGION, "i", None, "u", "n", "d", colour="red")


STATE_TABLE = {
    # state: is_running, is_inactive, is_active, is_terminated, can_be_terminated, can_start, can_stop, can_reset
    "UNKNOWN": (0, 0, 0, 0, 1, 0, 0, 0),
    "PENDING": (0, 0, 1, 0, 1, 0, 0, 0),
    "STARTING": (0, 0, 1, 0, 1, 0, 0, 0),
    "RUNNING": (1, 0, 1, 0, 1, 0, 1, 1),
    "STOPPING": (0, 1, 0, 0, 1, 0, 0, 0),
    "SHUTTING_DOWN": (0, 1, 0, 0, 0, 0, 0, 0),
    "STOPPED": (0, 1, 0, 0, 1, 1, 0, 0),
    "TERMINATED": (0, 1, 0, 1, 0, 0, 0, 0),
    "CAPACITY_NOT_AVAILABLE": (0, 0, 0, 0, 1, 0, 0, 0),
    "FAILED": (0, 0, 0, 0, 1, 0, 0, 0),
}


@pytest.mark.parametrize("state", list(STATE_TABLE))
def test_state_predicates(state):
    n = node(NodeState[state])
    got = (n.is_running, n.is_inactive, n.is_active, n.is_terminated, n.can_be_terminated, n.can_start, n.can_stop,
           n.can_reset)
    assert got == tuple(bool(v) for v in STATE_TABLE[state])
    assert n.can_reboot == n.can_stop
    k = K8sSkyberth(REGION, "i", None, "u", "n", "d", None, state=NodeState[state])
    assert (k.can_start, k.can_stop, k.can_reboot, k.can_reset) == (False, False, False, state == "RUNNING")


def test_states_compare_as_text():
    assert node("Running").is_running and not node("RUNNING").is_running


def test_dictionary_form_and_text_form():
    n = node(NodeState.SHUTTING_DOWN, key_pair_name=None)
    n.system_stat = stats = {"FREE_MEMORY": 1}
    d = n.to_dict()
    assert list(d) == ["region", "instance_id", "instance_type_cloud", "instance_type_name", "uuid", "name",
                       "dns_address", "state", "key_pair_name", "system_stat"]
    assert d["region"] == REGION.to_dict() and d["state"] == "Shutting-down" and type(d["state"]) is str
    assert (d["instance_type_cloud"], d["instance_type_name"]) == ("AWS", "m5.large")
    assert d["system_stat"] is stats and d["key_pair_name"] is None
    local = Skyberth(LocalRegion(), "i-7", None, "u", "n", "d")
    assert str(local) == ("Skyberth : instance_id : i-7, region : Local File System, instance_type_def: m5.large, "
                          "state: Unknown")


def test_node_dictionary_leaves_the_login_secrets_out():
    saved = login("eu1.example", "ann", "europe")
    saved.access_token, saved.password = "access-secret", "p@ss-secret"
    region = K8sRegion(saved, "europe")
    d = K8sSkyberth(region, "i", None, "u", "n", "d", None).to_dict()
    assert d["region"]["k8s_config"] == {"host_url": "https://eu1.example", "email": "ann@x.io", "username": "ann",
                                         "region_name": "europe"}
    assert [k for k in d["region"]] == ["cloud", "name", "long_name", "short_name", "k8s_config"]
    for secret in ("refresh-ann", "access-secret", "p@ss-secret"):
        assert secret not in repr(d)
    assert region.to_dict()["k8s_config"]["refresh_token"] == "refresh-ann"  # the region's own form is whole
    assert K8sRegion.from_dict(d["region"]) == region


def test_readiness_is_stored_as_given():
    n = node()
    assert n.get_ready_description() == "Not Ready"
    n.ready = False
    assert n.get_ready_description() == "Not Ready"
    n.ready = True
    assert n.ready is True and n.get_ready_description() == "Ready"
    n.ready = "yes"
    assert n.ready == "yes" and n._ready == "yes"


def test_equality_by_instance_id_only():
    a = node(NodeState.RUNNING)
    b = K8sSkyberth(LocalRegion(), "i-7", None, "other", "other", "x", None)
    assert a == b and not (a != b)
    assert a != node().__class__(REGION, "i-8", None, "u", "w1", "d")
    for other in ("i-7", None, 7):
        assert (a == other) is False
    assert Skyberth.__hash__ is None


@pytest.mark.parametrize("address, local", [
    ("localhost", True), ("local-worker", True), ("127.0.0.1", True), ("10.0.3.4", True), ("172.16.5.6", True),
    ("192.168.1.5", True), ("10.1.2.3", False), ("172.17.0.1", False), ("worker.example.com", False)])
def test_local_dns(address, local):
    n = node()
    n.dns_address = address
    assert n.has_local_dns() is local


def test_local_dns_needs_an_address():
    n = node()
    n.dns_address = None
    with pytest.raises(AttributeError):
        n.has_local_dns()


@pytest.mark.parametrize("name, conf, distributed, auto, coordinator", [
    ("job-0", None, False, False, False),
    ("job-0", {}, False, False, False),
    ("job-0", {"distributed_conf_dict": {}}, True, False, True),
    ("job-10", {"distributed_conf_dict": {"auto_distributed": "TRUE"}}, True, True, False),
    ("job-1", {"distributed_conf_dict": {"auto_distributed": True}}, True, True, False),
    ("job-1", {"distributed_conf_dict": {"auto_distributed": "yes"}}, True, False, False),
    ("job-1", {"distributed_conf_dict": {"auto_distributed": 1}}, True, False, False),
])
def test_distributed_flags(name, conf, distributed, auto, coordinator):
    n = Skyberth(REGION, "i", None, "u", name, "d", additional_params=None if conf is None else params(conf))
    assert (n.is_distributed, n.auto_distributed, n.is_coordinator) == (distributed, auto, coordinator)


# --- resource figures -----------------------------------------------------------------

@pytest.mark.parametrize("stats", [None, {}])
def test_figures_without_statistics(stats):
    n = node(size=size())
    n.system_stat = stats
    figures = [n.processes_count, n.max_process_count, n.free_process_count, n.free_mem_bytes, n.free_mem_gb,
               n.free_mem_percentage, n.disk_total, n.disk_free, n.disk_free_percentage]
    assert figures == [None] * 9
    assert n.get_process_stat(1) == (None, None)
    assert (n.total_mem_gb, n.cpu_cores, n.gpu_cores) == (16, 4, 1.0) and type(n.gpu_cores) is float


@pytest.mark.parametrize("stats, expected", [
    ({"PROCESS_MEMORY_LIST": [], "MAX_PROCESS_COUNT": 4}, (None, 4, None)),
    ({"PROCESS_MEMORY_LIST": [{}, {}, {}], "MAX_PROCESS_COUNT": "2"}, (3, 2, -1)),
    ({"MAX_PROCESS_COUNT": 0}, (None, 0, None)),
    ({"PROCESS_MEMORY_LIST": [{}], "MAX_PROCESS_COUNT": 5.9}, (1, 5, 4)),
])
def test_process_counts(stats, expected):
    n = node()
    n.system_stat = stats
    assert (n.processes_count, n.max_process_count, n.free_process_count) == expected


@pytest.mark.parametrize("free, memory, gb, pct", [
    (3 * GIB, 16, 3.0, 19.0),
    (int(1.5 * GIB), 12, 1.5, 12.0),
    (0, 16, None, None),
    (GIB // 4, 16, 0.2, 1.0),
    (3 * GIB, 0, 3.0, None),
])
def test_memory_figures(free, memory, gb, pct):
    n = node(size=size(memory=memory))
    n.system_stat = {"FREE_MEMORY": free}
    assert (n.free_mem_gb, n.free_mem_percentage) == (gb, pct)
    assert n.free_mem_bytes == (free or None)


def test_empty_size_gives_zero_totals():
    n = node()
    n.system_stat = {"FREE_MEMORY": GIB}
    assert (n.total_mem_gb, n.cpu_cores, n.gpu_cores, n.free_mem_percentage) == (0.0, 0.0, 0.0, None)
    n.instance_type_def = None
    assert (n.total_mem_gb, n.cpu_cores, n.gpu_cores, n.free_mem_percentage) == (None, None, None, None)


@pytest.mark.parametrize("stats, free, total, pct", [
    ({"DISK_TOTAL": 1000, "DISK_FREE": 250}, 250, 1000, 25.0),
    ({"DISK_TOTAL": 3, "DISK_FREE": 1}, 1, 3, 33.333333333333336),
    # A full disk reads as 0 free and 0 %, not as unknown.
    ({"DISK_TOTAL": 1000, "DISK_FREE": 0}, 0, 1000, 0.0),
    ({"DISK_TOTAL": 0, "DISK_FREE": 0}, None, None, None),
    ({"DISK_FREE": 0}, None, None, None),
    ({"DISK_TOTAL": 1000, "DISK_FREE": None}, None, 1000, None),
    ({"DISK_TOTAL": 1000}, None, 1000, None),
])
def test_disk_figures(stats, free, total, pct):
    n = node()
    n.system_stat = stats
    assert (n.disk_free, n.disk_total, n.disk_free_percentage) == (free, total, pct)


def test_process_stat():
    n = node()
    n.system_stat = {"PROCESS_MEMORY_LIST": [{"process_id": 1, "used_memory": "100"}, {"process_id": 2},
                                            {"used_memory": 5}]}
    assert n.get_process_stat(2) == (2, None)
    assert n.get_process_stat(1) == (1, 100)
    assert n.get_process_stat(3) == (None, None)
    assert n.get_process_stat("1") == (None, None)


def test_bad_statistics_raise_conversion_errors():
    n = node()
    n.system_stat = {"MAX_PROCESS_COUNT": None, "FREE_MEMORY": "lots"}
    with pytest.raises(TypeError):
        n.max_process_count
    with pytest.raises(ValueError):
        n.free_mem_bytes


def test_short_description():
    n = node()
    n.instance_id = 42
    assert n.short_desc == "east w1 (42)"
    n.region = CloudRegion("c", "n", "l", None)
    assert n.short_desc == "None w1 (42)"


# --- kinds ------------------------------------------------------------------------------

def test_local_node_defaults():
    n = LocalSkyberth()
    assert type(n.region) is LocalRegion and (n.region.cloud, n.region.name) == ("local", "local")
    assert (n.instance_type_def.cloud, n.instance_type_def.instance_type) == ("local", "local.container")
    assert (n.instance_id, n.dns_address, n.uuid, n.name, n.port, n.state, n.use_proxy, n.service_type, n.ready) == (
        "localhost", "localhost", "local_worker", "local_worker", 50000, NodeState.UNKNOWN, False, "cloud_worker",
        None)
    assert (n.is_local_container, n.is_k8s, n.is_free_tier, n.cpu_cores, n.total_mem_bytes, n.total_mem_gb) == (
        True, False, False, None, None, None)
    assert n.has_local_dns()
    assert LocalSkyberth.__doc__ == "Used for code that runs inside a K8s Worker"


def test_local_node_with_a_region():
    r = CloudRegions.get_local_region()
    n = LocalSkyberth(region=r)
    assert n.region is r and n.port == 50000 and n.instance_type_def.instance_type == "local.container"


@pytest.mark.parametrize("env, given, expected", [
    ("wn-12", None, "wn-12"), ("", None, ""), ("wn-12", "given", "given"), (None, "", "")])
def test_local_node_instance_id(monkeypatch, env, given, expected):
    if env is not None:
        monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", env)
    assert LocalSkyberth(instance_id=given).instance_id == expected


@pytest.mark.parametrize("kw, port", [({"port": 8080}, 50000), ({"port": 8080, "use_proxy": True}, 8080),
                                      ({"use_proxy": True}, 80)])
def test_local_node_port(kw, port):
    assert LocalSkyberth(**kw).port == port


@pytest.mark.parametrize("total, mem_bytes, gb", [
    (16 * GIB, 16 * GIB, 16.0), (int(1.5 * GIB), int(1.5 * GIB), 1.5), (1000000000, 1000000000, 0.93),
    ("1000000000", 1000000000, 0.93), (0, None, None), (None, None, None)])
def test_local_node_memory(total, mem_bytes, gb):
    n = LocalSkyberth()
    n.system_stat = {"TOTAL_MEMORY": total, "FREE_MEMORY": GIB}
    assert (n.total_mem_bytes, n.total_mem_gb) == (mem_bytes, gb)
    if gb:
        assert n.free_mem_percentage == float(round(100 / gb))


def test_local_node_kubernetes_flag_follows_the_environment(monkeypatch):
    n = LocalSkyberth()
    monkeypatch.setenv("KUBERNETES_SERVICE_HOST", "")
    assert n.is_k8s is True
    monkeypatch.delenv("KUBERNETES_SERVICE_HOST")
    assert n.is_k8s is False


def test_aws_nodes_are_retired():
    with pytest.raises(SystemError, match="^AWS AMIs are retired$"):
        AWSSkyberth(AWSRegion("us-east-1", "l", "s"), "i", None, "u", "n", "d")
    with pytest.raises(AssertionError):
        AWSSkyberth(REGION, "i", None, "u", "n", "d")


def test_k8s_node_fields():
    n = K8sSkyberth(REGION, "i", None, "u", "n", "d", None, 8443)
    assert (n.port, n.state, n.service_type, n.is_k8s, n.is_free_tier, n.badgewarden) == (
        8443, NodeState.UNKNOWN, "cloud_worker", True, False, None)
    assert list(vars(n))[-1] == "badgewarden"
    with pytest.raises(AssertionError) as e:
        n.get_jwt_access_token()
    assert str(e.value) == "k8s Worker manager does not have a token manager but was asked for a token"


@pytest.fixture
def token_cache(monkeypatch):
    monkeypatch.setattr(K8sTokenManager, "access_token_cache", {})


def test_k8s_node_tokens_come_from_its_token_manager(console, token_cache):
    refresh = console.make_token("refresh")
    manager = K8sTokenManager(console.url, refresh_token=refresh)
    region = K8sRegion(login("eu1.example", "ann", "europe"))
    n = K8sSkyberth(region, "i-1", None, "u", "w1", "w1.example", manager, state=NodeState.RUNNING)
    token = n.get_jwt_access_token()
    assert console.decode(token, "access")["sub"]
    assert console.count("/console/api/auth/refresh/") == 1
    assert n.get_jwt_access_token(60) == token and n.badgewarden is manager
    for shown in (str(n), repr(n), repr(n.to_dict()), n.short_desc):
        assert token not in shown and refresh not in shown and "TokenManager" not in shown


def test_k8s_node_hands_out_the_token_its_manager_holds(console, token_cache):
    held = console.make_token("access")
    manager = K8sTokenManager(console.url, access_token=held)
    n = K8sSkyberth(REGION, "i-1", None, "u", "w1", "d", manager)
    assert n.get_jwt_access_token() == held and n.get_jwt_access_token(120) == held
    assert console.count("/console/api/auth/refresh/") == console.count("/console/api/auth/") == 0
    assert held not in str(n) + repr(n) + repr(n.to_dict())


def test_k8s_node_passes_the_validity_through():
    seen = []

    class Manager:
        def get_access_token(self, token_validity_sec=None):
            seen.append(token_validity_sec)
            return "tok"

    n = K8sSkyberth(REGION, "i", None, "u", "n", "d", Manager())
    assert (n.get_jwt_access_token(), n.get_jwt_access_token(120)) == ("tok", "tok") and seen == [None, 120]


def test_every_kind_defaults_to_the_same_unknown_state():
    import inspect
    for cls in (Skyberth, LocalSkyberth, AWSSkyberth, K8sSkyberth):
        assert inspect.signature(cls).parameters["state"].default is NodeState.UNKNOWN
    assert skyframe.Skyberth.__abstractmethods__ == frozenset()
