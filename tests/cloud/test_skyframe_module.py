"""Loading the cloud data model: what is defined, in which order, with which
load-time values; assertions under `python -O`."""
import inspect

import pytest

from kelvaracore import skyframe
from kelvaracore.skyframe import (CloudAuth, CloudInstanceFamily, DefinedConnection, InstanceTemplate,
                                  InstanceTemplatePayType, LocalSkyberth, MpSubscription, NodeState, Skyberth)

DEFINITIONS = [
    "CloudRegion", "AWSRegion", "LocalRegion", "K8sRegion", "CloudRegions", "CloudInstanceFamily",
    "CloudInstanceTypeDef", "static_init", "CloudInstances", "CloudInstanceConfig", "CloudAuth", "LocalCloudAuth",
    "AWSCloudAuth", "CloudAuthFactory", "NodeState", "AdditionalParams", "Skyberth", "LocalSkyberth", "AWSSkyberth",
    "K8sSkyberth", "SecurityGroupRule", "SecurityGroupRules", "InstanceTemplatePayType", "MPSubscriptionType",
    "MpSubscription", "CpuPaygMpSubscription", "GpuPaygMpSubscription", "CpuByolMpSubscription",
    "GpuByolMpSubscription", "InstanceTemplate", "DefinedConnection", "HomeshelfConnection", "WorkerFileConnection",
    "ModelsConnection", "AppsConnection", "WorkflowsConnection", "ExperimentConnection", "ObservabilityConnection"]

BASES = {
    "AWSRegion": "CloudRegion", "LocalRegion": "CloudRegion", "K8sRegion": "CloudRegion",
    "LocalCloudAuth": "CloudAuth", "AWSCloudAuth": "CloudAuth", "LocalSkyberth": "Skyberth",
    "AWSSkyberth": "Skyberth", "K8sSkyberth": "Skyberth", "CpuPaygMpSubscription": "MpSubscription",
    "GpuPaygMpSubscription": "MpSubscription", "CpuByolMpSubscription": "MpSubscription",
    "GpuByolMpSubscription": "MpSubscription", "HomeshelfConnection": "DefinedConnection",
    "WorkerFileConnection": "DefinedConnection", "ModelsConnection": "DefinedConnection",
    "AppsConnection": "DefinedConnection", "WorkflowsConnection": "DefinedConnection",
    "ExperimentConnection": "DefinedConnection", "ObservabilityConnection": "DefinedConnection"}


def test_definitions_in_order_after_the_bound_names():
    names = [n for n in vars(skyframe) if not n.startswith("__")]
    assert names[-38:] == DEFINITIONS
    assert names[:-38] == ["base64", "os", "datetime", "hashlib", "threading", "ABC", "abstractmethod", "Enum",
                           "Optional", "Union", "Any", "cast", "uuid4", "UUID", "WorkerFileConnConf", "ConnConf",
                           "ConnConfFactory", "K8sConfig", "DefinedConnectionConfiguration", "basetuning_glbl",
                           "Chronwarden", "K8sTokenManager", "SysCmd"]
    for name in DEFINITIONS:
        obj = getattr(skyframe, name)
        assert obj.__module__ == "kelvaracore.skyframe"
        if isinstance(obj, type) and name in BASES:
            assert obj.__bases__ == (getattr(skyframe, BASES[name]),)


def test_abstract_bases():
    for cls in (CloudAuth, MpSubscription):
        with pytest.raises(TypeError):
            cls()
    assert isinstance(Skyberth(None, "i", None, "u", "n", "d"), Skyberth)
    assert inspect.isabstract(CloudAuth) and not inspect.isabstract(Skyberth)
    assert MpSubscription.__abstractmethods__ == frozenset({"get_instance_template_pay_type",
                                                           "get_processor_type_name"})


@pytest.mark.parametrize("name", ["CloudRegion", "Skyberth", "SecurityGroupRule", "K8sSkyberth", "K8sRegion"])
def test_records_compare_but_do_not_hash(name):
    cls = getattr(skyframe, name)
    assert cls.__hash__ is None and "__eq__" in vars(getattr(skyframe, BASES.get(name, name)))


def test_constructor_defaults():
    assert inspect.signature(LocalSkyberth).parameters["port"].default == 80
    LocalSkyberth()  # every parameter has a default
    t = InstanceTemplate("img", None)
    assert (t.order, t.startup_script, t.description, t.is_gpu, t.service_type) == (
        -1000000, "", "", False, "cloud_worker")
    c = DefinedConnection("u", "k", object())
    assert (c.can_write, c.editable, c.ready, c.owner_email) == (True, False, True, "?@?.?")
    assert [p.kind for p in inspect.signature(skyframe.K8sSkyberth).parameters.values()] == [
        inspect.Parameter.POSITIONAL_OR_KEYWORD] * 17
    assert list(inspect.signature(skyframe.InstanceTemplate.create_from).parameters) == [
        "image_template_id", "image_template_name", "creation_date", "region", "product_code_id"]


def test_string_enumerations_equal_and_format_as_their_text():
    assert InstanceTemplatePayType.MP_PAYG == "MP_PAYG" and CloudInstanceFamily.POPULAR == "Popular"
    assert f"{NodeState.SHUTTING_DOWN}" == "Shutting-down" and f"{InstanceTemplatePayType.DEV}" == "DEV"
    assert f"{CloudInstanceFamily.ACCELERATED_COMPUTING:>25}" == "    Accelerated Computing"


def test_catalogue_and_lock_exist_after_a_fresh_load(run_py):
    r = run_py("""
        import threading
        from kelvaracore import skyframe
        assert len(skyframe.CloudInstances.instance_type_list) == 69
        assert skyframe.CloudRegions._region_list is None
        lock = skyframe.CloudRegions._region_list_lock
        assert type(lock) is type(threading.Lock()) and not lock.locked()
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "ok\n"


def test_assertions_are_skipped_under_optimize(run_py_optimized):
    r = run_py_optimized("""
        from kelvaracore.skyframe import (AdditionalParams, DefinedConnection, K8sSkyberth, AWSSkyberth,
                                          CloudRegion, ModelsConnection, Skyberth, WorkerFileConnection)

        def outcome(call):
            try:
                return repr(call())
            except Exception as e:
                return f"{type(e).__name__}: {e}"

        p = AdditionalParams({})
        p.set_image_pull_policy("always")
        assert p.to_dict()["image_conf_dict"] == {"pull_policy": "always"}
        c = DefinedConnection("u", "k", None)
        assert c.region is None
        n = K8sSkyberth(CloudRegion("c", "n", "l", "s"), "i", None, "u", "n", "d", None)
        print(outcome(n.get_jwt_access_token))
        # The region is part of the assertion, so it is not even read.
        print(outcome(lambda: AWSSkyberth(CloudRegion("k8s", "n", "l", "s"), "i", None, "u", "n", "d")))
        print(outcome(lambda: AWSSkyberth(None, "i", None, "u", "n", "d")))
        # Without the node check, reading the node's readiness is what fails.
        print(outcome(lambda: WorkerFileConnection(None, None)))
        node = Skyberth(CloudRegion("c", "n", "l", "s"), None, None, "u", "wn", "d", ready=True)
        print(WorkerFileConnection(None, node).node_instance_id)
        saved = ModelsConnection(CloudRegion("c", "n", "l", "s")).to_linkledger_conf()
        print(saved.conn_conf, saved.cloud)
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "AttributeError: 'NoneType' object has no attribute 'get_access_token'",
        "SystemError: AWS AMIs are retired",
        "SystemError: AWS AMIs are retired",
        "AttributeError: 'NoneType' object has no attribute 'ready'",
        "None",
        "None c"]
