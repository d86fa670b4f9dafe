// kelvaracore.berthshelf: the retired per-worker credential file manager.
#include "instance_files.hpp"

KVR_MODULE(berthshelf, m) {
    kvr::Module mod(m);
    mod.imports({
        "from kelvaracore.basetuning import Basetuning",
        "from kelvaracore.chronwarden import get_logger, Log",
    });
    berthshelf::add_instance_files(mod);
}
