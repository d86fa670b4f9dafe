"""The Connection handle's properties and text forms, the connections
facade's operations on the current region (a region double that records
calls), and the configuration records it exposes."""
import inspect
import logging

import pytest

import kelvaracore
from kelvaracore import linkkit
from kelvaracore.api_base import ConnConf, ConnConfFactory, PostgreSQLConnConf, S3ConnConf, UploadS3Conf
from kelvaracore.baseglyphs import KVRConn
from kelvaracore.linkkit import Connection, ConnectionsHelper, S3Uploader, connections
from kelvaracore.skyframe import DefinedConnection
from kelvaracore.util import KvrList

SECRET = "s3cr3t-Value-42"


class Rec:
    """A wrapped record: only the fields the handle reads."""

    def __init__(self, key="Connections/eu/sales", conn_conf=S3ConnConf(), can_write=True,
                 owner_email="ada@example.com", uuid="u-1"):
        self.key, self.conn_conf, self.can_write, self.owner_email, self.uuid = (
            key, conn_conf, can_write, owner_email, uuid)


@pytest.mark.parametrize("key, name", [
    ("Connections/eu/sales", "eu/sales"), ("Connections/Connections/x", "Connections/x"),
    ("sales", "sales"), ("connections/x", "connections/x"), ("Connections/", "")])
def test_name_drops_one_root(key, name):
    assert Connection(Rec(key=key)).name == name


def test_properties_read_the_record_live():
    rec = Rec()
    c = Connection(rec)
    assert (c.uuid, c.name, c.conn_type, c.can_write, c.owner, c.conn_conf) == (
        "u-1", "eu/sales", "S3", True, "ada@example.com", rec.conn_conf)
    rec.key, rec.conn_conf = "Connections/b", None
    assert (c.name, c.conn_type, c.conn_conf) == ("b", "", None)
    assert list(vars(c)) == ["linkledger"] and Connection.logger.name == "kelvara.core.sdk"
    with pytest.raises(AttributeError):
        c.uuid = "x"
    with pytest.raises(AttributeError):
        Connection(Rec(key=None)).name


@pytest.mark.parametrize("rec, line", [
    (Rec(), "eu/sales,S3,True,ada@example.com,u-1"),
    (Rec(conn_conf=None, can_write=False), "eu/sales,,False,ada@example.com,u-1"),
    (Rec(key="Connections/a,b,c"), "a b c,S3,True,ada@example.com,u-1"),
    (Rec(key="a\nb", uuid="u\r1"), "a b,S3,True,ada@example.com,u 1"),
    (Rec(key="", conn_conf=PostgreSQLConnConf(password=SECRET)), ",POSTGRESQL,True,ada@example.com,u-1")])
def test_one_line_and_multi_line_forms(rec, line):
    c = Connection(rec)
    assert str(c) == line
    assert repr(c).split("\n") == [f"{h}: {v}" for h, v in zip(c.get_csv_header().split(","), line.split(","))]
    assert SECRET not in str(c) + repr(c)


def test_comma_in_owner_falls_back_to_one_line_with_a_warning(logs):
    records = logs("kelvara.core.sdk")
    c = Connection(Rec(owner_email="a,b@x"))
    assert repr(c) == str(c) == "eu/sales,S3,True,a,b@x,u-1"
    repr(c)
    assert [r.levelno for r in records] == [logging.WARNING, logging.WARNING]


def test_kind_without_a_name_is_an_attribute_error():
    with pytest.raises(AttributeError):
        Connection(Rec(conn_conf=ConnConf(conn_type="TEST_KIND"))).conn_type


# -- the facade ---------------------------------------------------------------------------

class RegionDouble:
    def __init__(self):
        self.calls = []
        self.connection_list = KvrList([Connection(Rec())]).set_read_only()

    def get_connection(self, uuid_or_name):
        self.calls.append(("get_connection", (uuid_or_name,), {}))
        return None

    def create_connection(self, *args, **kwargs):
        self.calls.append(("create_connection", args, kwargs))
        return "new-uuid"

    def update_connection(self, *args, **kwargs):
        self.calls.append(("update_connection", args, kwargs))
        return "ignored"


@pytest.fixture
def region(monkeypatch):
    double = RegionDouble()
    taken = []
    monkeypatch.setattr(kelvaracore, "current_region", lambda: taken.append(1) or double)
    double.taken = taken
    return double


def test_facade_operations_go_to_the_current_region_by_keyword(region):
    conf = S3ConnConf()
    assert connections.get_all() is region.connection_list
    assert connections.get("Sales") is None
    assert connections.create("sales", conf) == "new-uuid"
    assert connections.update("u1", "sales", conf, "eu", False) is None
    assert region.calls == [
        ("get_connection", ("Sales",), {}),
        ("create_connection", (), {"name": "sales", "conn_conf": conf, "tree_path": None, "can_write": True}),
        ("update_connection", (), {"conn_uuid": "u1", "name": "sales", "conn_conf": conf, "tree_path": "eu",
                                   "can_write": False})]
    assert len(region.taken) == 4  # the region is taken at every call


def test_region_errors_reach_the_caller(region, monkeypatch):
    def fail(**kw):
        raise ConnectionError("Could not update connection: nope")
    monkeypatch.setattr(region, "update_connection", fail)
    with pytest.raises(ConnectionError, match="Could not update connection: nope"):
        connections.update("u", "n", S3ConnConf())


def test_without_a_region_the_facade_raises_a_connection_error():
    with pytest.raises(ConnectionError):
        connections.get_all()


@pytest.mark.parametrize("call", [
    lambda: connections.create("n"), lambda: connections.create("n", None, None, True, 5),
    lambda: connections.update("u", "n"), lambda: connections.create("n", None, colour=1)])
def test_argument_errors_name_the_operation(call):
    with pytest.raises(TypeError, match=r"(create|update)\(\)"):
        call()


def test_facade_members_are_the_very_functions_and_classes():
    import kelvaracore.api_base as api_base
    names = [k for k in vars(connections) if not k.startswith("__")]
    assert names[:24] == ["UploadS3Conf", "ConnConfFactory", "ConnConf", "S3ConnConf", "SqLiteConnConf",
                          "MYSQLConnConf", "PostgreSQLConnConf", "RedshiftConnConf", "SnowflakeConnConf",
                          "MSSQLConnConf", "OracleConnConf", "HiveConnConf", "ClouderaConnConf", "AthenaConnConf",
                          "ElasticSearchConnConf", "OpenSearchConnConf", "TrinoConnConf", "DremioConnConf",
                          "HanaConnConf", "TeradataConnConf", "Db2ConnConf", "DynamoDBConnConf",
                          "CockroachDBConnConf", "CustomDBConnConf"]
    assert names[24:] == ["upload_to_s3", "get_all", "get", "create", "update"]
    assert all(getattr(connections, n) is getattr(api_base, n) for n in names[:24])
    assert connections.upload_to_s3 is S3Uploader.upload
    assert all(getattr(connections, n) is getattr(ConnectionsHelper, n) for n in ("get_all", "get", "create", "update"))
    assert connections.__doc__ and all(getattr(connections, n).__doc__ for n in names[24:])
    assert str(inspect.signature(connections.update)) == (
        "(conn_uuid: 'str', name: 'str', conn_conf: 'ConnConf', tree_path: 'Optional[str]' = None, "
        "can_write: 'bool' = True) -> 'None'")


def test_package_root_exports_stay_lazy(run_py):
    r = run_py("""
        import sys, kelvaracore as kvr
        assert "kelvaracore.linkkit" not in sys.modules and "kelvaracore.ledgerkit" not in sys.modules
        from kelvaracore import linkkit, ledgerkit
        assert kvr.connections is linkkit.connections and kvr.db is ledgerkit.db
        assert "boto3" not in sys.modules and "sqlmodel" not in sys.modules
        try:
            kvr.current_region()
        except ConnectionError:
            print("ok")
    """)
    assert r.stdout.strip() == "ok", r.stderr


# -- configuration records ------------------------------------------------------------------

KINDS = [n for n in vars(connections) if n.endswith("ConnConf") and n not in ("ConnConf", "UploadS3Conf")]


@pytest.mark.parametrize("name", KINDS)
def test_each_kind_is_registered_and_keeps_its_kind_through_json(name):
    cls = getattr(connections, name)
    conf = cls()
    assert isinstance(conf.conn_type, KVRConn)
    again = ConnConfFactory.create_or_get(conf.model_dump_json())
    assert type(again) is cls and again.conn_type is conf.conn_type


@pytest.mark.parametrize("cls, fields", [
    (PostgreSQLConnConf, {"password": SECRET}), (S3ConnConf, {"aws_secret_access_key": SECRET}),
    (connections.AthenaConnConf, {"aws_session_token": SECRET}),
    (connections.CustomDBConnConf, {"connection_string": f"postgresql://u:{SECRET}@h/d"}),
    (UploadS3Conf, {"aws_secret_access_key": SECRET, "aws_session_token": SECRET})])
def test_secrets_stay_out_of_repr_and_validation_errors(cls, fields):
    conf = cls(**fields)
    assert SECRET not in repr(conf) and SECRET not in str(conf)
    with pytest.raises(Exception) as e:
        cls(**fields, bucket=[1] if cls is UploadS3Conf else None, uuid=[SECRET])
    assert SECRET not in str(e.value)


def test_in_memory_configuration_is_registered():
    from kelvaracore.api_base import InMemoryConnConf
    assert ConnConfFactory.create_or_get({"conn_type": "IN_MEMORY"}).__class__ is InMemoryConnConf
