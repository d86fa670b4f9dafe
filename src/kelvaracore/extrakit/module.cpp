// kelvaracore.extrakit: the add-ons of the current region and session tokens
// for their APIs (Extrakit), and the facade `addons` holding the same two
// functions.
#include <kvr/kvr.hpp>

namespace extrakit {
void add_extrakit(kvr::Module &m);  // Extrakit, addons
}

KVR_MODULE(extrakit, m) {
    kvr::Module mod(m);
    mod.imports({
        "from kelvaracore.util import KvrList",
        "from kelvaracore.chronwarden import get_logger, Log",
        "lazy from kelvaracore.api_k8s import AddOn",
        "from kelvaracore.zonewarden import regions",
    });
    extrakit::add_extrakit(mod);
}
