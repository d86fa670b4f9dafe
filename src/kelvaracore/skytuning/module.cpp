// kelvaracore.skytuning: the retired cloud account profile record
// (Skytuning) and the manager of the profile sections of core.conf
// (SkytuningManager).
#include "profiles.hpp"

KVR_MODULE(skytuning, m) {
    kvr::Module mod(m);
    mod.add("Optional", kvr::import_attr("typing", "Optional"));
    mod.add("List", kvr::import_attr("typing", "List"));
    mod.add("CloudRegion", kvr::import_attr("kelvaracore.skyframe", "CloudRegion"));
    mod.add("basetuning_glbl", kvr::import_attr("kelvaracore.basetuning", "basetuning_glbl"));
    nb::object chron = kvr::import("kelvaracore.chronwarden");
    mod.add("get_logger", chron.attr("get_logger"));
    mod.add("Log", chron.attr("Log"));
    skytuning::add_profiles(mod);
}
