#pragma once
#include "context.hpp"

namespace skyframe {
// DefinedConnection and its seven kinds.
void add_connections(kvr::Module &m);
}  // namespace skyframe
