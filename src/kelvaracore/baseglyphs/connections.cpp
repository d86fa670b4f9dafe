// Connection kinds (KVRConn) with their display names (KVRConnNames) and
// icons (KVRConnIcons), and the data file kinds (KVRFileType).
#include "kinds.hpp"
#include "common.hpp"

#include <set>

namespace baseglyphs {

namespace {

// The enum members are created in this order, each string serving as both the name and the value
// of its member. A new kind also needs a row in kNames and in kIcons, or its look-up there ends in
// a ValueError, and an entry in kRelational or kExtension where those apply.
const char *const kConnKinds[] = {
    "HOMESHELF", "WORKER_FILE", "S3",          "REDSHIFT",     "ATHENA",     "SNOWFLAKE",
    "HIVE",      "POSTGRESQL",  "MYSQL",       "SQLITE",       "MSSQL",      "ORACLE",
    "ELASTICSEARCH", "OPENSEARCH", "TRINO",    "DREMIO",       "HANA",       "TERADATA",
    "DB2",       "DYNAMODB",    "COCKROACHDB", "CLOUDERA",     "CUSTOM_DB",  "IN_MEMORY"};

// Every kind but local files, worker files, S3 and in-memory frames is relational.
const std::set<std::string> kRelational = {
    "REDSHIFT", "ATHENA", "SNOWFLAKE", "HIVE",   "POSTGRESQL", "MYSQL",    "SQLITE",
    "MSSQL",    "ORACLE", "ELASTICSEARCH", "OPENSEARCH", "TRINO", "DREMIO", "HANA",
    "TERADATA", "DB2",    "DYNAMODB", "COCKROACHDB", "CLOUDERA", "CUSTOM_DB"};

// Kinds served by an extension package (all of them relational).
const std::set<std::string> kExtension = {"ATHENA",   "HIVE", "ELASTICSEARCH", "OPENSEARCH",
                                          "HANA",     "TERADATA", "DB2", "DYNAMODB",
                                          "COCKROACHDB", "CLOUDERA"};

// Display names by kind, in the order that `name_list` exposes them, which differs from the order
// of the enum. Look-ups match on the kind, so moving a row changes only what a reader of the whole
// list sees.
const char *const kNames[][2] = {
    {"HOMESHELF", "Local Files"},   {"WORKER_FILE", "Worker Files"},
    {"S3", "S3"},                   {"SQLITE", "SQLite"},
    {"MYSQL", "MySQL"},             {"POSTGRESQL", "PostgreSQL"},
    {"REDSHIFT", "Amazon Redshift"}, {"TRINO", "Trino"},
    {"DREMIO", "Dremio"},           {"ATHENA", "Amazon Athena"},
    {"SNOWFLAKE", "Snowflake"},     {"MSSQL", "SQL Server"},
    {"ORACLE", "Oracle"},           {"HIVE", "Hive (Hadoop)"},
    {"ELASTICSEARCH", "ElasticSearch"}, {"OPENSEARCH", "OpenSearch"},
    {"HANA", "SAP HANA"},           {"TERADATA", "Teradata"},
    {"DB2", "IBM DB2"},             {"DYNAMODB", "DynamoDB"},
    {"COCKROACHDB", "CockroachDB"}, {"CLOUDERA", "Cloudera"},
    {"CUSTOM_DB", "Other DB"},      {"IN_MEMORY", "In Memory"}};

// HOMESHELF and IN_MEMORY share one picture, so a kind cannot be worked out from its icon path.
const char *const kIcons[][2] = {
    {"HOMESHELF", ":/rc/img/explorer_types/laptop.png"},
    {"WORKER_FILE", ":/rc/img/explorer_types/cloud-data.png"},
    {"S3", ":/rc/img/explorer_types/s3.svg"},
    {"SQLITE", ":/rc/img/explorer_types/sqlite.png"},
    {"MYSQL", ":/rc/img/explorer_types/mysql.png"},
    {"POSTGRESQL", ":/rc/img/explorer_types/postgresql.svg"},
    {"REDSHIFT", ":/rc/img/explorer_types/redshift.png"},
    {"ATHENA", ":/rc/img/explorer_types/athena.png"},
    {"SNOWFLAKE", ":/rc/img/explorer_types/snowflake.png"},
    {"MSSQL", ":/rc/img/explorer_types/mssql.png"},
    {"ORACLE", ":/rc/img/explorer_types/oracle.png"},
    {"HIVE", ":/rc/img/explorer_types/hive.png"},
    {"ELASTICSEARCH", ":/rc/img/explorer_types/elasticsearch.png"},
    {"OPENSEARCH", ":/rc/img/explorer_types/opensearch.png"},
    {"TRINO", ":/rc/img/explorer_types/trino.png"},
    {"DREMIO", ":/rc/img/explorer_types/dremio.png"},
    {"HANA", ":/rc/img/explorer_types/hana.png"},
    {"TERADATA", ":/rc/img/explorer_types/teradata.png"},
    {"DB2", ":/rc/img/explorer_types/db2.png"},
    {"DYNAMODB", ":/rc/img/explorer_types/dynamodb.png"},
    {"COCKROACHDB", ":/rc/img/explorer_types/cockroachdb.png"},
    {"CLOUDERA", ":/rc/img/explorer_types/cloudera.png"},
    {"CUSTOM_DB", ":/rc/img/explorer_types/database.png"},
    {"IN_MEMORY", ":/rc/img/explorer_types/laptop.png"}};

// Turns a table into a list of (enum member, text) tuples. N is deduced from the array, so a table
// can grow without a count to keep in step.
template <size_t N>
nb::list pairs(nb::handle conn, const char *const (&table)[N][2]) {
    nb::list l;
    for (auto &p : table) {
        // Fetching the attribute puts the real enum member in the tuple, not its name. A row whose
        // kind is missing from the enum raises AttributeError here, while the classes are being
        // built, rather than at a later look-up.
        nb::object kind = conn.attr(p[0]);
        l.append(nb::make_tuple(kind, nb::str(p[1])));
    }
    return l;
}

// Tests the member's `value`, which add_connections makes equal to its name, so the sets above
// must spell kinds exactly as kConnKinds does. CUSTOM_DB, for example, is found in kRelational but
// not in kExtension.
bool in_set(nb::handle member, const std::set<std::string> &kinds) {
    return kinds.count(nb::cast<std::string>(member.attr("value"))) > 0;
}

// Walk `cls.<table>` and give the text of the first entry that `match` accepts.
template <typename Match>
nb::object look_up(nb::handle cls, const char *table, nb::handle arg, Match match) {
    // An empty argument or None is stopped here only while assertions are on. With them off it
    // goes through the walk like other values and, matching nothing, ends in the ValueError below.
    if (kvr::assertions_enabled()) kvr::check(truthy(arg));
    // The table is read from `cls` at call time, so a subclass that overrides the list, or a list
    // replaced on the class, is what gets searched.
    for (nb::handle entry : cls.attr(table)) {
        nb::object kind = entry[0], text = entry[1];
        if (match(kind)) return text;
    }
    kvr::raise_obj(PyExc_ValueError, kvr::fcat({ftext(arg), nb::str(" is not a valid connection type")}));
}

bool is_relational(nb::handle self) { return in_set(self, kRelational); }
bool is_extension(nb::handle self) { return in_set(self, kExtension); }
// Lower-cases the text of the member, so ELASTICSEARCH gives "elasticsearch". It does not consult
// is_extension: S3 gives "s3" although no extension package serves it.
nb::object extension_name(nb::handle self) { return to_str(self).attr("lower")(); }

nb::object get_name(nb::handle cls, nb::handle conn_type) {
    return look_up(cls, "name_list", conn_type, [&](nb::handle kind) { return eq(kind, conn_type); });
}

// Matches the kind's own name without regard to case, not its display name: "Postgresql" is
// lowered to "postgresql", meets POSTGRESQL and returns "PostgreSQL", whereas "SQL Server" matches
// nothing, because that kind is spelled MSSQL.
nb::object get_name_with_str(nb::handle cls, nb::handle conn_type_str) {
    // look_up makes the same check, but too late for this method: None would already have failed
    // on the missing `lower`.
    if (kvr::assertions_enabled()) kvr::check(truthy(conn_type_str));
    nb::object wanted = conn_type_str.attr("lower")();
    // The caller's text is passed on unlowered, so the error message shows it as it was typed.
    return look_up(cls, "name_list", conn_type_str,
                   [&](nb::handle kind) { return eq(to_str(kind).attr("lower")(), wanted); });
}

nb::object get_icon_path(nb::handle cls, nb::handle conn_type) {
    return look_up(cls, "icon_path", conn_type, [&](nb::handle kind) { return eq(kind, conn_type); });
}

// Picks the kind by the end of the path, with case taken into account: "a/b.csv" gives CSV, while
// "a/b.CSV" and "b.csv.gz" give None. The argument must have an `endswith` method, as a str does
// and a pathlib.Path does not.
nb::object file_type_from_path(nb::handle path) {
    static const char *const endings[][2] = {{".csv", "CSV"}, {".part", "PART"}, {".parquet", "PARQUET"}};
    nb::object endswith = path.attr("endswith");
    for (auto &e : endings)
        if (truthy(endswith(nb::str(e[0])))) return kvr::g("KVRFileType").attr(e[1]);
    // An unknown ending is an ordinary answer here, unlike an unknown connection kind, which
    // raises.
    return nb::none();
}

}  // namespace

// The enum has to be finished before the two classes are built, because `pairs` reads its members
// to fill their tables.
void add_connections(kvr::Module &m) {
    const char *no_doc = nullptr;
    kvr::EnumBuilder e(m, "KVRConn", kvr::EnumMixin::Str);
    // in_set depends on name and value being the same string.
    for (const char *k : kConnKinds) e.member(k, k);
    e.def_class("from_value", "(cls, value: Union[str, Enum]) -> KVRConn", enum_from_value)
        .def("__str__", "(self)", upper_str)
        .def_property("is_relational", is_relational, no_doc, "bool")
        .def_property("is_extension", is_extension, no_doc, "bool")
        .def_property("extension_name", extension_name, no_doc, "str");
    nb::object conn = e.finish();

    kvr::ClassBuilder names(m, "KVRConnNames");
    names.doc(nullptr);
    // The list is built once and held by the class, so callers share one mutable object and a
    // change to it shows in later look-ups.
    names.attr("name_list", pairs(conn, kNames));
    names.def_class("get_name", "(cls, conn_type: KVRConn)", get_name);
    names.def_class("get_name_with_str", "(cls, conn_type_str: str)", get_name_with_str);
    names.finish();

    kvr::ClassBuilder icons(m, "KVRConnIcons");
    icons.doc(nullptr);
    icons.attr("icon_path", pairs(conn, kIcons));
    icons.def_class("get_icon_path", "(cls, conn_type: KVRConn)", get_icon_path);
    icons.finish();
}

// file_type_from_path finds this enum through the module's globals when called, so the method can
// be attached before the enum itself exists.
void add_file_types(kvr::Module &m) {
    kvr::EnumBuilder(m, "KVRFileType", kvr::EnumMixin::Str)
        .members({"CSV", "PART", "PARQUET"})
        .def_static("from_path", "(path: str) -> Optional[KVRFileType]", file_type_from_path)
        .finish();
}

}  // namespace baseglyphs
