// kelvaracore.skytuning: the retired cloud account profile record
// (Skytuning) and the manager of the profile sections of core.conf
// (SkytuningManager).
#include "profiles.hpp"

KVR_MODULE(skytuning, m) {
    kvr::Module mod(m);
    mod.imports({
        "from typing import Optional, List",
        "from kelvaracore.skyframe import CloudRegion",
        "from kelvaracore.basetuning import basetuning_glbl",
        "from kelvaracore.chronwarden import get_logger, Log",
    });
    skytuning::add_profiles(mod);
}
