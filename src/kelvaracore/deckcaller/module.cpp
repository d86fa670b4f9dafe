// kelvaracore.deckcaller: the client of a region's console API (Deckcaller)
// and its reply converter (K8sResponseConverter).
#include "common.hpp"

KVR_MODULE(deckcaller, m) {
    kvr::Module mod(m);
    deckcaller::set_module(m);
    mod.add("os", kvr::import("os"));
    mod.add("json", kvr::import("json"));
    mod.add("base64", kvr::import("base64"));
    mod.add("random", kvr::import("random"));
    mod.add("datetime", kvr::import_attr("datetime", "datetime"));
    nb::object typing = kvr::import("typing");
    mod.add("Optional", typing.attr("Optional"));
    mod.add("List", typing.attr("List"));
    mod.add("Tuple", typing.attr("Tuple"));
    deckcaller::add_lazy_names(mod);
    nb::object glyphs = kvr::import("kelvaracore.baseglyphs");
    for (const char *n : {"Baseglyphs", "OPResult", "OPResultErrorCode", "KVRConn"}) mod.add(n, glyphs.attr(n));
    mod.add("basescene_glbl", kvr::import_attr("kelvaracore.basescene", "basescene_glbl"));
    mod.add("basetuning_glbl", kvr::import_attr("kelvaracore.basetuning", "basetuning_glbl"));
    nb::object chron = kvr::import("kelvaracore.chronwarden");
    mod.add("get_logger", chron.attr("get_logger"));
    mod.add("Log", chron.attr("Log"));
    mod.add("K8sTokenManager", kvr::import_attr("kelvaracore.badgewarden", "K8sTokenManager"));
    nb::object sky = kvr::import("kelvaracore.skyframe");
    for (const char *n : {"K8sRegion", "Skyberth", "K8sSkyberth", "NodeState", "CloudInstanceTypeDef",
                          "CloudInstanceConfig", "AdditionalParams", "InstanceTemplate", "InstanceTemplatePayType",
                          "DefinedConnection"})
        mod.add(n, sky.attr(n));
    deckcaller::add_converter(mod);
    deckcaller::add_client(mod);
    deckcaller::add_factory(mod);
}
