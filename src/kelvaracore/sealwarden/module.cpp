// kelvaracore.sealwarden: the retired key pair manager (KeyPairManager).
#include "key_pairs.hpp"

KVR_MODULE(sealwarden, m) {
    kvr::Module mod(m);
    mod.imports({
        "from typing import Optional, Tuple",
        "from kelvaracore.skyframe import CloudRegion, CloudAuth",
        "from kelvaracore.baseglyphs import OPResult",
    });
    sealwarden::add_key_pairs(mod);
}
