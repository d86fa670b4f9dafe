// Ledgerkit's class attributes, the connection string check, and `init`,
// which lays out the database project folder `db` and patches the migration
// tool's environment to read the connection string from KVR_DB_CONN_STR.
// The connection string itself is never written to the project's files.
#include "common.hpp"

#include <kvr/files.hpp>

namespace ledgerkit {

namespace {

const char *const GENERIC_MODULE_ERROR =
    "Please make sure you are using a Kelvara AI container that has the required packages, and selected the "
    "correct Python virtual environment.";

const char *const MODELS_SAMPLE =
    "from sqlmodel import SQLModel, Field\n"
    "\n"
    "                \n"
    "# Example of a Pydantic/SQLAlchemy compatible model. To learn more: https://sqlmodel.tiangolo.com\n"
    "# class Hero(SQLModel, table=True):\n"
    "#     id: int | None = Field(default=None, primary_key=True)\n"
    "#     name: str\n"
    "#     secret_name: str\n"
    "#     age: int | None = None\n"
    "\n"
    "\n"
    "# Another model with static primary keys\n"
    "# class EnumLikeModel(SQLModel, table=True):\n"
    "#    key: str = Field(primary_key=True)\n"
    "#    name: str\n";

const char *const STATIC_DATA_SAMPLE =
    "# You can upsert (insert, or update if exists) static data to your tables on application start\n"
    "# First import your table models\n"
    "# from .models import EnumLikeModel\n"
    "\n"
    "\n"
    "def get_static_data():\n"
    "    # Then add rows for 'enum like' tables with static primary keys\n"
    "    static_data = [\n"
    "        # EnumLikeModel(key=\"pending\", name=\"Pending\"),\n"
    "        # EnumLikeModel(key=\"in_progress\", name=\"In Progress\"),\n"
    "        # EnumLikeModel(key=\"completed\", name=\"Completed\"),\n"
    "        # SomeOtherModel(... \n"
    "    ]\n"
    "\n"
    "    return static_data\n"
    "\n"
    "# Finally, call kvr.db.upsert_static_data() to upsert the data in design time\n"
    "# This is automatically done in run-time during application start.\n";

const char *const SCRIPT_LOCATION = "script_location = migrations";
const char *const SCRIPT_LOCATION_DB = "script_location = db/migrations";
// The tool's init from 1.16 on names the folder beside the file: once both
// are moved into db, it is db/migrations already.
const char *const SCRIPT_LOCATION_HERE = "script_location = %(here)s/migrations";
const char *const STOCK_URL_LINE = "sqlalchemy.url = driver://user:pass@localhost/dbname";
const char *const ENV_URL_LINE =
    "sqlalchemy.url = <Use OS Environment variable KVR_DB_CONN_STR to set connection string dynamically>";

// The migration environment takes the URL from KVR_DB_CONN_STR. The tool
// reads its options with "%" interpolation, so a "%" of the URL (an encoded
// password character, "%25") is doubled to stand for itself.
const char *const ENV_BLOCK =
    "import os\n"
    "config = context.config\n"
    "connection_string = os.environ.get(\"KVR_DB_CONN_STR\")\n"
    "if connection_string:\n"
    "    config.set_main_option(\"sqlalchemy.url\", connection_string.replace(\"%\", \"%%\"))\n"
    "import db\n"
    "from sqlmodel import SQLModel\n"
    "target_metadata = SQLModel.metadata";

const char *const MAKO_MARKER = "${imports if imports else \"\"}";

[[noreturn]] void refuse(PyObject *type, const char *level, nb::handle text) {
    kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), level, text);
    kvr::raise_obj(type, text);
}

[[noreturn]] void refuse(PyObject *type, const char *level, const char *text) { refuse(type, level, nb::str(text)); }

void patch_ini(nb::handle target) {
    nb::object content = kvr::read_text(target);
    if (contains(content, SCRIPT_LOCATION)) {
        content = content.attr("replace")(SCRIPT_LOCATION, SCRIPT_LOCATION_DB);
    } else if (!contains(content, SCRIPT_LOCATION_HERE)) {
        kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "warning",
                 fcat({to_str(target), nb::str(" does not container '"), nb::str(SCRIPT_LOCATION),
                             nb::str("' please update manually to use '"), nb::str(SCRIPT_LOCATION_DB),
                             nb::str("'.")}));
    }
    content = content.attr("replace")(STOCK_URL_LINE, ENV_URL_LINE);
    kvr::write_file_whole(kvr::g("os"), target, content);
    kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "debug", nb::str("Updated db/migrations.ini."));
}

void patch_env(nb::handle db_dir) {
    nb::object env_py = join(join(db_dir, "migrations"), "env.py");
    if (!kvr::path_exists(env_py)) refuse(PyExc_FileNotFoundError, "error", "env.py not found in the migrations folder.");
    nb::object content = kvr::read_text(env_py).attr("replace")("target_metadata = None", ENV_BLOCK);
    kvr::write_file_whole(kvr::g("os"), env_py, content);
    kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "debug",
             fcat({nb::str("Updated env.py for dynamic connection string retrieval from environment variable in "),
                       to_str(env_py)}));
}

void patch_template(nb::handle db_dir) {
    nb::object mako = join(join(db_dir, "migrations"), "script.py.mako");
    if (!kvr::path_exists(mako)) refuse(PyExc_FileNotFoundError, "error", "script.py.mako not found in the migrations folder.");
    nb::object content = kvr::read_text(mako);
    if (contains(content, "import sqlmodel")) {
        kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "debug",
                 nb::str("'import sqlmodel' already present in script.py.mako; not inserting."));
    } else if (contains(content, MAKO_MARKER)) {
        kvr::write_file_whole(kvr::g("os"), mako,
                              content.attr("replace")(MAKO_MARKER, fcat({nb::str("import sqlmodel\n"), nb::str(MAKO_MARKER)})));
        kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "debug", nb::str("Inserted 'import sqlmodel' into script.py.mako."));
    } else {
        kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "debug", nb::str("Marker not found in script.py.mako; no changes made."));
    }
}

void write_sample(nb::handle db_dir, const char *name, const char *sample) {
    nb::object path = join(db_dir, name);
    if (kvr::path_exists(path)) {
        kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "warning",
                 fcat({nb::str(name), nb::str(" already exists at: "), to_str(path), nb::str("; not overwriting.")}));
        return;
    }
    kvr::write_file_whole(kvr::g("os"), path, nb::str(sample));
    kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "debug",
             fcat({nb::str("Created "), nb::str(name), nb::str(" with sample content at: "), to_str(path)}));
}

void init_steps(nb::handle directory, bool overwrite) {
    kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "debug", fcat({nb::str("Starting database initialization in directory: "), directory}));
    nb::object os = kvr::g("os"), shutil = kvr::g("shutil");
    nb::object db_dir = join(directory, "db");
    if (kvr::path_exists(db_dir) && !overwrite)
        refuse(PyExc_FileExistsError, "info",
               "The 'db' folder already exists. Use overwrite=True to update existing files.");
    os.attr("makedirs")(db_dir, nb::arg("exist_ok") = true);
    kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "debug", fcat({nb::str("Ensured existence of db folder at: "), to_str(db_dir)}));
    nb::object init_py = join(db_dir, "__init__.py");
    kvr::write_file_whole(kvr::g("os"), init_py, nb::str("from .models import *\n"));
    kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "debug", fcat({nb::str("Written __init__.py in db folder at: "), to_str(init_py)}));
    write_sample(db_dir, "models.py", MODELS_SAMPLE);
    write_sample(db_dir, "static_data.py", STATIC_DATA_SAMPLE);

    kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "debug", nb::str("Running 'alembic init migrations'."));
    run_tool({nb::str("init"), nb::str("migrations")});

    nb::str made_dir("migrations"), made_ini("alembic.ini");
    if (!kvr::path_exists(made_dir)) refuse(PyExc_FileNotFoundError, "error", "Expected migrations folder was not created by Alembic.");
    nb::object target = join(db_dir, "migrations");
    if (kvr::path_exists(target)) {
        if (!overwrite)
            refuse(PyExc_FileExistsError, "info", "Folder db/migrations already exists. Use overwrite=True to overwrite.");
        shutil.attr("rmtree")(target);
        kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "debug",
                 fcat({nb::str("Removed existing migrations folder at "), to_str(target), nb::str(" due to overwrite.")}));
    }
    shutil.attr("move")(made_dir, target);
    kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "debug", fcat({nb::str("Moved migrations folder to "), to_str(target)}));

    if (!kvr::path_exists(made_ini))
        refuse(PyExc_FileNotFoundError, "error", "Expected alembic.ini was not created. Alembic might be misconfigured.");
    nb::object ini = join(db_dir, "migrations.ini");
    if (kvr::path_exists(ini) && !overwrite)
        refuse(PyExc_FileExistsError, "info", "File db/migrations.ini already exists. Use overwrite=True to overwrite.");
    shutil.attr("move")(made_ini, ini);
    kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "debug", fcat({nb::str("Moved alembic.ini to "), to_str(ini)}));
    patch_ini(ini);
    patch_env(db_dir);
    patch_template(db_dir);
    kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "info",
             nb::str("Database initialization completed successfully. You can now open db/models.py and start "
                        "adding your database models."));
}

const char *const VALIDATE_DOC = R"(Check that the connection string of the app's database is configured.

Raises ConnectionError when the environment variable KVR_DB_CONN_STR is unset or empty.
)";

const char *const INIT_DOC = R"(Lay out the database project folder `db` under `directory`.

Writes db/__init__.py, and the samples db/models.py and db/static_data.py
when they are absent; runs 'alembic init migrations' in the working
directory and moves its output to db/migrations and db/migrations.ini,
patched so that the migration environment reads the connection string from
the environment variable KVR_DB_CONN_STR and compares the database with the
models of the `db` package.

Args:
    directory: the folder that gets `db` (default: the working directory).
    overwrite: replace db/migrations and db/migrations.ini of an existing
        project; the models and static data files are never replaced.

Example:
    >>> import kelvaracore as kvr
    >>> kvr.db.init()
)";

}  // namespace

void run_tool(std::initializer_list<nb::handle> args) {
    kvr::try_except(
        PyExc_FileNotFoundError,
        [&]() {
            nb::list cmd;
            cmd.append(kvr::g("VirtualEnvHelper").attr("get_python_path")());
            cmd.append("-m");
            cmd.append("alembic");
            for (nb::handle a : args) cmd.append(a);
            nb::dict kw;
            kw["check"] = true;
            kvr::run_child(kvr::g("subprocess").attr("Popen"), cmd, kw);
        },
        [&](nb::python_error &e) {
            kvr::raise_from(e, PyExc_FileNotFoundError, text(kvr::g("Ledgerkit").attr("ALEMBIC_MISSING_ERROR")));
        });
}

namespace {

void validate_conn_str() {
    if (!truthy(kvr::env_get("KVR_DB_CONN_STR")))
        kvr::raise(PyExc_ConnectionError, "KVR_DB_CONN_STR OS environment variable not defined");
}

void init(nb::handle directory, nb::handle overwrite) {
    bool replace = truthy(overwrite);
    kvr::try_except([&]() { init_steps(directory, replace); },
                    [&](nb::python_error &e) {
                        kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "debug",
                                 fcat({nb::str("Database initialization failed: "), to_str(e.value())}));
                        throw e;
                    });
}

}  // namespace

void add_project(kvr::ClassBuilder &c) {
    c.def_static("validate_conn_str", "() -> None", validate_conn_str, VALIDATE_DOC);
    c.def_static("init", "(directory: str = '.', overwrite: bool = False) -> None", init, INIT_DOC);
}

void add_ledgerkit(kvr::Module &m) {
    kvr::ClassBuilder c(m, "Ledgerkit");
    c.doc("Sets up, migrates and seeds an app's own database from the working directory.");
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("DB")));
    c.attr("GENERIC_MODULE_ERROR", nb::str(GENERIC_MODULE_ERROR));
    c.attr("ALEMBIC_MISSING_ERROR", fcat({nb::str("Alembic python package is missing. "), nb::str(GENERIC_MODULE_ERROR)}));
    c.attr("SQLMODEL_MISSING_ERROR", fcat({nb::str("Sqlmodel python package is missing. "), nb::str(GENERIC_MODULE_ERROR)}));
    add_project(c);
    add_migrations(c);
    c.finish();
}

}  // namespace ledgerkit
