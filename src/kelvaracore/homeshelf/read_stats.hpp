// HomeshelfReadStats: what a read statistics call found out about a file or
// folder before it is loaded.
#pragma once

#include "context.hpp"

namespace homeshelf {

void add_read_stats(kvr::Module &mod);

}  // namespace homeshelf
