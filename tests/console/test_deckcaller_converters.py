"""Reply converter tables: sizes, images, connections, model and app records,
add-on services."""
import logging

import pytest

from kelvaracore import api_k8s
from kelvaracore.api_base import S3ConnConf
from kelvaracore.deckcaller import K8sResponseConverter as C
from kelvaracore.skyframe import DefinedConnection, InstanceTemplatePayType


@pytest.mark.parametrize("value, expected", [(True, True), ("TRUE", True), ("true", True), (1, False),
                                             ("yes", False), (None, False), (False, False)])
def test_size_flags(value, expected):
    s = C.convert_worker_node_type_dict_to_instance_type(
        {"name": "Medium", "cpu_cores": "2", "memory_gb": 4, "default": value, "distributed": value})
    assert (s.default, s.distributed) == (expected, expected)
    assert (s.cloud, s.instance_type, s.cpu_cores, s.memory_gb, s.gpu_cores, s.power, s.discount) == \
        ("k8s", "Medium", 2.0, 4.0, 0.0, 0.0, 0.0)
    assert s.instance_family_list == [] and s.available_regions == []


@pytest.mark.parametrize("d, error, text", [
    ({"name": "x", "cpu_cores": 1}, KeyError, "memory_gb"),
    ({"name": "x", "cpu_cores": None, "memory_gb": 1}, TypeError, "NoneType"),
    # Several faults: the first key in reading order is the one reported.
    ({"cpu_cores": "a", "memory_gb": "b"}, KeyError, "name"),
    ({"name": "x", "cpu_cores": "a"}, ValueError, "'a'"),
    ({"name": "x", "cpu_cores": "a", "memory_gb": "b"}, ValueError, "'a'"),
    ({"name": "x", "cpu_cores": 1, "memory_gb": "b", "gpus": "g"}, ValueError, "'g'"),
])
def test_size_errors(d, error, text):
    with pytest.raises(error, match=text):
        C.convert_worker_node_type_dict_to_instance_type(d)


def test_image_record(region):
    base = {"url": "registry/worker-gpu:1.4", "version": "1.4", "min_app_version": "1", "rec_app_version": None}
    t = C.convert_worker_node_template_dict_to_instance_template(dict(base), region)
    assert (t.instance_template_id, t.name, t.is_gpu, t.order, t.description, t.service_type, t.startup_script) == \
        ("registry/worker-gpu:1.4", "registry/worker-gpu", True, -1000000, "", "cloud_worker", "")
    assert t.product_pay_type is InstanceTemplatePayType.DEV and t.rec_app_version is None and t.region is region
    t = C.convert_worker_node_template_dict_to_instance_template(
        dict(base, order=0, description=None, name="N", startup_script_b64="ZWNobyBoaQ=="), region)
    assert (t.order, t.description, t.name, t.startup_script) == (0, "", "N", "echo hi")
    with pytest.raises(KeyError):
        C.convert_worker_node_template_dict_to_instance_template({"url": "u", "version": "1", "min_app_version": "1"},
                                                                 region)


@pytest.mark.parametrize("tree, prefix, key", [
    (None, "Connections", "Connections/orders"),
    ("Sales", "Connections", "Connections/Sales/orders"),
    ("Sales/", "Connections", "Connections/Sales/orders"),
    ("Connections/Sales", "Connections", "Connections/Sales/orders"),
    ("Sales", None, "Sales/orders"),
    ("", "", "orders"),
    ("/", "Connections", "Connections//orders"),
])
def test_connection_keys(region, tree, prefix, key):
    d = {"name": "orders", "connection_type": "s3", "uuid": "u-1"}
    if tree is not None:
        d["tree_path"] = tree
    c = C.convert_conn_dict_to_defined_connection(d, region, prefix)
    assert type(c) is DefinedConnection and c.key == key


def test_connection_configuration_and_rights(region):
    d = {"name": "orders", "connection_type": "S3", "uuid": 5, "can_write": "True",
         "owner_email": region.k8s_config.email,
         "conn_conf": {"aws_access_key_id": "AK", "uuid": "other", "unknown": 1}}
    c = C.convert_conn_dict_to_defined_connection(d, region, key_prefix="Connections")
    assert isinstance(c.conn_conf, S3ConnConf) and c.conn_conf.aws_access_key_id == "AK"
    assert c.conn_conf.uuid == "5" and c.uuid == "5"
    assert (c.can_write, c.editable, c.owner_email) == (True, True, region.k8s_config.email)
    d2 = {"name": "x", "connection_type": "s3", "uuid": "u", "can_write": 1, "owner_email": None}
    c2 = C.convert_conn_dict_to_defined_connection(d2, region)
    assert (c2.can_write, c2.editable, c2.owner_email, c2.conn_conf.uuid) == (False, False, "None", "u")
    with pytest.raises(ValueError):
        C.convert_conn_dict_to_defined_connection({"name": "x", "connection_type": "nope", "uuid": "u"}, region)
    with pytest.raises(KeyError, match="uuid"):
        C.convert_conn_dict_to_defined_connection({"name": "x", "connection_type": "s3"}, region)


DEPL = {"key": 42, "name": "d", "worker_type": 4, "scaling": 4, "startup_script": "True"}


def test_model_records():
    model = {"id": "3", "name": "m", "model_prefix": {"key": "k", "prefix": "p", "visible_name": "V"},
             "model_versions": [
                 {"id": 1.9, "version": 1, "model_deployment": dict(DEPL), "stage": "", "draft": False},
                 {"id": 2, "version": "2", "model_deployment": dict(DEPL), "stage": "prod", "draft": "TRUE"},
                 {"id": 3, "version": "3", "model_deployment": {"key": None, "name": "n"}, "stage": None}]}
    m = C().convert_model_dict_to_model_meta(model)
    assert isinstance(m, api_k8s.ModelMeta) and (m.model_id, m.name) == (3, "m")
    assert m.model_prefix == api_k8s.ModelPrefix(key="k", prefix="p")
    assert [(v.version_id, v.version, v.stage) for v in m.model_versions] == [(1, "1", None), (3, "3", None)]
    d = m.model_versions[0].model_deployment
    assert (d.key, d.worker_type, d.scaling, d.startup_script, d.custom_image) == ("42", 4, "4", True, "")
    d = m.model_versions[1].model_deployment
    assert (d.key, d.scaling, d.startup_script) == ("None", "", False)
    with pytest.raises(KeyError, match="stage"):
        C().convert_model_version_dict_to_model_version({"id": 1, "version": "1", "model_deployment": dict(DEPL)})


@pytest.mark.parametrize("order, expected", [(5, 5), ("7", 7), (2.9, 2), (0, None), ("", None), (None, None)])
def test_app_sort_order(order, expected):
    prefix = C.convert_app_prefix_dict_to_app_prefix({"key": "k", "prefix": "p", "sort_order": order})
    assert prefix.sort_order == expected


def test_app_records():
    app = {"id": 9, "name": "a", "app_prefix": {"key": "k", "prefix": "p", "has_extra_conf": "true"},
           "app_versions": [{"id": 1, "version": "1", "app_deployment_setting": dict(DEPL, db_enabled=True),
                             "stage": "dev"}],
           "visible_name": None, "owner_email": "o@x", "has_secrets": "yes"}
    a = C().convert_app_dict_to_app_meta(app)
    assert (a.app_id, a.visible_name, a.owner_email, a.has_secrets, a.app_prefix.has_extra_conf) == \
        (9, "", "o@x", False, True)
    s = a.app_versions[0].app_deployment_setting
    assert isinstance(s, api_k8s.AppDeploymentSetting) and s.db_enabled is True
    assert C.convert_app_deployment_setting_dict_to_app_deployment_setting({"key": "k", "name": "n"}).db_enabled is False
    with pytest.raises(ValueError):
        C.convert_app_prefix_dict_to_app_prefix({"key": "k", "prefix": "p", "sort_order": "abc"})


@pytest.mark.parametrize("stype, cls", [
    ("airflow", api_k8s.WorkflowService), ("MLFLOW", api_k8s.ExperimentService),
    ("grafana", api_k8s.ObservabilityService), ("superset", api_k8s.SupersetService),
    ("harbor", api_k8s.HarborService), ("gitea", api_k8s.GiteaService), ("custom", api_k8s.ExternalService),
])
def test_addon_kinds(stype, cls):
    svc = C().convert_ext_svc_dict_to_external_svc(
        {"service_type": stype, "key": 1, "name": "n", "url": "", "db_key": "db", "configuration": '{"a": [1]}'})
    assert type(svc) is cls and (svc.key, svc.url, svc.db_key, svc.configuration) == ("1", None, "db", {"a": [1]})
    if cls is api_k8s.ExternalService:
        assert svc.service_type is api_k8s.ExternalServiceType.CUSTOM


def test_addon_failures(core_log):
    assert C().convert_ext_svc_dict_to_external_svc({"service_type": "nope", "key": "k", "name": "n"}) is None
    assert C().convert_ext_svc_dict_to_external_svc({"key": "k", "name": "n"}) is None
    (warning, error) = core_log
    assert warning.levelno == logging.WARNING and warning.getMessage().endswith(". Ignoring service.")
    assert "'service_type': 'nope'" in warning.getMessage()
    assert error.levelno == logging.ERROR and error.exc_info[0] is KeyError
    with pytest.raises(ValueError):
        C().convert_ext_svc_dict_to_external_svc({"service_type": "gitea", "key": "k", "name": "n",
                                                  "configuration": "not json"})
    with pytest.raises(KeyError, match="name"):
        C().convert_ext_svc_dict_to_external_svc({"service_type": "gitea", "key": "k"})
    assert len(core_log) == 2
