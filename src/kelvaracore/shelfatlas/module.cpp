// kelvaracore.shelfatlas: the folders and files of the local machine as a
// tree of storage listing records (Shelfatlas).
#include "common.hpp"

KVR_MODULE(shelfatlas, m) {
    kvr::Module mod(m);
    shelfatlas::set_module(m);
    mod.add("os", kvr::import("os"));
    mod.add("pathlib", kvr::import("pathlib"));
    mod.add("datetime", kvr::import_attr("datetime", "datetime"));
    nb::object typing = kvr::import("typing");
    mod.add("Optional", typing.attr("Optional"));
    mod.add("List", typing.attr("List"));
    mod.add("Baseglyphs", kvr::import_attr("kelvaracore.baseglyphs", "Baseglyphs"));
    nb::object chron = kvr::import("kelvaracore.chronwarden");
    mod.add("get_logger", chron.attr("get_logger"));
    mod.add("Log", chron.attr("Log"));
    mod.add("OSHelper", kvr::import_attr("kelvaracore.util", "OSHelper"));
    shelfatlas::add_lazy_names(mod);
    shelfatlas::add_shelfatlas(mod);
}
