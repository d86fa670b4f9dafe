// What the parts of the worker websocket client share: the module object
// (names bound at load are read from it at each call, so they can be
// replaced the way one replaces a name in a Python module; heavy packages
// are bound on first use).
#pragma once
#include <kvr/kvr.hpp>

namespace wirecaller {

using namespace kvr::py;

// Set once while the module loads.
void set_module(nb::handle module);

// getattr(module, name).
nb::object g(const char *name);

// Bind the module-level names resolved on first use (module __getattr__).
void add_lazy_names(kvr::Module &m);

void add_client(kvr::Module &m);

}  // namespace wirecaller
