#pragma once
#include <kvr/kvr.hpp>

namespace skytuning {
void add_profiles(kvr::Module &m);
}
