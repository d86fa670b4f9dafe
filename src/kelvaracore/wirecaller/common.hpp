// What the parts of the worker websocket client share: the toolkit and the
// interpreter operations. Module globals (the import table in module.cpp)
// are read with kvr::g at each call, so they can be replaced the way one
// replaces a name in a Python module; heavy packages are bound on first use.
#pragma once
#include <kvr/kvr.hpp>

namespace wirecaller {

using namespace kvr::py;

// A debug line on the client's logger.
inline void debug(nb::handle self, nb::handle msg) { kvr::log(logger_of(self), "debug", msg); }

void add_client(kvr::Module &m);

}  // namespace wirecaller
