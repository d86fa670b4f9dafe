#pragma once
#include <kvr/kvr.hpp>

namespace motorkit {
// engines: the user-facing facade for the process's Spark session.
void add_engines_facade(kvr::Module &m);
}
