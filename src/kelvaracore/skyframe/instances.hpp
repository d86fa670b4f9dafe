#pragma once
#include "context.hpp"

namespace skyframe {
// CloudInstanceFamily, CloudInstanceTypeDef, static_init, CloudInstances.
void add_instances(kvr::Module &m);
}  // namespace skyframe
