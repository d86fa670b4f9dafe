#include "common.hpp"

#include <kvr/lazy_names.hpp>

namespace wirecaller {

namespace {
kvr::ModuleRef g_module;
}  // namespace

void set_module(nb::handle module) { g_module.set(module); }

nb::object g(const char *name) { return g_module(name); }

void add_lazy_names(kvr::Module &m) {
    // The websocket library, pandas (CSV replies) and the node records are
    // needed only once a client talks to a worker.
    kvr::lazy_names(m, {{"websocket", "websocket", nullptr},
                        {"pd", "pandas", nullptr},
                        {"DataFrameUtil", "kelvaracore.motorkit", "DataFrameUtil"},
                        {"Skyberth", "kelvaracore.skyframe", "Skyberth"},
                        {"LocalSkyberth", "kelvaracore.skyframe", "LocalSkyberth"},
                        {"K8sSkyberth", "kelvaracore.skyframe", "K8sSkyberth"},
                        {"Homeshelf", "kelvaracore.homeshelf", "Homeshelf"},
                        {"OSHelper", "kelvaracore.util", "OSHelper"}});
}

}  // namespace wirecaller
