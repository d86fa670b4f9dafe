// What the parts of the local file tree share: the toolkit and the
// interpreter operations. Module globals (the import table in module.cpp)
// are read with kvr::g at each call, so a test can replace them the way one
// replaces a name in a Python module.
#pragma once
#include <kvr/kvr.hpp>

namespace shelfatlas {

using namespace kvr::py;

void add_shelfatlas(kvr::Module &m);

}  // namespace shelfatlas
