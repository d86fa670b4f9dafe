#pragma once
#include <kvr/kvr.hpp>

namespace motorkit {
// Motorkit: engine dispatch and the process's distributed engine configuration.
void add_dispatch(kvr::Module &m);
}
