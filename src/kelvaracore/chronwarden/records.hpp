#pragma once
#include <kvr/kvr.hpp>

namespace chronwarden {
// JsonFormatter, the Log enumeration and get_logger.
void add_records(kvr::Module &m);
}
