// kelvaracore.linkkit: the user's handle on a region's defined connections
// (Connection), the operations on the current region's connections, the
// folder upload to object storage and the `connections` facade.
//
// The package root (for the current region) and boto3 are imported inside
// the operations that need them, so loading this module reaches no service.
#include "common.hpp"

namespace linkkit {

const char *const CONF_CLASSES[24] = {
    "UploadS3Conf",      "ConnConfFactory",     "ConnConf",           "S3ConnConf",
    "SqLiteConnConf",    "MYSQLConnConf",       "PostgreSQLConnConf", "RedshiftConnConf",
    "SnowflakeConnConf", "MSSQLConnConf",       "OracleConnConf",     "HiveConnConf",
    "ClouderaConnConf",  "AthenaConnConf",      "ElasticSearchConnConf", "OpenSearchConnConf",
    "TrinoConnConf",     "DremioConnConf",      "HanaConnConf",       "TeradataConnConf",
    "Db2ConnConf",       "DynamoDBConnConf",    "CockroachDBConnConf", "CustomDBConnConf"};

namespace {

// "from kelvaracore.api_base import <the configuration classes>".
std::string conf_classes_row() {
    std::string row = "lazy from kelvaracore.api_base import ";
    for (const char *n : CONF_CLASSES) row += std::string(n) + (n == CONF_CLASSES[23] ? "" : ", ");
    return row;
}

}  // namespace

}  // namespace linkkit

KVR_MODULE(linkkit, m) {
    kvr::Module mod(m);
    std::string conf_classes = linkkit::conf_classes_row();
    mod.imports({
        "import os",
        "from typing import Optional, Dict, List",
        conf_classes.c_str(),
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.util import KvrList",
    });

    linkkit::add_connection(mod);
    linkkit::add_helper(mod);
    linkkit::add_uploader(mod);
    linkkit::add_facade(mod);
}
