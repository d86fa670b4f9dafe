// kelvaracore.tunehub: the configuration centre base (ConfigCenter).
#include "config_center.hpp"

KVR_MODULE(tunehub, m) {
    kvr::Module mod(m);
    // The functions in config_center.cpp look these names up with kvr::g when they run, so each
    // name used there must be listed.
    mod.imports({
        "from kelvaracore.tuneglyphs import KVREnvironment",
        "from kelvaracore.basetuning import basetuning_glbl",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from threading import Thread",
    });
    tunehub::add_config_center(mod);
}
