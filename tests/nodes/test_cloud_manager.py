"""The cloud manager: node managers per region, the websocket client pool,
node operations, the default worker image and the retired paths."""
import inspect
import threading
import time

import pytest

from kelvaracore import skyberth
from kelvaracore.baseglyphs import OPResult
from kelvaracore.skyberth import AWSNodeManager, CloudKeyPairManager, CloudManager, K8sNodeManager, NodeManager
from kelvaracore.skyframe import (CloudInstanceConfig, CloudInstanceTypeDef, CloudRegion, CpuByolMpSubscription,
                                  CpuPaygMpSubscription, GpuByolMpSubscription, GpuPaygMpSubscription, InstanceTemplate,
                                  InstanceTemplatePayType as Pay, K8sRegion, NodeState)
from standins.console_api import API
from nodes.conftest import node, pod
from shared_testkit import WAIT

# -- module frame ------------------------------------------------------------------


def test_module_frame(run_py):
    r = run_py("""
        import kelvaracore.skyberth as a
        import importlib, kelvaracore.skyberth as b
        g = a.cloud_manager_glbl
        assert g is b.cloud_manager_glbl is importlib.import_module("kelvaracore.skyberth").cloud_manager_glbl
        print(list(vars(g)))
        print(type(g._node_manager_hashset).__name__, g.wirecaller_pool, g.logger.name, g.is_cloud_vendor_ready)
        print(g.basetuning is a.basetuning_glbl, type(g.skytuning_manager).__name__)
        print(type(a.aws_node_manager_client_lock).__name__, a.aws_node_manager_client_lock.locked())
    """)
    assert r.stdout.splitlines() == [
        "['basetuning', 'skytuning_manager', '_node_manager_hashset', '_node_manager_hashset_lock', "
        "'wirecaller_pool', 'wirecaller_pool_lock', 'logger', 'is_cloud_vendor_ready']",
        "dict [] CloudManager False", "True SkytuningManager", "lock False"], r.stderr


def default(fn, name):
    return inspect.signature(fn).parameters[name].default


@pytest.mark.parametrize("fn, name, value", [
    (K8sNodeManager.list_instance_templates, "service_type", None),
    (NodeManager.get_node_list, "service_type", None),
    (NodeManager.refresh_node_list, "service_type", None),
    (K8sNodeManager.list_instances, "service_type", None),
    (AWSNodeManager.list_instances, "service_type", None),
    (CloudManager.get_node_list, "service_type", None),
    (CloudManager.list_current_instance_templates, "service_type", None),
    (CloudManager.refresh_node_list, "service_type", "cloud_worker"),
    (NodeManager.list_instance_templates, "service_type", "cloud_worker"),
    (AWSNodeManager.list_instance_templates, "service_type", "cloud_worker"),
    (NodeManager.launch_node, "service_type", "cloud_worker"),
    (K8sNodeManager.launch_node, "service_type", "cloud_worker"),
    (CloudManager.launch_node, "service_type", "cloud_worker"),
    (CloudManager.flush_wirecaller_pool, "node_uuid", inspect.Parameter.empty),
])
def test_defaults(fn, name, value):
    assert default(fn, name) == value


def test_class_family():
    assert AWSNodeManager.__bases__ == (NodeManager, CloudKeyPairManager) and K8sNodeManager.__bases__ == (NodeManager,)
    assert CloudManager.__bases__ == (object,) and AWSNodeManager.kelvara_security_group_name == "kelvara-security-group"
    assert not hasattr(K8sNodeManager, "create_key_pair") and not hasattr(K8sNodeManager, "delete_key_pair")
    assert CloudKeyPairManager.__abstractmethods__ == {"create_key_pair", "delete_key_pair"}
    with pytest.raises(TypeError):
        CloudKeyPairManager()
    assert CloudManager.flush_wirecaller_pool.__doc__ == (
        ":param node_uuid: Node to flush workers\n"
        ":param flush_all: If no node provided and need to flush all nodes\n"
        ":return: IF a node is provided; process_id's of flushed workers (so you can kill them)")
    assert CloudManager._CloudManager__extract_instance_template.__name__ == "__extract_instance_template"
    assert not hasattr(CloudManager, "__extract_instance_template")


# -- node managers per region -------------------------------------------------------


def test_one_manager_per_region_shared_by_equal_regions(cm, region):
    nm = cm.get_node_manager(region)
    twin = K8sRegion(region.k8s_config)
    assert twin is not region and cm.get_node_manager(twin) is nm and cm._get_node_manager(region) is nm
    assert isinstance(nm, K8sNodeManager) and nm.region is region and nm.console_client.region is region
    cm.set_node(node(region, "a", service_type="model"))
    cm.set_node(node(region, "b"))
    assert [n.instance_id for n in cm.get_node_list(twin)] == ["a", "b"]
    assert [n.instance_id for n in cm.get_node_list(region, "cloud_worker")] == ["b"]
    assert cm.find_node_by_instance_id("a", region).service_type == "model"
    assert cm.find_node_by_uuid(uuid="u-b", region=twin).instance_id == "b"
    assert cm.get_ready_node_next_in_line(region) is None


@pytest.mark.parametrize("cloud, error, msg", [
    ("AWS", SystemError, "AWS AMIs are retired"),
    ("local", NotImplementedError, "Kelvara AI Region local is not supported"),
    ("k8s", AssertionError, ""),
])
def test_unsupported_region_kinds_cache_nothing(cm, cloud, error, msg):
    with pytest.raises(error) as e:
        cm.get_node_list(CloudRegion(cloud, "r", "Region", "r"))
    assert str(e.value) == msg and cm._node_manager_hashset == {}


@pytest.mark.parametrize("call", [
    lambda cm: cm.get_ready_node_next_in_line(None),
    lambda cm: cm.find_node_by_instance_id("x", None),
])
def test_missing_region_is_refused_before_any_lookup(cm, call, monkeypatch):
    monkeypatch.setattr(cm, "_get_node_manager", lambda region: pytest.fail("looked up"))
    with pytest.raises(AssertionError) as e:
        call(cm)
    assert e.value.args == ()


def test_threads_missing_the_cache_together_share_one_manager(cm, region, monkeypatch):
    n = 4
    barrier = threading.Barrier(n, timeout=WAIT)

    def build_after_all_missed(r):
        barrier.wait()  # every thread has missed the cache before any stores
        return K8sNodeManager(r)

    monkeypatch.setattr(skyberth, "K8sNodeManager", build_after_all_missed)
    got = []
    threads = [threading.Thread(target=lambda: got.append(cm.get_node_manager(region))) for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(WAIT)
    assert len(got) == n and all(m is got[0] for m in got) and cm.get_node_manager(region) is got[0]
    got[1].set_node(node(region, "a"))
    assert [x.instance_id for x in got[2].get_node_list()] == ["a"]


def test_stateless_mode_caches_nothing(run_py, tmp_path):
    r = run_py("""
        from kelvaracore.skyberth import cloud_manager_glbl as cm
        from kelvaracore.api_k8s import K8sConfig
        from kelvaracore.skyframe import K8sRegion, K8sSkyberth
        region = K8sRegion(K8sConfig(host_url="http://console.example", email="a@b.c", username="a"))
        a, b = cm.get_node_manager(region), cm.get_node_manager(region)
        cm.set_node(K8sSkyberth(region, "i", None, "u", "n", "h", None))
        print(a is b, cm.get_node_list(region), cm._get_cached_node_manager(region))
    """, env={"KVR_CORE_STATELESS": "TRUE", "HOME": str(tmp_path)})
    assert r.stdout.strip() == "False [] None", r.stderr


def test_held_cache_lock_times_out(cm, region):
    cm.get_node_manager(region)
    cm._node_manager_hashset_lock.acquire()
    try:
        start = time.monotonic()
        with pytest.raises(TimeoutError) as e:
            cm.get_node_list(region)
        assert 2.9 < time.monotonic() - start < 10 and e.value.args == ()
    finally:
        cm._node_manager_hashset_lock.release()
    assert cm.get_node_list(region) == []


# -- websocket client pool ----------------------------------------------------------


class Client:
    def __init__(self, worker, process_id):
        self.node = type("Node", (), {"uuid": worker})()
        self.process_id = process_id
        self.connected = "as added"


@pytest.fixture
def pool(cm):
    a1, b1, a2 = Client("A", 1), Client("B", 2), Client("A", 3)
    for c in (a1, b1, a2):
        cm.add_to_wirecaller_pool(c)
    return cm, a1, b1, a2


def test_takes_per_worker(pool):
    cm, a1, b1, a2 = pool
    assert cm.get_from_wirecaller_pool("A") is a1 and cm.wirecaller_pool == [b1, a2]
    assert cm.get_from_wirecaller_pool(node_uuid="A") is a2 and cm.wirecaller_pool == [b1]
    assert cm.get_from_wirecaller_pool("A") is None and cm.wirecaller_pool == [b1]
    assert b1.connected == "as added"


@pytest.mark.parametrize("args, ids, left", [
    (("A",), [1, 3], ["B"]),
    (("C",), [], ["A", "B", "A"]),
    (("A", True), [], []),
    ((None, True), [], []),
])
def test_flushes(pool, args, ids, left):
    cm = pool[0]
    assert cm.flush_wirecaller_pool(*args) == ids
    assert [c.node.uuid for c in cm.wirecaller_pool] == left


def test_flush_without_a_worker_needs_flush_all(pool):
    cm = pool[0]
    with pytest.raises(AssertionError, match="^If no node_uuid is provided flush_all=True must be explicitly set$"):
        cm.flush_wirecaller_pool(None)
    with pytest.raises(TypeError):
        cm.flush_wirecaller_pool()
    assert len(cm.wirecaller_pool) == 3


def test_pool_edges(cm):
    assert cm.get_from_wirecaller_pool("A") is None and cm.flush_wirecaller_pool("A") == []
    assert cm.flush_wirecaller_pool(None, flush_all=True) == []
    c = Client("A", 5)
    cm.add_to_wirecaller_pool(c)
    cm.add_to_wirecaller_pool(c)
    assert cm.get_from_wirecaller_pool("A") is c and cm.get_from_wirecaller_pool("A") is c
    cm.add_to_wirecaller_pool(Client("A", 1))
    cm.add_to_wirecaller_pool(Client("A", 2))
    assert cm.flush_wirecaller_pool("A") == [1, 2] and cm.wirecaller_pool == []
    cm.add_to_wirecaller_pool(object())  # a client without a node: the error leaves the pool as it was
    with pytest.raises(AttributeError):
        cm.flush_wirecaller_pool("A")
    assert len(cm.wirecaller_pool) == 1 and not cm.wirecaller_pool_lock.locked()


def test_held_pool_lock_times_out(pool):
    cm = pool[0]
    cm.wirecaller_pool_lock.acquire()
    try:
        start = time.monotonic()
        with pytest.raises(TimeoutError) as e:
            cm.get_from_wirecaller_pool("A")
        assert 2.9 < time.monotonic() - start < 10 and e.value.args == ()
    finally:
        cm.wirecaller_pool_lock.release()
    assert len(cm.wirecaller_pool) == 3


# -- node operations ------------------------------------------------------------------

PODS = API + "workernode/workernode/"


def size():
    return CloudInstanceTypeDef("k8s", "Small", 0.0, 2.0, 8.0, 0.0, None, None, [], [], 0.0)


def image(region, **kw):
    return InstanceTemplate("reg/worker:2.0", region, **kw)


def test_launch_reaches_the_console(cm, region, console):
    new, res = cm.launch_node(region, size(), CloudInstanceConfig(instance_template=image(region), name="w"))
    assert res.success and new.instance_id == console.pods[-1]["instance_id"]
    assert console.pods[-1]["form"] == {"container_image": "reg/worker:2.0", "display_name": "w",
                                        "worker_node_type": "Small", "service_type": "cloud_worker"}
    assert cm.get_node_list(region) == []  # a launch does not enter the list


def test_terminate_records_shutting_down_on_success_only(cm, region, console):
    console.pods = [pod("i-1"), pod("i-2")]
    cm.get_node_manager(region).set_node_list([node(region, "i-1", ready=True), node(region, "i-2", ready=True)])
    res = cm.terminate_node(region, "i-1", "done", "extra", also=1)
    assert res.success and console.pods[0]["stop_reason"] == "done"
    console.fail(PODS + "i-2/", 500, {"msg": "no"})
    bad = cm.terminate_node(region, instance_id="i-2")
    assert bad.error and bad.msg.startswith("Could not terminate Worker.")
    got = {n.instance_id: (n.state, n.ready) for n in cm.get_node_list(region)}
    assert got == {"i-1": (NodeState.SHUTTING_DOWN, False), "i-2": (NodeState.RUNNING, True)}
    assert cm.terminate_node(region, "not-listed").error  # the console's 404; nothing recorded


class Stub(NodeManager):
    """A node manager answering what the test sets, recording each call."""
    templates = ([], OPResult(success=True))

    def __init__(self, region):
        super().__init__(region)
        self.calls = []

    def launch_node(self, *args, **kwargs):
        self.calls.append(("launch_node", args, kwargs))
        return None, OPResult(success=True)

    def list_instances(self, service_type="stub-default"):
        self.calls.append(("list_instances", service_type))
        return [], OPResult(success=True)

    def start_node(self, instance_id, wait_until_cloud_provider_ready=False, reboot=False):
        self.calls.append(("start_node", instance_id, wait_until_cloud_provider_ready, reboot))
        return "ignored"

    def stop_node(self, instance_id):
        self.calls.append(("stop_node", instance_id))

    def terminate_node(self, *args, **kwargs):
        self.calls.append(("terminate_node", args, kwargs))
        return self.terminated

    def list_instance_templates(self, *args, **kwargs):
        self.calls.append(("list_instance_templates", args, kwargs))
        return self.templates

    def list_instance_types(self):
        return [size()], OPResult(success=True)


@pytest.fixture
def stub(cm, region):
    s = Stub(region)
    cm._cache_node_manager(region, s)
    s.set_node_list([node(region, "i-1", ready=True)])
    return s


def test_operations_pass_their_arguments_by_name(cm, region, stub):
    cm.launch_node(region, "size", "config")
    cm.list_instances(region)
    cm.list_current_instance_templates(region)
    cm.list_current_instance_templates(region, "cloud_worker")
    stub.terminated = OPResult(error=True, msg="refused")
    assert cm.terminate_node(region, "i-1", None, 1, 2, x=3) is stub.terminated
    assert stub.calls == [
        ("launch_node", (), dict(instance_type_def="size", instance_config="config", auto_shut_down_minutes=None,
                                 service_type="cloud_worker", network_protocol=None, additional_params=None)),
        ("list_instances", "stub-default"),
        ("list_instance_templates", (None,), {}),
        ("list_instance_templates", ("cloud_worker",), {}),
        ("terminate_node", (), dict(instance_id="i-1", stop_reason=None)),
    ]
    assert [(n.state, n.ready) for n in stub.get_node_list()] == [(NodeState.RUNNING, True)]


@pytest.mark.parametrize("call, state", [
    (lambda cm, r: cm.start_node(r, "i-1", True), NodeState.STARTING),
    (lambda cm, r: cm.stop_node(r, "i-1"), NodeState.STOPPING),
])
def test_start_and_stop_record_their_state(cm, region, stub, call, state):
    assert call(cm, region) is None
    assert [(n.state, n.ready) for n in stub.get_node_list()] == [(state, False)]


@pytest.mark.parametrize("call", [
    lambda cm, r: cm.start_node(r, "i-1"),
    lambda cm, r: cm.stop_node(r, instance_id="i-1"),
    lambda cm, r: cm.get_node_manager(r).start_node("i-1", True, True),
])
def test_kubernetes_workers_cannot_start_or_stop(cm, region, console, call):
    cm.get_node_manager(region).set_node_list([node(region, "i-1", ready=True)])
    with pytest.raises(SystemError, match="^AWS AMIs are retired$"):
        call(cm, region)
    assert [(n.state, n.ready) for n in cm.get_node_list(region)] == [(NodeState.RUNNING, True)]
    assert console.requests == []


def test_worker_sizes_and_images_from_the_console(cm, region, console):
    console.worker_templates = [{"url": f"reg/{s}:1", "version": "1", "min_app_version": None,
                                 "rec_app_version": None, "service_type": s} for s in ("cloud_worker", "model", "app")]
    images, res = cm.list_current_instance_templates(region)
    assert res.success and [i.service_type for i in images] == ["cloud_worker", "model", "app"]
    images, res = cm.list_current_instance_templates(region, "model")
    assert [i.instance_template_id for i in images] == ["reg/model:1"]
    assert cm.list_current_instance_templates(region, "none")[0] == []
    sizes, res = cm.list_instance_types(region)
    assert res.success and [s.instance_type for s in sizes] == ["Small"]
    console.fail(API + "workernode/workernodetemplate/", 500, {"msg": "down"})
    images, res = cm.list_current_instance_templates(region, "model")
    assert images == [] and res.msg.startswith("Could not get current available Worker versions. ")


@pytest.mark.parametrize("call", [
    lambda cm, r: cm.try_launching_node(r, None, None),
    lambda cm, r: cm.create_key_pair(r, None, "k", None),
    lambda cm, r: cm.delete_key_pair(r, None, "k"),
])
def test_retired_entry_points(cm, call, monkeypatch):
    monkeypatch.setattr(cm, "_get_node_manager", lambda region: pytest.fail("looked up"))
    with pytest.raises(SystemError, match="^AWS AMIs are retired$"):
        call(cm, CloudRegion("AWS", "r", "R", "r"))


# -- default worker image -----------------------------------------------------------


class Derived(GpuByolMpSubscription):
    pass


@pytest.mark.parametrize("subscription, expected", [
    (CpuPaygMpSubscription, "cpu-payg"),
    (GpuPaygMpSubscription, None),
    (CpuByolMpSubscription, "cpu-byol"),
    (Derived, "gpu-byol"),
    (None, None),
])
def test_default_image(cm, region, stub, subscription, expected):
    stub.templates = ([image(region, name="dev", product_pay_type=Pay.DEV),
                       image(region, name="cpu-payg", product_pay_type=Pay.MP_PAYG, service_type="model"),
                       image(region, name="second", product_pay_type=Pay.MP_PAYG),
                       image(region, name="cpu-byol", product_pay_type=Pay.MP_BYOL),
                       image(region, name="gpu-byol", product_pay_type=Pay.MP_BYOL, is_gpu=True)],
                      OPResult(success=True))
    sub = subscription.__new__(subscription) if subscription else None
    chosen = cm.get_default_instance_template(region, None, sub)
    assert (chosen.name if chosen else None) == expected
    assert stub.calls[-1] == ("list_instance_templates", (None,), {})


@pytest.mark.parametrize("templates", [(None, OPResult(error=True, msg="x")), ([], OPResult(success=True))])
def test_no_images_no_default(cm, region, stub, templates):
    stub.templates = templates
    assert cm.get_default_instance_template(region, "auth", CpuPaygMpSubscription.__new__(CpuPaygMpSubscription)) is None


# -- retired cloud-provider node manager ---------------------------------------------


def test_retired_node_manager(region):
    made = []

    class Watch(AWSNodeManager):
        def __init__(self, *a):
            try:
                super().__init__(*a)
            finally:
                made.append(dict(vars(self)))
    with pytest.raises(SystemError, match="^AWS AMIs are retired$"):
        Watch(region, None, "u")
    assert made[0]["region"] is region and made[0]["_NodeManager__node_list"] == []
    m = AWSNodeManager.__new__(AWSNodeManager)
    calls = {
        "AWS AMI images are retired.": [lambda: m.list_instance_templates()],
        "This functionality is retired": [lambda: m.launch_node(1, 2)],
        "AWS AMIs are retired": [
            lambda: AWSNodeManager._create_session(None), m._get_client, m.list_instances, lambda: m.start_node("i"),
            lambda: m.stop_node("i"), lambda: m.terminate_node("i", "r", 1, x=2), lambda: m.create_key_pair("k", None),
            lambda: m.delete_key_pair("k"), m._get_default_vpc_id, lambda: m._get_security_group_id("n"),
            lambda: m._create_security_group("n"), lambda: m._list_inbound_security_group_rules("s"),
            lambda: m._add_inbound_security_group_rules("s", []), m.list_instance_types,
            m._check_and_get_security_group_id, lambda: m._add_not_existing_inbound_rules("s")],
    }
    for msg, fns in calls.items():
        for fn in fns:
            with pytest.raises(SystemError) as e:
                fn()
            assert str(e.value) == msg
    with pytest.raises(TypeError):
        m.create_key_pair("k")
