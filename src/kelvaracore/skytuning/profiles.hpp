#pragma once
#include <kvr/kvr.hpp>

namespace skytuning {
// The interpreter operations (truthy, text, S ...) are called bare.
using namespace kvr::py;

void add_profiles(kvr::Module &m);
}
