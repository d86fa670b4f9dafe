// kelvaracore.berthshelf: the retired per-worker credential file manager.
#include "instance_files.hpp"

KVR_MODULE(berthshelf, m) {
    kvr::Module mod(m);
    mod.add("Basetuning", kvr::import_attr("kelvaracore.basetuning", "Basetuning"));
    nb::object chron = kvr::import("kelvaracore.chronwarden");
    mod.add("get_logger", chron.attr("get_logger"));
    mod.add("Log", chron.attr("Log"));
    berthshelf::add_instance_files(mod);
}
