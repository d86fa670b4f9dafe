// What the parts of the local file tree share: the module object (names bound
// at load are read from it at each call, so a test can replace them the way
// one replaces a name in a Python module).
#pragma once
#include <kvr/kvr.hpp>

namespace shelfatlas {

using namespace kvr::py;

void set_module(nb::handle module);

// getattr(module, name).
nb::object g(const char *name);

// Bind the names resolved on first use (module __getattr__).
void add_lazy_names(kvr::Module &m);

void add_shelfatlas(kvr::Module &m);

}  // namespace shelfatlas
