// Connection: a read-only view of one defined connection, with its one-line
// and multi-line text forms; ConnectionsHelper: the operations on the
// current region's connections.
#include "common.hpp"

namespace linkkit {

namespace {

// The column order here must match the order in which connection_line joins its values; a field
// added to one has to be added to the other at the same place.
const char *const CSV_HEADER = "name,conn_type,can_write,owner,uuid";
const char *const PREFIX = "Connections/";

// The properties below read through this record at each access and keep no copy, so a view shows
// what its record holds at that moment.
nb::object record(nb::handle self) { return self.attr(KVR_S("linkledger")); }

// Reads the fields as Python attributes of self rather than calling the C++ functions below, so a
// property overridden in a subclass shows up in the text.
nb::object connection_line(nb::handle self) {
    nb::object name = self.attr("name");
    // A comma in the name would read as a column break, so "a,b" is written as "a b". An empty or
    // None name skips the step, since None has no replace method.
    if (truthy(name)) name = name.attr("replace")(",", " ");
    nb::str comma(",");
    nb::object line = fcat({name, comma, self.attr("conn_type"), comma, self.attr("can_write"), comma,
                            self.attr("owner"), comma, self.attr("uuid")});
    return kvr::one_line(line);
}

// The package root's current region, taken at the moment of the call.
// --- Connection.

void connection_init(nb::handle self, nb::handle conn) { self.attr("linkledger") = conn; }

nb::str csv_header(nb::handle) { return nb::str(CSV_HEADER); }

// The header is looked up on self and can be overridden, while the line comes straight from
// connection_line, so a subclass with its own __str__ does not change this form.
nb::object connection_repr(nb::handle self) {
    return kvr::csv_listing(self, self.attr("get_csv_header")(), connection_line(self),
                            nb::str("A connection field holds a comma; the connection is shown on one line."));
}

nb::object uuid(nb::handle self) { return record(self).attr("uuid"); }

// The key "Connections/finance/q1/sales" gives "finance/q1/sales": the prefix is 12 characters
// long and the slice starts there. The match is case-sensitive and only at the start; a key
// without the prefix is returned whole.
nb::object name(nb::handle self) {
    nb::object key = record(self).attr("key");
    nb::str prefix(PREFIX);
    if (truthy(key.attr("startswith")(prefix))) return slice(key, length(prefix), length(key));
    return key;
}

// A record without a configuration gives an empty text instead of failing on None, so its line
// still has five columns.
nb::object conn_type(nb::handle self) {
    nb::object conf = record(self).attr("conn_conf");
    if (conf.is_none()) return nb::str("");
    return conf.attr("conn_type").attr("name");
}

nb::object can_write(nb::handle self) { return record(self).attr("can_write"); }
nb::object owner(nb::handle self) { return record(self).attr("owner_email"); }
nb::object conn_conf(nb::handle self) { return record(self).attr("conn_conf"); }

// --- ConnectionsHelper.

nb::object get_all() { return kvr::package_current_region().attr("connection_list"); }

// The region is looked up anew for each operation, so two calls in a row may act on different
// regions if the current one changes between them.
nb::object get(nb::handle key) { return kvr::package_current_region().attr("get_connection")(key); }

// Arguments go to the region by keyword, so these names are tied to the parameters of its
// create_connection. Its result is handed back unchanged.
nb::object create(nb::handle name, nb::handle conf, nb::handle tree_path, nb::handle can_write) {
    return kvr::package_current_region().attr("create_connection")(nb::arg("name") = name, nb::arg("conn_conf") = conf,
                                                      nb::arg("tree_path") = tree_path,
                                                      nb::arg("can_write") = can_write);
}

// All five values are passed on in every call. A caller who leaves out can_write or tree_path
// therefore sends the defaults of the Python signature, True and None, and not a request to keep
// the present values. The region's result is dropped.
void update(nb::handle conn_uuid, nb::handle name, nb::handle conf, nb::handle tree_path, nb::handle can_write) {
    kvr::package_current_region().attr("update_connection")(nb::arg("conn_uuid") = conn_uuid, nb::arg("name") = name,
                                               nb::arg("conn_conf") = conf, nb::arg("tree_path") = tree_path,
                                               nb::arg("can_write") = can_write);
}

}  // namespace

void add_connection(kvr::Module &m) {
    kvr::ClassBuilder c(m, "Connection");
    c.doc("A read-only handle on one defined connection of a region.");
    // Evaluated once, while the class is being built, so get_logger and Log must already be in the
    // module's import table.
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("SDK")));
    c.def("__init__", "(self, linkledger: DefinedConnection)", connection_init);
    c.def("get_csv_header", "(self) -> str", csv_header, "The field names of the one-line form.");
    c.def("__str__", "(self) -> str", connection_line);
    c.def("__repr__", "(self) -> str", connection_repr);
    c.def_property("uuid", uuid, "The connection's uuid.", "str");
    c.def_property("name", name, "The tree path and name, without the common \"Connections/\" root.", "str");
    c.def_property("conn_type", conn_type,
                   "The name of the connection's kind, or an empty text without a configuration.", "str");
    c.def_property("can_write", can_write, "Whether the connection may be written to.", "bool");
    c.def_property("owner", owner, "The owner's e-mail address.", "str");
    c.def_property("conn_conf", conn_conf, "The connection's configuration.", "Optional[ConnConf]");
    c.finish();
}

static const char *const GET_ALL_DOC = R"(All connections of the current region, sorted by name.

The list is the region's cached one, reloaded when it is older than 30 seconds.

Example:
    >>> for conn in kvr.connections.get_all():
    ...     print(conn)
)";

static const char *const GET_DOC = R"(The connection whose uuid or name is given (letter case does not count), or None.

Example:
    >>> conn = kvr.connections.get("finance/q1/sales")
)";

static const char *const CREATE_DOC = R"(Create a connection in the current region; returns its uuid.

Example:
    >>> conf = kvr.connections.PostgreSQLConnConf(host="db", database="sales", username="me", password="...")
    >>> uuid = kvr.connections.create("sales", conf, tree_path="finance/q1")
)";

static const char *const UPDATE_DOC = R"(Update a connection of the current region.

Example:
    >>> kvr.connections.update(uuid, "sales", conf, tree_path="finance/q2", can_write=False)
)";

void add_helper(kvr::Module &m) {
    kvr::ClassBuilder c(m, "ConnectionsHelper");
    c.doc("Operations on the connections of the current region.");
    c.def_static("get_all", "() -> KvrList[Connection]", get_all, GET_ALL_DOC);
    c.def_static("get", "(uuid_or_name: str) -> Optional[Connection]", get, GET_DOC);
    // The defaults exist only in this signature text; the C++ function takes four plain handles
    // and has none of its own.
    c.def_static("create", "(name: str, conn_conf: ConnConf, tree_path: Optional[str] = None, can_write: bool = True) -> str",
                 create, CREATE_DOC);
    c.def_static("update",
                 "(conn_uuid: str, name: str, conn_conf: ConnConf, tree_path: Optional[str] = None, "
                 "can_write: bool = True) -> None",
                 update, UPDATE_DOC);
    c.finish();
}

// The class list in this text is kept by hand apart from CONF_CLASSES, and it leaves out
// ConnConfFactory and ConnConf, which the facade carries as well.
static const char *const FACADE_DOC = R"(Connections of the current Kelvara AI region, and folder uploads to object storage.

Configuration classes, built with keyword fields: S3ConnConf, SqLiteConnConf,
MYSQLConnConf, PostgreSQLConnConf, RedshiftConnConf, SnowflakeConnConf,
MSSQLConnConf, OracleConnConf, HiveConnConf, ClouderaConnConf, AthenaConnConf,
ElasticSearchConnConf, OpenSearchConnConf, TrinoConnConf, DremioConnConf,
HanaConnConf, TeradataConnConf, Db2ConnConf, DynamoDBConnConf,
CockroachDBConnConf, CustomDBConnConf, and UploadS3Conf for uploads.

Operations:
    get_all()                  all connections of the region, sorted by name
    get(uuid_or_name)          one connection, or None
    create(name, conn_conf, tree_path=None, can_write=True)   -> uuid
    update(conn_uuid, name, conn_conf, tree_path=None, can_write=True)
    upload_to_s3(upload_conf)  copy a local folder into a bucket

Example:
    >>> import kelvaracore as kvr
    >>> conf = kvr.connections.S3ConnConf(aws_access_key_id="...", aws_secret_access_key="...")
    >>> uuid = kvr.connections.create("raw data", conf, tree_path="lake")
    >>> print(kvr.connections.get(uuid))
)";

// Has to run after add_helper and add_uploader, because it reads both finished classes from the
// module's globals.
void add_facade(kvr::Module &m) {
    kvr::ClassBuilder c(m, "connections");
    c.doc(FACADE_DOC);
    // The same array builds the module's import row, so a class added there is both imported and
    // listed on the facade.
    for (const char *n : CONF_CLASSES) c.attr_from_global(n);
    // The very functions of the uploader and the helper, not wrappers.
    nb::object uploader = kvr::g("S3Uploader").attr("__dict__");
    // Reading the class's __dict__ gives the stored object itself, where a normal attribute lookup
    // would unwrap a static method; unwrapped, it would be bound to self when called on an
    // instance of the facade.
    c.attr("upload_to_s3", kvr::own(uploader["upload"]));
    nb::object helper = kvr::g("ConnectionsHelper").attr("__dict__");
    // These names must match the ones add_helper registers; a missing one fails with KeyError
    // while the module loads. The objects are taken once, so replacing a method on
    // ConnectionsHelper later leaves the facade's entry as it was.
    for (const char *n : {"get_all", "get", "create", "update"}) c.attr(n, kvr::own(helper[n]));
    c.finish();
}

}  // namespace linkkit
