"""The local store of defined connections, the locally saved connection
provider, the provider factory and the connection kinds."""
import base64
import configparser
import json
import os
import stat
import threading
import time
import uuid as uuidlib

import pytest

from kelvaracore.api_base import PostgreSQLConnConf, S3ConnConf
from kelvaracore.conf_model import DefinedConnectionConfiguration
from kelvaracore.linkledger import (DefinedConnectionLocalReaderWriter, DefinedConnectionProvider,
                                    DefinedConnectionProviderFactory, DefinedConnectionType,
                                    K8sDefinedConnectionProvider, LocalSavedDefinedConnectionProvider)
from kelvaracore.skyframe import AWSRegion, CloudRegion, DefinedConnection, LocalRegion, NodeState
from connections.conftest import add_node

T = DefinedConnectionType
SECRET = "pa55-w0rd-xyz"


def conf_file(home):
    return home / ".kelvara" / "core.conf"


def saved_keys(tuning):
    return [r.key for r in tuning.linkledger_confs.linkledger_conf_list]


def conn(region, key="sales", conn_uuid=None, conf=None):
    return DefinedConnection(uuid=conn_uuid or str(uuidlib.uuid4()), key=key, region=region,
                             conn_conf=conf or S3ConnConf(aws_access_key_id="AK"))


@pytest.fixture
def store(tuning):
    return DefinedConnectionLocalReaderWriter()


@pytest.fixture
def local(region, tuning, cm):
    """The local provider over the console region (whose records the region
    look-up finds)."""
    return LocalSavedDefinedConnectionProvider(region)


# -- kinds and construction --------------------------------------------------------------

def test_connection_kinds():
    assert [(m.name, m.value) for m in T] == [
        ("DATA_CONNECTION", 1), ("WN_FILE", 2), ("MODEL", 3), ("WORKFLOW", 4), ("EXPERIMENT", 5),
        ("OBSERVABILITY", 6), ("APP", 7)]
    assert T.APP != 7 and T(1) is T.DATA_CONNECTION


def test_provider_fields_and_abstract_base(region, tuning, cm):
    p = LocalSavedDefinedConnectionProvider(region)
    assert list(vars(p)) == ["region", "cloud_manager", "conn_reader_writer", "logger"]
    assert p.region is region and p.cloud_manager is cm and p.logger.name == "kelvara.core"
    assert isinstance(p.conn_reader_writer, DefinedConnectionLocalReaderWriter)
    assert p.conn_reader_writer.basetuning is tuning
    with pytest.raises(TypeError, match="abstract"):
        DefinedConnectionProvider(region)


# -- the local store -----------------------------------------------------------------------

def test_add_update_delete_keep_order_and_first_match(store, region, tuning):
    assert store.get_connections(region) == []
    a, b = conn(region, "a"), conn(region, "b")
    for c in (a, b, a):  # nothing keeps uuids unique
        store.add_connection(c)
    assert saved_keys(tuning) == ["a", "b", "a"]
    store.update_connection(conn(region, "a2", conn_uuid=a.uuid))
    assert [c.key for c in store.get_connections(region)] == ["a2", "b", "a"]  # first only, in its place
    store.delete_connection(a.uuid)
    assert saved_keys(tuning) == ["b", "a"]
    store.update_connection(conn(region, "zz", conn_uuid="no-such"))
    store.delete_connection("no-such")
    assert saved_keys(tuning) == ["b", "a"]
    got = store.get_connections(region)[0]
    assert (got.uuid, got.editable, got.region.name) == (b.uuid, True, region.name)


def test_none_connection_is_refused_with_a_warning(store, home, core_log):
    before = conf_file(home).read_bytes()
    store.add_connection(None)
    store.update_connection(None)
    assert [r.getMessage() for r in core_log if r.levelname == "WARNING"] == [
        "Can not add None connection!", "Can not update None connection!"]
    assert conf_file(home).read_bytes() == before


def test_records_of_other_regions_are_left_out(store, region, tuning):
    records = tuning.linkledger_confs
    for cloud, name in (("k8s", region.name), ("AWS", region.name), ("k8s", region.name.upper() + "X")):
        records.linkledger_conf_list.append(DefinedConnectionConfiguration(
            uuid=str(uuidlib.uuid4()), key=f"{cloud}-{name}", cloud=cloud, region_name=name,
            conn_conf=S3ConnConf().model_dump(), can_write=True))
    tuning.linkledger_confs = records
    assert [c.key for c in store.get_connections(region)] == [f"k8s-{region.name}"]


def test_foreign_record_fails_the_change_and_writes_nothing(store, region, tuning):
    store.add_connection(conn(region, "a"))
    holder = tuning.linkledger_confs
    holder.linkledger_conf_list.append("not a record")

    class Odd:  # the store reads the holder afresh: hand it one with a foreign entry
        linkledger_confs = holder
    store.basetuning = Odd()
    for change in (lambda: store.update_connection(conn(region, "x", conn_uuid="none")),
                   lambda: store.delete_connection("none")):
        with pytest.raises(AssertionError):
            change()
    assert Odd.linkledger_confs is holder  # never assigned back


def test_saved_connections_stay_base64_in_an_owner_only_file(store, region, tuning, home):
    store.add_connection(conn(region, "db", conf=PostgreSQLConnConf(host="h", username="u", password=SECRET)))
    path = conf_file(home)
    text = path.read_text()
    assert SECRET not in text  # ("-" is not a base64 character, so no encoding can spell it)
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(path)
    saved = json.loads(base64.b64decode(parser["connections"]["data"]))
    assert saved["linkledger_conf_list"][0]["conn_conf"]["password"] == SECRET  # kept for the connection's use
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600


class SlowRead:
    """The configuration, with a pause after each read of the saved list: the
    moment at which another thread's change could slip in."""

    def __init__(self, real):
        self.real = real

    @property
    def linkledger_confs(self):
        holder = self.real.linkledger_confs
        time.sleep(0.02)
        return holder

    @linkledger_confs.setter
    def linkledger_confs(self, holder):
        self.real.linkledger_confs = holder


def test_concurrent_changes_keep_every_record(store, region, tuning):
    """Each change reads, edits and writes the whole list under one lock: no
    thread's record is lost to another thread's write. Every provider has a
    store of its own, so each thread changes the list through its own store:
    the lock is one for the process, not one per store."""
    store.basetuning = SlowRead(tuning)
    first = conn(region, "first")
    store.add_connection(first)

    def own_store():
        s = DefinedConnectionLocalReaderWriter()
        s.basetuning = SlowRead(tuning)
        return s
    changes = [(own_store().add_connection, conn(region, f"k{i}")) for i in range(6)]
    changes += [(own_store().update_connection, conn(region, "first2", conn_uuid=first.uuid))]
    threads = [threading.Thread(target=fn, args=(arg,)) for fn, arg in changes]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(saved_keys(tuning)) == sorted(["first2"] + [f"k{i}" for i in range(6)])


def test_change_waits_at_most_three_seconds_for_the_lock(store, region, tuning):
    lock = DefinedConnectionLocalReaderWriter._change_lock
    assert lock.acquire(timeout=1)
    try:
        with pytest.raises(TimeoutError):
            store.delete_connection("x")
    finally:
        lock.release()


# -- the local provider --------------------------------------------------------------------

@pytest.mark.parametrize("tree_path, key", [
    (None, "sales"), ("/finance/q1/", "finance/q1/sales"), ("finance", "finance/sales"), ("", "/sales"),
    ("/", "/sales")])
def test_create_builds_the_key_from_the_tree_path(local, tuning, tree_path, key):
    conn_uuid, res = local.create("sales", S3ConnConf(), tree_path)
    assert res.success and res.msg is None and str(uuidlib.UUID(conn_uuid)) == conn_uuid
    assert saved_keys(tuning) == [key]


def test_create_update_get_delete_round_trip(local, region, tuning):
    u1, _ = local.create("sales", S3ConnConf(), can_write=False)
    u2, _ = local.create("sales", S3ConnConf())
    assert u1 != u2 and saved_keys(tuning) == ["sales", "sales"]
    assert local.update(u1, "sales", S3ConnConf(), tree_path="/eu/").success
    found, res = local.get_conn(u1)
    assert res.success and (found.key, found.can_write) == ("eu/sales", True)
    assert local.update("no-such", "x", S3ConnConf()).success and saved_keys(tuning) == ["eu/sales", "sales"]
    assert local.delete_conn(u1).success and local.delete_conn("no-such").success
    assert saved_keys(tuning) == ["sales"]
    found, res = local.get_conn(u1)
    assert found is None and res.error and res.msg == f"Connection with uuid: {u1} not found" and res.details is None


def test_failures_become_error_results(local, tuning):
    conn_uuid, res = local.create("sales", None)
    assert conn_uuid is None and res.error
    assert res.msg.startswith("Couldn't write conn: sales to conf file.\n\nAssertionError occurred: ")
    assert res.details.startswith("AssertionError occurred: ")
    res = local.update("u", "sales", S3ConnConf(), tree_path=5)
    assert res.error and res.msg.startswith("Couldn't update conn: sales \n\nAttributeError occurred: ")
    assert saved_keys(tuning) == []


def test_delete_failure_becomes_an_error_result(local, monkeypatch):
    def broken(conn_uuid):
        raise OSError("disk gone")
    monkeypatch.setattr(local.conn_reader_writer, "delete_connection", broken)
    res = local.delete_conn("u1")
    assert res.error and res.msg == "Couldn't delete conn with uuid: u1 \n\nOSError occurred: disk gone"


def test_worker_files_skip_terminated_nodes_and_keep_name_order(local, region, cm):
    add_node(cm, region, "beta", ready=True)
    add_node(cm, region, "alpha", ready=False)
    add_node(cm, region, "gone", ready=True, state=NodeState.TERMINATED)
    add_node(cm, region, "svc", service_type="model_host")
    listed = local.get_conn_list(T.WN_FILE)
    assert [c.node_instance_id for c in listed] == ["i-alpha", "i-beta"]
    found, res = local.get_conn("u-beta")
    assert res.success and found.node_instance_id == "i-beta"


def test_listing_order_and_kinds_it_does_not_offer(local, region, cm):
    add_node(cm, region, "w1", ready=True)
    local.create("sales", S3ConnConf())
    assert [c.key for c in local.get_conn_list()] == ["w1 Files", "sales"]
    assert [c.key for c in local.get_conn_list(T.DATA_CONNECTION)] == ["sales"]
    for kind in (T.MODEL, T.APP, T.WORKFLOW, T.EXPERIMENT, T.OBSERVABILITY, 1, "WN_FILE"):
        assert local.get_conn_list(kind) == []


def test_saved_connection_of_an_unknown_region_fails_the_listing(tuning, cm):
    aws = AWSRegion("eu-west-1", "Europe", "EU")
    p = LocalSavedDefinedConnectionProvider(aws)
    assert p.get_conn_list(T.DATA_CONNECTION) == []
    assert p.create("sales", S3ConnConf())[1].success  # still saves
    with pytest.raises(SystemError, match="Could not find AWS eu-west-1"):
        p.get_conn_list(T.DATA_CONNECTION)
    with pytest.raises(SystemError, match="AWS AMIs are retired"):
        p.get_conn_list(T.WN_FILE)


def test_the_local_provider_saves_its_key_in_the_configuration_file(local, home):
    """The saved key "finance/q1/sales" survives a fresh read of core.conf."""
    local.create("sales", S3ConnConf(), "/finance/q1/")
    from kelvaracore.basetuning import Basetuning
    assert [r.key for r in Basetuning().linkledger_confs.linkledger_conf_list] == ["finance/q1/sales"]


# -- the factory -----------------------------------------------------------------------------

def test_factory_picks_the_provider_by_region_kind(region, tuning):
    k8s = DefinedConnectionProviderFactory.get_linkledger_provider(region)
    aws = DefinedConnectionProviderFactory.get_linkledger_provider(AWSRegion("r", "R", "R"))
    again = DefinedConnectionProviderFactory.get_linkledger_provider(region)
    assert type(k8s) is K8sDefinedConnectionProvider and type(aws) is LocalSavedDefinedConnectionProvider
    assert again is not k8s and again.conn_reader_writer is not k8s.conn_reader_writer


@pytest.mark.parametrize("make, cls_text", [
    (lambda: LocalRegion(), "<class 'kelvaracore.skyframe.LocalRegion'>"),
    (lambda: CloudRegion("x", "n", "N", "n"), "<class 'kelvaracore.skyframe.CloudRegion'>"),
    (lambda: None, "<class 'NoneType'>")])
def test_factory_refuses_other_regions(make, cls_text):
    with pytest.raises(NotImplementedError) as e:
        DefinedConnectionProviderFactory.get_linkledger_provider(make())
    assert str(e.value) == "Unable to create DefinedConnectionProvider for region type: " + cls_text
