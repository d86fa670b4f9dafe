// kelvaracore.seerreader: the model .conf file reader (Seerreader).
#include "reader.hpp"

KVR_MODULE(seerreader, m) {
    kvr::Module mod(m);
    mod.add("os", kvr::import("os"));
    mod.add("sys", kvr::import("sys"));
    mod.add("ConfigParser", kvr::import_attr("configparser", "ConfigParser"));
    mod.add("Optional", kvr::import_attr("typing", "Optional"));
    mod.add("List", kvr::import_attr("typing", "List"));
    mod.add("Homeshelf", kvr::import_attr("kelvaracore.homeshelf", "Homeshelf"));
    seerreader::add_reader(mod);
}
