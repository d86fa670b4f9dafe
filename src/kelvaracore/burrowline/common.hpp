// What the parts of the tunnel module share: the class logger and the
// builders of the two classes. Module globals (the import table in
// module.cpp) are read with kvr::g at each call, so a name replaced in the
// module takes effect.
#pragma once
#include <kvr/kvr.hpp>

namespace burrowline {

using namespace kvr::py;

// The logger of a tunnel or manager, or of their class ("kelvara.core").
inline nb::object logger(nb::handle cls_or_self) { return cls_or_self.attr(KVR_S("logger")); }

// The module's clock (the `_now` hook, local time) as seconds since the
// epoch, for the deadlines of waits: a local reading carries its DST fold,
// so the count runs on evenly through a change of daylight saving time.
inline double clock_seconds() { return nb::cast<double>(kvr::now_hook().attr(KVR_S("timestamp"))()); }

// Burrowline: tunnel, connection tests and service URLs.
nb::object add_tunnel(kvr::Module &m);
// BurrowlineManager: tunnel list, ports and known services.
void add_manager(kvr::Module &m, nb::handle tunnel_cls);

}  // namespace burrowline
