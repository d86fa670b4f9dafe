"""Defined connections: the record, its saved form and its seven kinds."""
import hashlib
import uuid

import pytest

from skyframe_testkit import login
from kelvaracore.api_base import S3ConnConf, WorkerFileConnConf
from kelvaracore.conf_model import DefinedConnectionConfiguration, DefinedConnectionConfigurations
from kelvaracore.skyframe import (AppsConnection, CloudRegion, DefinedConnection, ExperimentConnection,
                                  HomeshelfConnection, K8sRegion, LocalRegion, ModelsConnection, NodeState,
                                  ObservabilityConnection, Skyberth, WorkerFileConnection, WorkflowsConnection)

EU = login("eu1.example", "ann", "europe")
REGION = K8sRegion(EU, "europe")
FLAGS = ["is_model_connection", "is_app_connection", "is_workflow_connection", "is_experiment_connection",
         "is_observability_connection", "is_worker_node", "is_local_files"]


def md5_uuid(text):
    return str(uuid.UUID(hashlib.md5(text.encode("utf-8")).hexdigest()))


def worker(ready=True, state=NodeState.RUNNING, instance_id="i-1"):
    return Skyberth(REGION, instance_id, None, "node-uuid", "wn-1", "d", state=state, ready=ready)


def test_record_defaults():
    c = DefinedConnection("u", "Connections/Sales/orders", REGION)
    assert list(vars(c)) == ["uuid", "conn_conf", "key", "region", "node_instance_id", "can_write", "editable",
                             "ready", "owner_email"]
    assert (c.conn_conf, c.node_instance_id, c.can_write, c.editable, c.ready, c.owner_email) == (
        None, None, True, False, True, "?@?.?")
    assert not c.has_conn_conf and not any(getattr(c, f) for f in FLAGS)
    assert c.friendly_desc == "eu1.example / Connections/Sales/orders"


@pytest.mark.parametrize("key, name, tree_path", [
    ("Models", "Models", None), ("Connections/Sales/orders", "orders", "Connections/Sales/"), ("a/b/", "", "a/b/"),
    ("", "", None), ("x/b/b", "b", "x/b/")])
def test_name_and_tree_path(key, name, tree_path):
    c = DefinedConnection("u", key, REGION)
    assert (c.name, c.tree_path) == (name, tree_path)


def test_region_is_required():
    with pytest.raises(AssertionError) as e:
        DefinedConnection("u", "k", None)
    assert str(e.value) == "You must provide region for DefinedConnection"


def test_saved_form_round_trip_through_a_saved_login(saved_logins):
    saved_logins(EU)
    conf = S3ConnConf(aws_access_key_id="AKIA1", aws_secret_access_key="s3cr3t", endpoint_url="http://s3")
    c = DefinedConnection("c-1", "Connections/data", REGION, conf, can_write=False, owner_email="ann@x.io")
    saved = c.to_linkledger_conf()
    assert type(saved) is DefinedConnectionConfiguration
    assert (saved.uuid, saved.key, saved.cloud, saved.region_name, saved.can_write, saved.owner_email) == (
        "c-1", "Connections/data", "k8s", "europe", False, "ann@x.io")
    assert saved.conn_conf is conf
    text = DefinedConnectionConfigurations(linkledger_conf_list=[saved]).to_base64_str()
    stored, = DefinedConnectionConfigurations.from_base64_str(text).linkledger_conf_list
    back = DefinedConnection.from_linkledger_conf(stored)
    assert type(back) is DefinedConnection
    assert (back.uuid, back.key, back.can_write, back.owner_email, back.editable, back.ready) == (
        "c-1", "Connections/data", False, "ann@x.io", True, True)
    assert type(back.conn_conf) is S3ConnConf and back.conn_conf.endpoint_url == "http://s3"
    assert type(back.region) is K8sRegion and back.region == REGION and back.region.hash_key == EU.hash_key


def test_worker_entry_comes_back_plain(saved_logins):
    saved_logins(EU)
    entry = DefinedConnection.from_node(worker())
    back = DefinedConnection.from_linkledger_conf(entry.to_linkledger_conf())
    assert type(back) is DefinedConnection and not back.is_worker_node and back.node_instance_id is None
    assert type(back.conn_conf) is WorkerFileConnConf


def test_saved_form_needs_a_configuration_and_a_known_region(saved_logins):
    saved_logins(EU)
    with pytest.raises(AssertionError):
        ModelsConnection(REGION).to_linkledger_conf()
    local = DefinedConnection("u", "k", LocalRegion(), S3ConnConf())
    with pytest.raises(SystemError, match="^Could not find local local$"):
        DefinedConnection.from_linkledger_conf(local.to_linkledger_conf())


@pytest.mark.parametrize("ready, state, key", [
    (True, NodeState.RUNNING, "wn-1 Files"), (False, NodeState.PENDING, "wn-1 - Pending"),
    (None, NodeState.CAPACITY_NOT_AVAILABLE, "wn-1 - Provisioning"), (None, NodeState.SHUTTING_DOWN, "wn-1 - Shutting Down")])
def test_worker_file_entry(ready, state, key):
    node = worker(ready, state)
    c = DefinedConnection.from_node(node)
    assert type(c) is WorkerFileConnection and type(c.conn_conf) is WorkerFileConnConf
    assert (c.key, c.uuid, c.region, c.node_instance_id, c.can_write, c.ready) == (
        key, "node-uuid", REGION, "i-1", True, ready)
    assert [getattr(c, f) for f in FLAGS] == [f == "is_worker_node" for f in FLAGS]


def test_worker_file_entry_checks():
    with pytest.raises(AssertionError, match="^Node can not be None for a WorkerFileConnection$"):
        WorkerFileConnection(WorkerFileConnConf(), None)
    with pytest.raises(AssertionError, match="^Worker Node Connections must have node_instance_id$"):
        WorkerFileConnection(WorkerFileConnConf(), worker(instance_id=None))


def test_local_files_entry():
    c = HomeshelfConnection(S3ConnConf())
    assert (c.uuid, c.key, c.name, c.tree_path, c.friendly_desc) == (
        "11111111-1111-1111-1111-111111111111", "Local Files", "Local Files", None, "Local File System / Local Files")
    assert type(c.region) is LocalRegion and c.is_local_files and c.has_conn_conf
    assert HomeshelfConnection(None).uuid == c.uuid


SERVICE_KINDS = [
    (ModelsConnection, (), "Models", "-models", "is_model_connection"),
    (AppsConnection, (), "Apps", "-apps", "is_app_connection"),
    (WorkflowsConnection, ("Workflow Services/wf", "wf-key", "http://wf"), "Workflow Services/wf",
     "-workflow-Workflow Services/wf", "is_workflow_connection"),
    (ExperimentConnection, ("Experiment Services/ex", "ex-key", "http://ex"), "Experiment Services/ex",
     "-experiment-Experiment Services/ex", "is_experiment_connection"),
    (ObservabilityConnection, ("Observability Services/ob", "ob-key", "http://ob"), "Observability Services/ob",
     "-observability-Observability Services/ob", "is_observability_connection"),
]


@pytest.mark.parametrize("kind, args, key, suffix, flag", SERVICE_KINDS)
def test_service_entries(kind, args, key, suffix, flag):
    c = kind(REGION, *args)
    assert c.uuid == md5_uuid(EU.hash_text + suffix) == kind(REGION, *args).uuid
    assert c.uuid == c.uuid.lower() and len(c.uuid) == 36
    assert (c.key, c.region, c.has_conn_conf, c.can_write, c.ready) == (key, REGION, False, True, True)
    assert [getattr(c, f) for f in FLAGS] == [f == flag for f in FLAGS]
    other = K8sRegion(login("eu2.example", "bob", "europe"), "europe")
    assert kind(other, *args).uuid != c.uuid
    if args:
        assert (getattr(c, list(vars(c))[-2]), c.url) == (args[1], args[2])
        assert kind(REGION, "Other/" + key.split("/")[1], *args[1:]).uuid != c.uuid


def test_models_uuid_of_a_plain_region():
    r = CloudRegion("c", "n", "l", "s")
    assert ModelsConnection(r).uuid == md5_uuid("c-n-models")
    assert ModelsConnection(REGION).uuid != AppsConnection(REGION).uuid


def test_service_entry_without_region_fails_reading_it():
    with pytest.raises(AttributeError):
        ModelsConnection(None)
