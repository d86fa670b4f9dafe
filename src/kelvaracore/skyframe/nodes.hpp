#pragma once
#include "context.hpp"

namespace skyframe {
// Skyberth and its kinds LocalSkyberth, AWSSkyberth, K8sSkyberth.
void add_nodes(kvr::Module &m);
}  // namespace skyframe
