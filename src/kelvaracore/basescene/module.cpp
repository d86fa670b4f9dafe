// kelvaracore.basescene: the run-time context of the process (deployment,
// cluster, user, hosted app or model, job and credentials), read from the
// environment, and its one process-wide instance basescene_glbl.
#include "context.hpp"

KVR_MODULE(basescene, m) {
    kvr::Module mod(m);
    mod.add("Baseglyphs", kvr::import_attr("kelvaracore.baseglyphs", "Baseglyphs"));
    basescene::add_context(mod);
    mod.add("basescene_glbl", m.attr("Basescene")());
}
