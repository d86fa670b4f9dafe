// Homeshelf: the local file class (statistics, content tests, sampled
// loading, file status listing and file operations), without state.
#pragma once

#include "context.hpp"

namespace homeshelf {

void add_homeshelf(kvr::Module &mod);

}  // namespace homeshelf
