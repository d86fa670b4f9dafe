// What the parts of the worker websocket client share: the toolkit and the
// interpreter operations. Module globals (the import table in module.cpp)
// are read with kvr::g at each call, so they can be replaced the way one
// replaces a name in a Python module; heavy packages are bound on first use.
#pragma once
#include <kvr/kvr.hpp>

namespace wirecaller {

using namespace kvr::py;

void add_client(kvr::Module &m);

}  // namespace wirecaller
