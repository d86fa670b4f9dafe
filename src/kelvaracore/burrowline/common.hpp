// What the parts of the tunnel module share: the platform's constants and
// the builders of the two classes. Module globals (the import table in
// module.cpp) are read with kvr::g at each call, so a name replaced in the
// module takes effect.
#pragma once
#include <kvr/kvr.hpp>

namespace burrowline {

using namespace kvr::py;

// Burrowline: tunnel, connection tests and service URLs.
nb::object add_tunnel(kvr::Module &m);
// BurrowlineManager: tunnel list, ports and known services.
void add_manager(kvr::Module &m, nb::handle tunnel_cls);

}  // namespace burrowline
