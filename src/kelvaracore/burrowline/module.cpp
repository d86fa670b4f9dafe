// kelvaracore.burrowline: SSH port-forward tunnels to the services of workers,
// their keep-alive, the connection tests and URLs of worker services, and the
// manager that starts a worker's known services.
#include "common.hpp"

KVR_MODULE(burrowline, m) {
    kvr::Module mod(m);
    burrowline::g.set(m);
    nb::object chron = kvr::import("kelvaracore.chronwarden");
    mod.add("get_logger", chron.attr("get_logger"));
    mod.add("Log", chron.attr("Log"));
    mod.add("Baseglyphs", kvr::import_attr("kelvaracore.baseglyphs", "Baseglyphs"));
    mod.add("basetuning_glbl", kvr::import_attr("kelvaracore.basetuning", "basetuning_glbl"));
    mod.add("socket", kvr::import("socket"));
    mod.add("time", kvr::import("time"));
    // The fixed waits (HTTP detection, service readiness) sleep through this
    // name, so tests can shorten them.
    mod.add("_sleep", kvr::import_attr("time", "sleep"));
    kvr::lazy_names(mod, {{"requests", "requests", nullptr},
                          {"subprocess", "subprocess", nullptr},
                          {"webbrowser", "webbrowser", nullptr},
                          {"shlex", "shlex", nullptr}});
    nb::object tunnel = burrowline::add_tunnel(mod);
    burrowline::add_manager(mod, tunnel);
}
