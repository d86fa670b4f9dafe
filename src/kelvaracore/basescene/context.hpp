#pragma once
#include <kvr/kvr.hpp>

namespace basescene {
// The Basescene class (run-time context read from the environment).
void add_context(kvr::Module &m);
}
