// kelvaracore.seercaller: the model host client (Seercaller), its URL
// resolver and the failed-reply converter.
#include "common.hpp"

KVR_MODULE(seercaller, m) {
    kvr::Module mod(m);
    seercaller::set_module(m);
    mod.add("os", kvr::import("os"));
    mod.add("time", kvr::import("time"));
    nb::object typing = kvr::import("typing");
    mod.add("Optional", typing.attr("Optional"));
    mod.add("TYPE_CHECKING", typing.attr("TYPE_CHECKING"));
    // requests, ModelConfig, ModelAPIHeaderMeta and ModelVersionInfo are
    // bound on first use (module __getattr__).
    seercaller::add_lazy_names(mod);
    mod.add("basetuning_glbl", kvr::import_attr("kelvaracore.basetuning", "basetuning_glbl"));
    nb::object chron = kvr::import("kelvaracore.chronwarden");
    mod.add("get_logger", chron.attr("get_logger"));
    mod.add("Log", chron.attr("Log"));
    mod.add("basescene_glbl", kvr::import_attr("kelvaracore.basescene", "basescene_glbl"));
    nb::object glyphs = kvr::import("kelvaracore.baseglyphs");
    mod.add("OPResult", glyphs.attr("OPResult"));
    mod.add("Baseglyphs", glyphs.attr("Baseglyphs"));
    mod.add("OPResultErrorCode", glyphs.attr("OPResultErrorCode"));
    seercaller::add_errors(mod);
    seercaller::add_urls(mod);
    seercaller::add_client(mod);
}
