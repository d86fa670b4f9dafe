// kelvaracore.wirepact: the worker wire protocol's footer and key names.
#include "footer.hpp"
#include "syscmd.hpp"

KVR_MODULE(wirepact, m) {
    kvr::Module mod(m);
    mod.imports({
        "import json",
        "from kelvaracore.baseglyphs import Baseglyphs",
    });
    wirepact::add_footer(mod);
    wirepact::add_syscmd(mod);
}
