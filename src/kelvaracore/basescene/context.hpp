#pragma once
#include <kvr/kvr.hpp>

namespace basescene {
// The interpreter operations (truthy, text, S ...) are called bare.
using namespace kvr::py;

// The Basescene class (run-time context read from the environment).
void add_context(kvr::Module &m);
}
