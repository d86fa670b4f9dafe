"""Laying out the app database project: the files written, the patches of
the migration tool's environment (with the real tool, and with a stand-in
interpreter for the tool's other outputs), refusals and failures."""
import os
import stat
import subprocess

import pytest

from kelvaracore.ledgerkit import Ledgerkit, db
from appdb.conftest import messages

ENV_LINE_5 = '    config.set_main_option("sqlalchemy.url", connection_string.replace("%", "%%"))'
URL_LINE = "sqlalchemy.url = <Use OS Environment variable KVR_DB_CONN_STR to set connection string dynamically>"
STOCK_URL = "sqlalchemy.url = driver://user:pass@localhost/dbname"
MARKER = '${imports if imports else ""}'


def read(path):
    return open(path).read()


def test_fresh_project_with_the_real_tool(project, db_log, monkeypatch):
    monkeypatch.delenv("KVR_DB_CONN_STR")  # init does not need it
    db.init()
    d = project / "db"
    assert sorted(os.listdir(project)) == ["db"]  # nothing left by the tool beside it
    assert sorted(os.listdir(d)) == ["__init__.py", "migrations", "migrations.ini", "models.py", "static_data.py"]
    assert read(d / "__init__.py") == "from .models import *\n"
    models = read(d / "models.py").split("\n")
    assert len(models) == 16 and models[-1] == "" and models[2] == " " * 16
    assert models[0] == "from sqlmodel import SQLModel, Field" and models[13] == "#    key: str = Field(primary_key=True)"
    assert models[3].startswith("# Example of a Pydantic/SQLAlchemy compatible model. To learn more: http")
    static = read(d / "static_data.py").split("\n")
    assert len(static) == 19 and static[5] == "def get_static_data():" and static[11] == "        # SomeOtherModel(... "
    ini = read(d / "migrations.ini")
    # the tool before 1.16 names the folder from the working directory, later ones beside the file
    assert ("script_location = db/migrations" in ini) != ("script_location = %(here)s/migrations" in ini)
    assert URL_LINE in ini and "driver://" not in ini
    assert messages(db_log, "WARNING") == []
    env = read(d / "migrations" / "env.py")
    block = env[env.index("import os\nconfig = context.config"):].split("\n")[:8]
    assert block[4] == ENV_LINE_5 and block[7] == "target_metadata = SQLModel.metadata"
    assert "target_metadata = None" not in env
    assert "import sqlmodel\n" + MARKER in read(d / "migrations" / "script.py.mako")
    assert messages(db_log)[0] == "Starting database initialization in directory: ."
    assert messages(db_log, "INFO") == ["Database initialization completed successfully. You can now open "
                                        "db/models.py and start adding your database models."]
    assert not [n for _, _, files in os.walk(project) for n in files if n.endswith(".tmp")]


def test_second_init_without_overwrite_changes_nothing(project, fake_tool, db_log):
    (project / "db").mkdir()
    calls = fake_tool()
    with pytest.raises(FileExistsError, match=r"^The 'db' folder already exists. Use overwrite=True to update "
                                              r"existing files.$"):
        Ledgerkit.init()
    assert os.listdir(project / "db") == [] and calls.argv == []
    assert messages(db_log, "INFO") == ["The 'db' folder already exists. Use overwrite=True to update existing files."]
    assert messages(db_log, "DEBUG")[-1].startswith("Database initialization failed: The 'db' folder")


def generic(extra=None, ini=None, env=None, mako=None):
    """What the tool's init writes, as the stand-in writes it."""
    files = {"alembic.ini": ini if ini is not None else f"[alembic]\nscript_location = migrations\n{STOCK_URL}\n",
             "migrations/env.py": env if env is not None else "from alembic import context\ntarget_metadata = None\n",
             "migrations/script.py.mako": mako if mako is not None else f"import sqlalchemy as sa\n{MARKER}\n"}
    files.update(extra or {})
    return {k: v for k, v in files.items() if v is not False}


def test_overwrite_keeps_user_files_and_replaces_the_tool_output(project, fake_tool, db_log):
    calls = fake_tool(generic())
    Ledgerkit.init(".")
    d = project / "db"
    (d / "models.py").write_text("MINE")
    (d / "static_data.py").write_text("MINE TOO")
    (d / "__init__.py").write_text("changed")
    (d / "migrations" / "versions").mkdir()
    (d / "migrations" / "versions" / "old_rev.py").write_text("x")
    (d / "migrations.ini").chmod(0o640)
    db_log.clear()
    Ledgerkit.init(".", True)
    assert (read(d / "models.py"), read(d / "static_data.py")) == ("MINE", "MINE TOO")
    assert read(d / "__init__.py") == "from .models import *\n"
    assert not (d / "migrations" / "versions").exists()
    assert read(d / "migrations.ini") == f"[alembic]\nscript_location = db/migrations\n{URL_LINE}\n"
    assert messages(db_log, "WARNING") == [
        f"models.py already exists at: {os.path.join('.', 'db', 'models.py')}; not overwriting.",
        f"static_data.py already exists at: {os.path.join('.', 'db', 'static_data.py')}; not overwriting."]
    assert calls.argv == [["-m", "alembic", "init", "migrations"]] * 2


def test_init_in_another_directory_runs_the_tool_here(project, fake_tool):
    fake_tool(generic())
    db.init(directory="apps/one")
    assert (project / "apps" / "one" / "db" / "migrations" / "env.py").exists()
    assert not (project / "migrations").exists() and not (project / "alembic.ini").exists()


@pytest.mark.parametrize("files, check", [
    # the tool's own form from 1.16 on: the folder beside the file, db/migrations once moved
    (generic(ini=f"[alembic]\nscript_location = %(here)s/migrations\n{STOCK_URL}\n"),
     lambda d, log: read(d / "migrations.ini") == f"[alembic]\nscript_location = %(here)s/migrations\n{URL_LINE}\n"
     and messages(log, "WARNING") == []),
    (generic(ini=f"[alembic]\nscript_location = elsewhere\n{STOCK_URL}\n"),
     lambda d, log: read(d / "migrations.ini") == f"[alembic]\nscript_location = elsewhere\n{URL_LINE}\n"
     and messages(log, "WARNING") == [f"{os.path.join('.', 'db', 'migrations.ini')} does not container "
                                      "'script_location = migrations' please update manually to use "
                                      "'script_location = db/migrations'."]),
    (generic(env="no metadata here\n"), lambda d, log: read(d / "migrations" / "env.py") == "no metadata here\n"),
    (generic(mako=f"# import sqlmodel\n{MARKER}\n"),
     lambda d, log: read(d / "migrations" / "script.py.mako") == f"# import sqlmodel\n{MARKER}\n"
     and "'import sqlmodel' already present in script.py.mako; not inserting." in messages(log)),
    (generic(mako="plain\n"), lambda d, log: "Marker not found in script.py.mako; no changes made." in messages(log)),
])
def test_patches_of_other_tool_outputs(project, fake_tool, db_log, files, check):
    fake_tool(files)
    Ledgerkit.init()
    assert check(project / "db", db_log)


@pytest.mark.parametrize("files, error, level", [
    ({}, "Expected migrations folder was not created by Alembic.", "ERROR"),
    (generic(ini=False), "Expected alembic.ini was not created. Alembic might be misconfigured.", "ERROR"),
    (generic(env=False), "env.py not found in the migrations folder.", "ERROR"),
    (generic(mako=False), "script.py.mako not found in the migrations folder.", "ERROR"),
])
def test_missing_tool_outputs(project, fake_tool, db_log, files, error, level):
    fake_tool(files)
    with pytest.raises(FileNotFoundError) as e:
        Ledgerkit.init()
    assert str(e.value) == error and error in messages(db_log, level)
    assert messages(db_log, "DEBUG")[-1] == "Database initialization failed: " + error


@pytest.mark.parametrize("existing, error", [
    ("db/migrations/x", "Folder db/migrations already exists. Use overwrite=True to overwrite."),
    ("db/migrations.ini", "File db/migrations.ini already exists. Use overwrite=True to overwrite.")])
def test_leftovers_refused_without_overwrite(project, fake_tool, existing, error):
    """The db folder may exist only with overwrite, so these refusals show
    through a db folder that appears while the tool runs."""
    files = generic({existing: "old"})
    fake_tool(files)
    with pytest.raises(FileExistsError, match=error):
        # db/ is written by the tool itself here, so the first check passes
        Ledgerkit.init()
    assert (project / existing).read_text() == "old"


def test_tool_failures(project, fake_tool, tmp_path, monkeypatch):
    fake_tool(exit=3)
    with pytest.raises(subprocess.CalledProcessError) as e:
        Ledgerkit.init()
    assert e.value.returncode == 3
    from kelvaracore.util import VirtualEnvHelper
    monkeypatch.setattr(VirtualEnvHelper, "get_python_path", staticmethod(lambda: str(tmp_path / "no-python")))
    with pytest.raises(FileNotFoundError) as e:
        Ledgerkit.init(overwrite=True)
    assert str(e.value) == Ledgerkit.ALEMBIC_MISSING_ERROR and isinstance(e.value.__cause__, FileNotFoundError)


def test_a_failed_patch_leaves_the_file_whole(project, fake_tool, monkeypatch):
    """Patched files are written beside the target and renamed: a write that
    fails leaves the moved file as it was, and no temporary file."""
    import kelvaracore.ledgerkit as lk
    fake_tool(generic())

    class NoRename:
        def __getattr__(self, name):
            return getattr(os, name)

        def replace(self, *a):
            raise OSError("disk full")

    monkeypatch.setattr(lk, "os", NoRename())
    with pytest.raises(OSError, match="disk full"):
        Ledgerkit.init()
    assert not (project / "db" / "__init__.py").exists()
    assert not [n for n in os.listdir(project / "db") if n.endswith(".tmp")]


def test_a_failed_rename_closes_no_other_file(project, fake_tool, monkeypatch):
    """The temporary file is closed before the rename; when the rename fails,
    its descriptor number may already belong to a file opened meanwhile (by
    another thread), which the clean-up must leave open."""
    import kelvaracore.ledgerkit as lk
    fake_tool(generic())
    opened = []

    class NoRename:
        def __getattr__(self, name):
            return getattr(os, name)

        def replace(self, *a):
            # takes the lowest free descriptor: the one the closed temporary file gave back
            opened.append(open(os.devnull))
            raise OSError("disk full")

    monkeypatch.setattr(lk, "os", NoRename())
    with pytest.raises(OSError, match="disk full"):
        Ledgerkit.init()
    try:
        os.fstat(opened[0].fileno())  # still open
    finally:
        try:
            opened[0].close()
        except OSError:
            pass


def test_rewritten_file_keeps_its_mode(project, fake_tool):
    fake_tool(generic())
    Ledgerkit.init()
    init_py = project / "db" / "__init__.py"
    assert stat.S_IMODE(os.stat(init_py).st_mode) & 0o111 == 0
    init_py.chmod(0o600)
    Ledgerkit.init(overwrite=True)
    assert stat.S_IMODE(os.stat(init_py).st_mode) == 0o600


def test_interpreter_of_a_named_environment(tmp_path, monkeypatch):
    import sys
    from kelvaracore.util import VirtualEnvHelper
    assert VirtualEnvHelper.get_python_path() == sys.executable
    env = tmp_path / "venv"
    (env / "bin").mkdir(parents=True)
    (env / "bin" / "python").write_text("")
    assert VirtualEnvHelper.get_python_path(str(env)) == str(env / "bin" / "python")
    with pytest.raises(FileNotFoundError):
        VirtualEnvHelper.get_python_path("no-such-env")
