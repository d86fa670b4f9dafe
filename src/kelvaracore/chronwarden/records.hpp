#pragma once
#include <kvr/kvr.hpp>

namespace chronwarden {
// The standard-library names the module imports, bound in its namespace
// (the import table).
void add_imports(kvr::Module &m);
// JsonFormatter and the Log enumeration.
void add_records(kvr::Module &m);
// get_logger.
void add_get_logger(kvr::Module &m);
}
