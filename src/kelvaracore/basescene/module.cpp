// kelvaracore.basescene: the run-time context of the process (deployment,
// cluster, user, hosted app or model, job and credentials), read from the
// environment, and its one process-wide instance basescene_glbl.
#include "context.hpp"

KVR_MODULE(basescene, m) {
    kvr::Module mod(m);
    // The standard-library names the module works with, then the package
    // constants (so baseglyphs is loaded before the class exists).
    for (const char *name : {"base64", "os", "json", "sys"}) mod.add(name, kvr::import(name));
    mod.add("datetime", kvr::import_attr("datetime", "datetime"));
    mod.add("Baseglyphs", kvr::import_attr("kelvaracore.baseglyphs", "Baseglyphs"));
    basescene::add_context(mod);
    mod.add("basescene_glbl", m.attr("Basescene")());
}
