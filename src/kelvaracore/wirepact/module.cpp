// kelvaracore.wirepact: the worker wire protocol's footer and key names.
#include "footer.hpp"
#include "syscmd.hpp"

KVR_MODULE(wirepact, m) {
    kvr::Module mod(m);
    nb::object baseglyphs = kvr::import_attr("kelvaracore.baseglyphs", "Baseglyphs");
    mod.add("json", kvr::import("json"));
    mod.add("Baseglyphs", baseglyphs);
    wirepact::add_footer(mod, baseglyphs);
    wirepact::add_syscmd(mod);
}
