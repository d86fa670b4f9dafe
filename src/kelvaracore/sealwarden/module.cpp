// kelvaracore.sealwarden: the retired key pair manager (KeyPairManager).
#include "key_pairs.hpp"

KVR_MODULE(sealwarden, m) {
    kvr::Module mod(m);
    mod.add("Optional", kvr::import_attr("typing", "Optional"));
    mod.add("Tuple", kvr::import_attr("typing", "Tuple"));
    nb::object sky = kvr::import("kelvaracore.skyframe");
    mod.add("CloudRegion", sky.attr("CloudRegion"));
    mod.add("CloudAuth", sky.attr("CloudAuth"));
    mod.add("OPResult", kvr::import_attr("kelvaracore.baseglyphs", "OPResult"));
    sealwarden::add_key_pairs(mod);
}
