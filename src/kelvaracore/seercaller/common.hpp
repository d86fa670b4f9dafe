// What the classes of the model host client share: the module object (names
// bound at load are read from it at each call, so they can be replaced the
// way one replaces a name in a Python module; heavy packages are bound on
// first use), and a few helpers.
#pragma once
#include <kvr/kvr.hpp>

namespace seercaller {

using namespace kvr::py;

// Set once while the module loads.
void set_module(nb::handle module);

// getattr(module, name): a name bound at load, or one the module binds on
// first use (requests and the outside records).
nb::object g(const char *name);

// Bind the module-level names lazily resolved by g() (module __getattr__).
void add_lazy_names(kvr::Module &m);

// logger.<level>(msg, exc_info=True).
void log_exc(nb::handle logger, const char *level, nb::handle msg);

void add_errors(kvr::Module &m);
void add_urls(kvr::Module &m);
void add_client(kvr::Module &m);

}  // namespace seercaller
