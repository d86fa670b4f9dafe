// kelvaracore.wirecaller: the websocket client of one worker process
// (WebSocketClient).
#include "common.hpp"

KVR_MODULE(wirecaller, m) {
    kvr::Module mod(m);
    wirecaller::set_module(m);
    mod.add("io", kvr::import("io"));
    mod.add("uuid", kvr::import("uuid"));
    mod.add("threading", kvr::import("threading"));
    mod.add("datetime", kvr::import_attr("datetime", "datetime"));
    nb::object typing = kvr::import("typing");
    mod.add("Optional", typing.attr("Optional"));
    wirecaller::add_lazy_names(mod);
    nb::object glyphs = kvr::import("kelvaracore.baseglyphs");
    for (const char *n : {"Baseglyphs", "OPResult", "Err"}) mod.add(n, glyphs.attr(n));
    nb::object pact = kvr::import("kelvaracore.wirepact");
    mod.add("APIFooter", pact.attr("APIFooter"));
    mod.add("SysCmd", pact.attr("SysCmd"));
    nb::object chron = kvr::import("kelvaracore.chronwarden");
    mod.add("get_logger", chron.attr("get_logger"));
    mod.add("Log", chron.attr("Log"));
    mod.add("basescene_glbl", kvr::import_attr("kelvaracore.basescene", "basescene_glbl"));
    mod.add("basetuning_glbl", kvr::import_attr("kelvaracore.basetuning", "basetuning_glbl"));
    wirecaller::add_client(mod);
}
