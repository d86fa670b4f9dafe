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


# Names bound on first read (wherever a test read them first, they come last).
LAZY = ["hashlib", "uuid4", "UUID", "WorkerFileConnConf", "ConnConf", "ConnConfFactory", "K8sConfig",
        "DefinedConnectionConfiguration"]


def test_definitions_in_order_after_the_bound_names():
    names = [n for n in vars(skyframe) if not n.startswith("__") and n not in LAZY]
    assert names[-38:] == DEFINITIONS
    assert names[:-38] == ["base64", "os", "datetime", "threading", "ABC", "abstractmethod", "Enum",
                           "Optional", "Union", "Any", "cast", "basetuning_glbl",
                           "Chronwarden", "K8sTokenManager", "SysCmd", "_now"]
    assert set(LAZY) <= set(dir(skyframe))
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


_ = inspect.Parameter.empty
NODE_DEFAULTS = [("port", 443), ("state", NodeState.UNKNOWN), ("instance_profile_name", None),
                 ("key_pair_name", None), ("instance_config", None), ("additional_params", None),
                 ("service_type", "cloud_worker"), ("creation_time", None), ("job_id", None), ("ready", None)]
NODE_REQUIRED = [(n, _) for n in ("region", "instance_id", "instance_type_def", "uuid", "name", "dns_address")]


@pytest.mark.parametrize("callable_name, parameters", [
    ("CloudRegion", [(n, _) for n in ("cloud", "name", "long_name", "short_name")]),
    ("LocalRegion", [("k8s_config", None)]),
    ("K8sRegion", [("k8s_config", _), ("name", None), ("long_name", None), ("short_name", None)]),
    ("CloudInstanceTypeDef", [(n, _) for n in ("cloud", "instance_type", "power", "cpu_cores", "memory_gb",
                                               "gpu_cores", "local_ssd", "network", "instance_family_list",
                                               "available_regions", "discount")]
     + [("development_instance", False), ("default", False), ("distributed", False)]),
    ("CloudInstances.filter", [("family", _), ("region_name", None), ("include_development_instances", False)]),
    ("CloudInstanceConfig", [(n, None) for n in ("disk_size", "launch_instance_settings", "instance_template",
                                                 "name")]),
    ("AWSCloudAuth", [(n, None) for n in ("aws_access_key_id", "aws_secret_access_key", "aws_session_token",
                                          "aws_profile")]),
    ("AdditionalParams", [("initial_dict", None)]),
    ("AdditionalParams.set_bypass_ssl_verification", [("self", _), ("bypass", False)]),
    ("Skyberth", NODE_REQUIRED + NODE_DEFAULTS),
    ("Skyberth.get_jwt_access_token", [("self", _), ("token_validity_sec", None)]),
    ("LocalSkyberth", [("region", None), ("instance_id", None), ("instance_type_def", None),
                       ("uuid", "local_worker"), ("name", "local_worker"), ("dns_address", "localhost"),
                       ("port", 80), ("state", NodeState.UNKNOWN), ("use_proxy", False), ("instance_config", None),
                       ("additional_params", None)]),
    ("AWSSkyberth", NODE_REQUIRED + [p for p in NODE_DEFAULTS[1:-2]]),
    ("K8sSkyberth", NODE_REQUIRED + [("badgewarden", _)] + NODE_DEFAULTS),
    ("K8sSkyberth.get_jwt_access_token", [("self", _), ("token_validity_sec", None)]),
    ("SecurityGroupRule", [("from_port", _), ("to_port", _), ("ip_protocol", _), ("description", None)]),
    ("InstanceTemplate", [("instance_template_id", _), ("region", _), ("name", None), ("product_pay_type", None),
                          ("created_date", None), ("is_gpu", False), ("version", None), ("min_app_version", None),
                          ("rec_app_version", None), ("startup_script", ""), ("order", -1000000),
                          ("description", ""), ("service_type", "cloud_worker")]),
    ("InstanceTemplate.create_from", [("image_template_id", _), ("image_template_name", _), ("creation_date", _),
                                      ("region", _), ("product_code_id", None)]),
    ("DefinedConnection", [("uuid", _), ("key", _), ("region", _), ("conn_conf", None), ("node_instance_id", None),
                           ("can_write", True), ("editable", False), ("ready", True), ("owner_email", "?@?.?")]),
    ("HomeshelfConnection", [("conn_conf", _)]),
    ("WorkerFileConnection", [("conn_conf", _), ("node", _)]),
    ("ModelsConnection", [("region", _)]),
    ("AppsConnection", [("region", _)]),
    ("WorkflowsConnection", [("region", _), ("key", _), ("workflow_svc_key", _), ("url", _)]),
    ("ExperimentConnection", [("region", _), ("key", _), ("experiment_svc_key", _), ("url", _)]),
    ("ObservabilityConnection", [("region", _), ("key", _), ("observability_svc_key", _), ("url", _)]),
])
def test_signatures_show_the_parameters_and_defaults_callers_rely_on(callable_name, parameters):
    """Callers (the console client among them) pass these by keyword."""
    target = skyframe
    for part in callable_name.split("."):
        target = getattr(target, part)
    params = inspect.signature(target).parameters.values()
    assert [(p.name, p.default) for p in params] == parameters
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)
    assert all(type(p.default) is type(d) for p, (_n, d) in zip(params, parameters))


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

        class Loud(str):
            # What an assertion would evaluate: comparing or testing it raises.
            def __eq__(self, other):
                raise RuntimeError("compared")
            __hash__ = str.__hash__

            def __bool__(self):
                raise RuntimeError("tested")

        p = AdditionalParams({})
        p.set_image_pull_policy("always")
        assert p.to_dict()["image_conf_dict"] == {"pull_policy": "always"}
        p.set_image_pull_policy(Loud("x"))
        assert type(p.to_dict()["image_conf_dict"]["pull_policy"]) is Loud

        class Manager:
            def __bool__(self):
                raise RuntimeError("tested")

            def get_access_token(self, token_validity_sec=None):
                return "tok"

        held = K8sSkyberth(CloudRegion("c", "n", "l", "s"), "i", None, "u", "n", "d", Manager())
        assert held.get_jwt_access_token() == "tok"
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
