// Revisions and upgrades (the migration tool, run as a command), the static
// data of db/static_data.py merged into the database through the ORM in one
// transaction, and the `db` facade.
#include "common.hpp"

namespace ledgerkit {

namespace {

// Inclusive: 75 characters pass, 76 are refused.
const long MAX_LEN = 75;  // the longest revision message

const char *const CONFIG_NAME = "migrations.ini";

// A relative path, so the commands depend on the process running in the folder that contains db.
nb::object config_path() { return join(nb::str("db"), CONFIG_NAME); }

// Looked up on the class at each call. It comes first in revision, upgrade and upsert_static_data,
// so an error it raises stops them before the tool or the database is used.
void validate() { kvr::g("Ledgerkit").attr("validate_conn_str")(); }

// get_static_data of the module db.static_data (loaded once per process).
nb::object static_data_function() {
    // Python keeps a loaded module, so later edits to the file are not seen by a running process.
    // A failed import is not kept, and the next call tries again.
    static kvr::Lazy import_module("importlib", "import_module");
    return import_module("db.static_data").attr("get_static_data");
}

// Refuses an overlong message before the tool starts, so no script is left behind. An error from
// the tool passes to the caller, and the closing log line is then not written.
nb::object revision(nb::handle message) {
    validate();
    if (length(message) > MAX_LEN) {
        nb::object text = fcat({nb::str("Revision message must be "), nb::int_(MAX_LEN), nb::str(" characters or fewer.")});
        kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "info", text);
        kvr::raise_obj(PyExc_ValueError, text);
    }
    kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "debug",
             fcat({nb::str("Generating new revision with message: '"), message, nb::str("'")}));
    // The message follows -m as one argument, blanks included.
    run_tool({nb::str("-c"), config_path(), nb::str("revision"), nb::str("--autogenerate"), nb::str("-m"), message});
    kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "info",
             nb::str("Revision complete. The migration script is generated under db/migrations/versions. Please "
                        "review and adjust the auto-detected changes in the migration script before proceeding with "
                        "the upgrade."));
    return nb::none();
}

// Both modes go to the same target and differ in the --sql switch, with which the tool prints SQL
// instead of running it. The completion text is logged once the tool has ended without an error.
nb::object upgrade(nb::handle offline) {
    validate();
    if (truthy(offline)) {
        kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "debug",
                 nb::str("Starting offline upgrade: generating SQL migration script. Please review the generated "
                             "script before applying changes."));
        run_tool({nb::str("-c"), config_path(), nb::str("upgrade"), nb::str("head"), nb::str("--sql")});
        kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "info",
                 nb::str("Offline upgrade complete. A SQL script has been generated. Please review and apply it "
                            "manually to update your database."));
    } else {
        kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "debug", nb::str("Starting online upgrade: applying latest migration revisions."));
        // "head" means the single newest revision; alembic refuses it when the history has
        // branched into several heads.
        run_tool({nb::str("-c"), config_path(), nb::str("upgrade"), nb::str("head")});
        kvr::log(kvr::logger_of(kvr::g("Ledgerkit")), "info",
                 nb::str("Upgrade complete. The database has been updated with the latest revisions. Please ensure "
                            "that you have reviewed the migration scripts under db/migrations/versions before "
                            "proceeding with the upgrade."));
    }
    return nb::none();
}

// Calls get_static_data itself, so the rows are built just to be counted. A missing module or
// function, an error inside it, None and an empty list all give false. The connection string is
// not checked, so this works without a database.
bool has_static_data() {
    return kvr::try_except(
        [&]() {
            nb::object rows = static_data_function()();
            if (!truthy(rows)) return false;
            return length(rows) > 0;
        },
        [&](nb::python_error &) { return false; });
}

// Loads the function, the ORM and the rows and checks the connection string before an engine is
// created, so a setup error leaves the database untouched. After that come one merge per row, one
// commit and the summary.
nb::object upsert_static_data() {
    validate();
    // An error raised while db/static_data.py is being imported ends in this message too, so the
    // original error tells whether the file is absent or failed to run.
    nb::object get_static_data = kvr::try_except(
        [&]() { return static_data_function(); },
        [&](nb::python_error &e) -> nb::object {
            kvr::raise_from(e, PyExc_FileNotFoundError,
                            "Could not load get_static_data() function from 'db/static_data.py'. Please make sure "
                            "the file and function exists in the current working directory.");
        });
    // Just a missing module gets the special text; a sqlmodel that is present but fails to import
    // for another reason raises its own error.
    nb::object sqlmodel = kvr::try_except(
        PyExc_ModuleNotFoundError, [&]() { return kvr::import("sqlmodel"); },
        [&](nb::python_error &e) -> nb::object {
            kvr::raise_from(e, PyExc_ModuleNotFoundError, text(kvr::g("Ledgerkit").attr("SQLMODEL_MISSING_ERROR")));
        });
    // The names the static data relies on: a sqlmodel without them fails here, before any row is read.
    for (const char *name : {"SQLModel", "select"}) (void)nb::object(sqlmodel.attr(name));
    nb::object session_cls = sqlmodel.attr("Session"), create_engine = sqlmodel.attr("create_engine");
    // Called outside the guards above, so an error inside the function reaches the caller
    // unchanged.
    nb::object rows = get_static_data();
    if (!truthy(rows)) kvr::raise(PyExc_FileNotFoundError, "No Static data found in db/static_data.py. The list is empty");
    // A filled tuple or generator is refused here; the rows must come as a list.
    kvr::check(PyList_Check(rows.ptr()), "static_data_list must be a list");
    nb::object conn_str = kvr::env_get("KVR_DB_CONN_STR");
    // A variable that is set but empty is treated like one that is not set, and fails the check
    // below.
    if (!truthy(conn_str)) conn_str = nb::none();
    kvr::check(!conn_str.is_none(), "KVR_DB_CONN_STR OS env variable is not defined");

    nb::object engine = create_engine(conn_str);
    // Declared outside the inner block, so the session is closed first and the engine's
    // connections are released after it.
    kvr::AtExit dispose(engine, "dispose");  // also when a merge or the commit fails
    nb::dict summary;
    {
        // One session, one commit after the last merge: a failing record
        // leaves the database without any row of this call.
        nb::object session = session_cls(engine);
        kvr::AtExit close(session, "close");
        for (nb::handle row : rows) {
            // merge looks the row up by its primary key and updates the match, or adds a new
            // record. Without a fixed key, a repeated call could not find the earlier row.
            session.attr("merge")(row);
            // Counting is kept apart from the merge: an error here is dropped, so it costs a count
            // and not the transaction. The key is the bare class name, and inserted and updated
            // rows count alike.
            kvr::try_except(
                [&]() {
                    nb::object name = row.type().attr("__name__");
                    nb::object count = summary.contains(name) ? nb::object(summary[name]) : nb::object(nb::int_(0));
                    summary[name] = add(count, nb::int_(1));
                },
                [&](nb::python_error &) {});
        }
        // Until this line nothing is permanent. An error in the loop skips it, and closing the
        // session rolls the open transaction back.
        session.attr("commit")();
    }
    return summary;
}

const char *const REVISION_DOC = R"(Generate a migration script from the changes of db/models.py.

Runs 'alembic -c db/migrations.ini revision --autogenerate -m <message>' in
the working directory against the database of KVR_DB_CONN_STR; the script
lands under db/migrations/versions. The message may hold at most 75
characters.

Example:
    >>> kvr.db.revision("add colors")
)";

const char *const UPGRADE_DOC = R"(Upgrade the database of KVR_DB_CONN_STR to the newest revision.

With offline=True nothing is applied: the SQL script of the upgrade is
written to the standard output for review.

Example:
    >>> kvr.db.upgrade()
    >>> kvr.db.upgrade(offline=True)
)";

const char *const UPSERT_DOC = R"(Insert, or update where they exist, the rows of get_static_data() in db/static_data.py.

The rows need static primary keys. All rows are merged in one transaction:
when one fails, none is written. Returns the number of rows per model class.

Example:
    >>> kvr.db.upsert_static_data()
    {'Color': 2, 'Shape': 1}
)";

const char *const DB_DOC = R"(SDK for Database operations.

The app's database project lives in the folder `db` of the working directory;
its connection string comes from the environment variable KVR_DB_CONN_STR.

    init(directory=".", overwrite=False)  Initialize the database structure.
    revision(message)                     Generate a migration script; the message is limited to 75 characters.
    upgrade(offline=False)                Apply the migrations; offline mode generates a SQL script instead.

Example:
    >>> import kelvaracore as kvr
    >>> kvr.db.init()
    >>> kvr.db.revision("first tables")
    >>> kvr.db.upgrade()
    >>> kvr.db.upgrade(offline=True)
)";

}  // namespace

void add_migrations(kvr::ClassBuilder &c) {
    c.def_static("revision", "(message: str) -> None", revision, REVISION_DOC);
    c.def_static("upgrade", "(offline: bool = False) -> None", upgrade, UPGRADE_DOC);
    c.def_static("has_static_data", "() -> bool", has_static_data,
                 "Checks if there is data to be upserted in db/static_data.py");
    c.def_static("upsert_static_data", "() -> Dict[str, int]", upsert_static_data, UPSERT_DOC);
}

// Reads the finished Ledgerkit class from the module, so that class has to be added before this
// one.
void add_db_facade(kvr::Module &m) {
    kvr::ClassBuilder c(m, "db");
    c.doc(DB_DOC);
    nb::object members = kvr::g("Ledgerkit").attr("__dict__");
    // Entries come from the class dictionary because attribute access would unwrap a static method
    // into its plain function, which would then bind as a method on the new class. has_static_data
    // is not among the names, so it is reached through Ledgerkit alone.
    for (const char *n : {"init", "revision", "upgrade", "upsert_static_data"}) c.attr(n, kvr::own(members[n]));
    kvr::refuse_construction(c, kvr::FacadeWording::UseMethods);
    c.finish();
}

}  // namespace ledgerkit
