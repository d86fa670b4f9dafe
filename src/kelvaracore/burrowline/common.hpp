// What the parts of the tunnel module share: the module object, whose names
// are read at each call (tests replace `_sleep`, heavy packages are bound on
// first use), and the builders of the two classes.
#pragma once
#include <kvr/kvr.hpp>
#include <kvr/lazy_names.hpp>

namespace burrowline {

using namespace kvr::py;

inline kvr::ModuleRef g;

// The class logger ("kelvara.core"), at DEBUG unless said otherwise.
void debug(nb::handle cls_or_self, nb::handle msg);

// Burrowline: tunnel, connection tests and service URLs.
nb::object add_tunnel(kvr::Module &m);
// BurrowlineManager: tunnel list, ports and known services.
void add_manager(kvr::Module &m, nb::handle tunnel_cls);

}  // namespace burrowline
