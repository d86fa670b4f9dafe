"""Revisions, upgrades and static data: the whole road with the real
migration tool on a SQLite file, the command lines, the static data
contract, one transaction per upsert, and the `db` facade."""
import os
import sqlite3
import subprocess

import pytest

from kelvaracore.ledgerkit import Ledgerkit, db
from appdb.conftest import messages

# Each test loads its project's models into this process; the later ones replace the earlier classes.
pytestmark = pytest.mark.filterwarnings("ignore:This declarative base already contains")

MODELS = '''
class Color(SQLModel, table=True):
    __table_args__ = {"extend_existing": True}  # the tests load one model set per project into one process
    key: str = Field(primary_key=True)
    name: str


class Shape(SQLModel, table=True):
    __table_args__ = {"extend_existing": True}
    key: str = Field(primary_key=True)
    name: str
'''

STATIC = '''from .models import Color, Shape


def get_static_data():
    return [Color(key="r", name="Red"), Shape(key="sq", name="Square"), Color(key="g", name="Green")]
'''


def db_file(project):
    """The file KVR_DB_CONN_STR names, as the installed SQLAlchemy reads its
    path: 2.0 takes "app%25db.sqlite" as it stands, 2.1 decodes the "%25"."""
    from sqlalchemy.engine import make_url
    return project / os.path.basename(make_url(os.environ["KVR_DB_CONN_STR"]).database)


def rows(project, table):
    with sqlite3.connect(db_file(project)) as c:
        return sorted(c.execute(f"select * from {table}").fetchall())


def write_static(project, body):
    (project / "db" / "static_data.py").write_text(body)


@pytest.fixture
def fresh(project, monkeypatch):
    """A project laid out by the real tool, with two models."""
    db.init()
    with open(project / "db" / "models.py", "a") as f:
        f.write(MODELS)
    return project


@pytest.fixture
def migrated(fresh):
    db.revision("add colors")
    db.upgrade()
    return fresh


def test_fresh_project_has_no_static_data(fresh):
    assert Ledgerkit.has_static_data() is False  # the sample's empty list
    with pytest.raises(FileNotFoundError, match="^No Static data found in db/static_data.py. The list is empty$"):
        db.upsert_static_data()
    assert not db_file(fresh).exists()


def test_whole_road_on_a_file_whose_name_holds_percent_25(migrated, db_log, capfd):
    write_static(migrated, STATIC)
    assert Ledgerkit.has_static_data() is True
    assert db.upsert_static_data() == {"Color": 2, "Shape": 1}
    assert list(db.upsert_static_data()) == ["Color", "Shape"]  # order of first occurrence
    assert rows(migrated, "color") == [("g", "Green"), ("r", "Red")] and rows(migrated, "shape") == [("sq", "Square")]
    capfd.readouterr()
    db.upgrade(offline=True)
    assert "CREATE TABLE color" in capfd.readouterr().out
    # (beside the interpreter's bytecode folder, where writing bytecode is allowed)
    [script] = [n for n in os.listdir(migrated / "db" / "migrations" / "versions") if n != "__pycache__"]
    assert script.endswith("_add_colors.py")
    assert "import sqlmodel" in (migrated / "db" / "migrations" / "versions" / script).read_text()
    # the connection string is in no project file and no log record
    secret = os.environ["KVR_DB_CONN_STR"]
    for folder, _, files in os.walk(migrated / "db"):
        for name in files:
            assert secret not in open(os.path.join(folder, name), errors="replace").read()
    assert not any(secret in m or "app%25db" in m for m in messages(db_log))


def test_unescaped_percent_would_break_the_migration_environment(migrated):
    """The environment doubles "%" before the tool's option interpolation;
    the plain value fails there."""
    env = migrated / "db" / "migrations" / "env.py"
    env.write_text(env.read_text().replace('connection_string.replace("%", "%%")', "connection_string"))
    with pytest.raises(subprocess.CalledProcessError):
        db.upgrade()


def test_failing_record_leaves_no_row(migrated, monkeypatch):
    write_static(migrated, STATIC.replace('Color(key="g", name="Green")', 'Color(key="g", name=None)'))
    import sqlmodel
    engines = []
    real = sqlmodel.create_engine

    def spy(url):
        engine = real(url)
        engines.append([engine, False])
        engine.dispose = lambda *a, **k: engines[-1].__setitem__(1, True)
        return engine
    monkeypatch.setattr(sqlmodel, "create_engine", spy)
    with pytest.raises(Exception) as e:
        db.upsert_static_data()
    assert "IntegrityError" in type(e.value).__name__
    assert rows(migrated, "color") == [] and rows(migrated, "shape") == []
    assert engines[0][1] is True


def test_unmapped_record_ends_the_merge(migrated):
    write_static(migrated, STATIC.replace('Shape(key="sq", name="Square")', "object()"))
    with pytest.raises(Exception):
        db.upsert_static_data()
    assert rows(migrated, "color") == []


@pytest.mark.parametrize("body, error, text", [
    (None, FileNotFoundError, "Could not load get_static_data() function from 'db/static_data.py'"),
    ("x = 1\n", FileNotFoundError, "Could not load get_static_data() function"),
    ("import no_such_module\n", FileNotFoundError, "Could not load get_static_data() function"),
    ("def get_static_data():\n    return (1,)\n", AssertionError, "static_data_list must be a list"),
    ("def get_static_data():\n    raise KeyError('mine')\n", KeyError, "mine"),
])
def test_static_data_contract(project, body, error, text):
    if body is not None:
        (project / "db").mkdir()
        (project / "db" / "__init__.py").write_text("")
        (project / "db" / "static_data.py").write_text(body)
    with pytest.raises(error, match=text.replace("(", r"\(").replace(")", r"\)")):
        Ledgerkit.upsert_static_data()
    assert Ledgerkit.has_static_data() is (error is AssertionError)  # a tuple has a length


def test_missing_sqlmodel(project, monkeypatch):
    (project / "db").mkdir()
    (project / "db" / "__init__.py").write_text("")
    (project / "db" / "static_data.py").write_text("def get_static_data():\n    return [1]\n")
    monkeypatch.setitem(__import__("sys").modules, "sqlmodel", None)
    with pytest.raises(ModuleNotFoundError) as e:
        Ledgerkit.upsert_static_data()
    assert str(e.value) == Ledgerkit.SQLMODEL_MISSING_ERROR and e.value.__cause__ is not None


@pytest.mark.parametrize("value", [None, ""])
@pytest.mark.parametrize("call", [lambda: db.revision("m"), lambda: db.upgrade(), lambda: db.upsert_static_data(),
                                  lambda: Ledgerkit.validate_conn_str()])
def test_connection_string_is_required(project, fake_tool, db_log, monkeypatch, value, call):
    calls = fake_tool()
    if value is None:
        monkeypatch.delenv("KVR_DB_CONN_STR")
    else:
        monkeypatch.setenv("KVR_DB_CONN_STR", value)
    with pytest.raises(ConnectionError, match="^KVR_DB_CONN_STR OS environment variable not defined$"):
        call()
    assert calls.argv == [] and db_log == []


def test_command_lines(project, fake_tool, db_log):
    calls = fake_tool()
    db.revision("x" * 75)
    db.upgrade()
    db.upgrade(True)
    cfg = os.path.join("db", "migrations.ini")
    assert calls.argv == [["-m", "alembic", "-c", cfg, "revision", "--autogenerate", "-m", "x" * 75],
                          ["-m", "alembic", "-c", cfg, "upgrade", "head"],
                          ["-m", "alembic", "-c", cfg, "upgrade", "head", "--sql"]]
    assert messages(db_log, "DEBUG") == [
        f"Generating new revision with message: '{'x' * 75}'",
        "Starting online upgrade: applying latest migration revisions.",
        "Starting offline upgrade: generating SQL migration script. Please review the generated script before "
        "applying changes."]
    assert messages(db_log, "INFO")[2] == ("Offline upgrade complete. A SQL script has been generated. Please review "
                                           "and apply it manually to update your database.")


def test_long_revision_message_is_refused_before_the_command(project, fake_tool, db_log):
    calls = fake_tool()
    with pytest.raises(ValueError, match="^Revision message must be 75 characters or fewer.$"):
        db.revision("x" * 76)
    assert calls.argv == [] and messages(db_log, "INFO") == ["Revision message must be 75 characters or fewer."]


def test_tool_errors(project, fake_tool, tmp_path, monkeypatch, db_log):
    fake_tool(exit=2)
    with pytest.raises(subprocess.CalledProcessError):
        db.upgrade()
    assert messages(db_log, "INFO") == []
    from kelvaracore.util import VirtualEnvHelper
    monkeypatch.setattr(VirtualEnvHelper, "get_python_path", staticmethod(lambda: str(tmp_path / "none")))
    for call in (lambda: db.revision("m"), lambda: db.upgrade(offline=True)):
        with pytest.raises(FileNotFoundError) as e:
            call()
        assert str(e.value) == Ledgerkit.ALEMBIC_MISSING_ERROR and isinstance(e.value.__cause__, FileNotFoundError)


# -- the facade and the class ---------------------------------------------------------------

def test_facade_and_class_attributes():
    assert [k for k in vars(db) if not k.startswith("__") or k == "__init__"] == [
        "init", "revision", "upgrade", "upsert_static_data", "__init__"]
    assert all(getattr(db, n) is getattr(Ledgerkit, n) for n in ("init", "revision", "upgrade", "upsert_static_data"))
    assert db.__doc__.startswith("SDK for Database operations.") and "upsert_static_data" not in db.__doc__
    with pytest.raises(SystemError, match=r"^db cannot be instantiated. Use its methods directly.$"):
        db()

    class mine(db):
        pass
    with pytest.raises(SystemError, match="^mine cannot"):
        mine()
    assert [k for k in vars(Ledgerkit) if not k.startswith("__")] == [
        "logger", "GENERIC_MODULE_ERROR", "ALEMBIC_MISSING_ERROR", "SQLMODEL_MISSING_ERROR", "validate_conn_str",
        "init", "revision", "upgrade", "has_static_data", "upsert_static_data"]
    assert Ledgerkit.logger.name == "kelvara.core.db"
    assert Ledgerkit.ALEMBIC_MISSING_ERROR == "Alembic python package is missing. " + Ledgerkit.GENERIC_MODULE_ERROR
    assert Ledgerkit.has_static_data.__doc__ == "Checks if there is data to be upserted in db/static_data.py"


def test_import_stays_light(run_py):
    r = run_py("import sys, kelvaracore.ledgerkit; print(sorted(m for m in ('alembic', 'sqlmodel', 'sqlalchemy') "
               "if m in sys.modules))")
    assert r.stdout.strip() == "[]", r.stderr
