// kelvaracore.basetuning: the user configuration file core.conf, read over the
// default file beside this module, and the process-wide settings object.
#include "common.hpp"
#include "settings.hpp"
#include "store.hpp"

KVR_MODULE(basetuning, m) {
    kvr::Module mod(m);
    basetuning::set_module(m);

    // Standard facilities, bound as names of the module.
    mod.add("os", kvr::import("os"));
    mod.add("threading", kvr::import("threading"));
    mod.add("ABC", kvr::import_attr("abc", "ABC"));
    mod.add("abstractmethod", kvr::import_attr("abc", "abstractmethod"));
    mod.add("ConfigParser", kvr::import_attr("configparser", "ConfigParser"));
    mod.add("Path", kvr::import_attr("pathlib", "Path"));
    for (const char *name : {"Optional", "Union", "TYPE_CHECKING", "Any"})
        mod.add(name, kvr::import_attr("typing", name));

    // The package's own modules, in load order.
    mod.add("get_logger", kvr::import_attr("kelvaracore.chronwarden", "get_logger"));
    mod.add("Log", kvr::import_attr("kelvaracore.chronwarden", "Log"));
    mod.add("K8sConfig", kvr::import_attr("kelvaracore.api_k8s", "K8sConfig"));
    mod.add("Baseglyphs", kvr::import_attr("kelvaracore.baseglyphs", "Baseglyphs"));
    mod.add("OSHelper", kvr::import_attr("kelvaracore.util", "OSHelper"));

    mod.add("BASETUNING", nb::str("core.conf"));

    nb::object conf_base = basetuning::add_conf_base(mod);
    nb::object cls = basetuning::add_basetuning(mod, conf_base);

    // The process-wide settings object; reads both files, writes nothing.
    mod.add("basetuning_glbl", cls());
}
