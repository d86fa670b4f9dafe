#include "common.hpp"

#include <kvr/lazy_names.hpp>

namespace seercaller {

namespace {
kvr::ModuleRef g_module;
}  // namespace

void set_module(nb::handle module) { g_module.set(module); }

nb::object g(const char *name) { return g_module(name); }

void add_lazy_names(kvr::Module &m) {
    // Importing these costs more than the whole rest of the module, and most
    // processes that load it never upload.
    kvr::lazy_names(m, {{"requests", "requests", nullptr},
                        {"ModelConfig", "kelvaracore.api_def", "ModelConfig"},
                        {"ModelAPIHeaderMeta", "kelvaracore.api_def", "ModelAPIHeaderMeta"},
                        {"ModelVersionInfo", "kelvaracore.api_k8s", "ModelVersionInfo"}});
}

void log_exc(nb::handle logger, const char *level, nb::handle msg) {
    logger.attr(level)(msg, nb::arg("exc_info") = true);
}

}  // namespace seercaller
