// kelvaracore.tunehub: the configuration centre base (ConfigCenter).
#include "config_center.hpp"

KVR_MODULE(tunehub, m) {
    kvr::Module mod(m);
    mod.add("KVREnvironment", kvr::import_attr("kelvaracore.tuneglyphs", "KVREnvironment"));
    mod.add("basetuning_glbl", kvr::import_attr("kelvaracore.basetuning", "basetuning_glbl"));
    nb::object chron = kvr::import("kelvaracore.chronwarden");
    mod.add("get_logger", chron.attr("get_logger"));
    mod.add("Log", chron.attr("Log"));
    mod.add("Thread", kvr::import_attr("threading", "Thread"));
    tunehub::add_config_center(mod);
}
