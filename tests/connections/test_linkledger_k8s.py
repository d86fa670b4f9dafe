"""The provider of a console region, against the console stand-in: the
connection tree in its fixed order, and data connection changes sent to the
console."""
import pytest

from kelvaracore.api_base import S3ConnConf
from kelvaracore.linkledger import DefinedConnectionType as T, K8sDefinedConnectionProvider
from kelvaracore.skyframe import (AppsConnection, AWSRegion, ExperimentConnection, ModelsConnection,
                                  ObservabilityConnection, WorkerFileConnection, WorkflowsConnection)
from standins.console_api import API
from connections.conftest import add_node

SERVICES = API + "externalservice/externalservices/"
CONNECTIONS = API + "conn/connection/"


def svc(stype, key, name, url="http://svc.local/"):
    return {"service_type": stype, "key": key, "name": name, "url": url and url + key}


@pytest.fixture
def provider(region, cm):
    return K8sDefinedConnectionProvider(region)


@pytest.fixture
def tree(console, provider, region, cm):
    """Workers alpha (not ready), beta (ready), gamma (readiness never set) and
    delta (ready); two services of each kind but observability; one data connection."""
    add_node(cm, region, "alpha", ready=False)
    add_node(cm, region, "beta", ready=True)
    add_node(cm, region, "gamma", ready=None)
    add_node(cm, region, "delta", ready=True)
    add_node(cm, region, "host", ready=True, service_type="model_host")
    console.external_services = [svc("airflow", "W1", "etl"), svc("mlflow", "E1", "tracking"),
                                 svc("grafana", "O1", "dash"), svc("airflow", "W2", "etl")]
    provider.create("sales", S3ConnConf(), tree_path="eu")
    console.calls.clear()
    return provider


def test_full_tree_in_fixed_order(tree, console):
    listed = tree.get_conn_list()
    assert [(type(c), c.key) for c in listed] == [
        (WorkerFileConnection, "beta Files"), (WorkerFileConnection, "delta Files"),
        (WorkerFileConnection, "alpha - Running"), (WorkerFileConnection, "gamma - Running"),
        (ModelsConnection, "Models"), (AppsConnection, "Apps"),
        (WorkflowsConnection, "Workflow Services/etl"), (WorkflowsConnection, "Workflow Services/etl"),
        (ExperimentConnection, "Experiment Services/tracking"),
        (ObservabilityConnection, "Observability Services/dash"),
        (type(listed[-1]), "Connections/eu/sales")]
    wf1, wf2 = listed[6], listed[7]
    assert (wf1.workflow_svc_key, wf1.url, wf2.workflow_svc_key) == ("W1", "http://svc.local/W1", "W2")
    assert wf1.uuid == wf2.uuid  # one key, one uuid
    assert listed[8].experiment_svc_key == "E1" and listed[9].observability_svc_key == "O1"
    # three service listings and one connection listing, fetched afresh
    assert (console.count(SERVICES), console.count(CONNECTIONS)) == (3, 1)
    assert tree.get_conn_list() is not tree.get_conn_list()


@pytest.mark.parametrize("kind, keys", [
    (T.MODEL, ["Models"]), (T.APP, ["Apps"]),
    (T.WN_FILE, ["beta Files", "delta Files", "alpha - Running", "gamma - Running"])])
def test_local_kinds_send_no_request(tree, console, kind, keys):
    assert [c.key for c in tree.get_conn_list(kind)] == keys
    assert sum(console.calls.values()) == 0


@pytest.mark.parametrize("kind, keys", [
    (T.WORKFLOW, ["Workflow Services/etl"] * 2), (T.EXPERIMENT, ["Experiment Services/tracking"]),
    (T.OBSERVABILITY, ["Observability Services/dash"]), (T.DATA_CONNECTION, ["Connections/eu/sales"]),
    (7, []), ("MODEL", [])])
def test_one_kind(tree, kind, keys):
    assert [c.key for c in tree.get_conn_list(kind)] == keys


def test_failed_listing_leaves_out_only_its_block(tree, console):
    console.fail(SERVICES, 500, times=1)  # the workflow listing comes first
    keys = [c.key for c in tree.get_conn_list()]
    assert "Workflow Services/etl" not in keys and "Experiment Services/tracking" in keys
    assert keys[-1] == "Connections/eu/sales"
    console.fail(CONNECTIONS, 500, times=1)
    assert tree.get_conn_list(T.DATA_CONNECTION) == []


def test_service_without_address_fails_the_listing(provider, console):
    console.external_services = [svc("grafana", "O1", "dash", url=None)]
    with pytest.raises(AssertionError):
        provider.get_conn_list()


def test_no_workers_yet(provider):
    assert provider.get_conn_list(T.WN_FILE) == []


def test_round_trip_through_the_console(provider, console):
    conn_uuid, res = provider.create("sales", S3ConnConf(aws_access_key_id="AK"), "/fin/q1/", False)
    assert res.success and console.connections[conn_uuid]["tree_path"] == "/fin/q1/"  # sent unchanged
    conn, res = provider.get_conn(conn_uuid)
    assert res.success and conn.key == "Connections//fin/q1/sales" and conn.can_write is False
    assert provider.update(conn_uuid, "sales2", S3ConnConf(), tree_path="eu").success
    assert provider.get_conn(conn_uuid)[0].key == "Connections/eu/sales2"
    assert provider.delete_conn(conn_uuid).success and console.connections == {}
    conn, res = provider.get_conn(conn_uuid)
    assert conn is None and res.msg.startswith("Could not get defined connection.")
    assert provider.delete_conn(conn_uuid).msg.startswith("Could not delete connection.")
    with pytest.raises(AssertionError, match="conn_uuid must be provided to update"):
        provider.update("", "n", S3ConnConf())


def test_get_conn_asks_the_console_even_for_a_listed_worker(tree, region, console):
    worker = tree.get_conn_list(T.WN_FILE)[0]
    conn, res = tree.get_conn(worker.uuid)
    assert conn is None and res.error and console.count(CONNECTIONS + worker.uuid + "/") == 1


def test_only_console_regions(tuning, cm):
    with pytest.raises(AssertionError):
        K8sDefinedConnectionProvider(AWSRegion("r", "R", "R"))
