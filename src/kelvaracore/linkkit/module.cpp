// kelvaracore.linkkit: the user's handle on a region's defined connections
// (Connection), the operations on the current region's connections, the
// folder upload to object storage and the `connections` facade.
//
// The package root (for the current region) and boto3 are imported inside
// the operations that need them, so loading this module reaches no service.
#include "common.hpp"

namespace linkkit {

static kvr::Globals module_globals;

void set_globals(nb::handle d) { module_globals.set(d); }

nb::object g(const char *name) { return module_globals(name); }

const char *const CONF_CLASSES[24] = {
    "UploadS3Conf",      "ConnConfFactory",     "ConnConf",           "S3ConnConf",
    "SqLiteConnConf",    "MYSQLConnConf",       "PostgreSQLConnConf", "RedshiftConnConf",
    "SnowflakeConnConf", "MSSQLConnConf",       "OracleConnConf",     "HiveConnConf",
    "ClouderaConnConf",  "AthenaConnConf",      "ElasticSearchConnConf", "OpenSearchConnConf",
    "TrinoConnConf",     "DremioConnConf",      "HanaConnConf",       "TeradataConnConf",
    "Db2ConnConf",       "DynamoDBConnConf",    "CockroachDBConnConf", "CustomDBConnConf"};

}  // namespace linkkit

KVR_MODULE(linkkit, m) {
    kvr::Module mod(m);
    linkkit::set_globals(mod.globals());

    mod.add("os", kvr::import("os"));
    nb::object typing = kvr::import("typing");
    for (const char *n : {"Optional", "Dict", "List"}) mod.add(n, typing.attr(n));
    nb::object api_base = kvr::import("kelvaracore.api_base");
    for (const char *n : linkkit::CONF_CLASSES) mod.add(n, api_base.attr(n));
    nb::object chron = kvr::import("kelvaracore.chronwarden");
    mod.add("get_logger", chron.attr("get_logger"));
    mod.add("Log", chron.attr("Log"));
    mod.add("KvrList", kvr::import_attr("kelvaracore.util", "KvrList"));

    linkkit::add_connection(mod);
    linkkit::add_helper(mod);
    linkkit::add_uploader(mod);
    linkkit::add_facade(mod);
}
