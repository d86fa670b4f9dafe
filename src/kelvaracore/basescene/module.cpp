// kelvaracore.basescene: the run-time context of the process (deployment,
// cluster, user, hosted app or model, job and credentials), read from the
// environment, and its one process-wide instance basescene_glbl.
#include "context.hpp"

KVR_MODULE(basescene, m) {
    kvr::Module mod(m);
    // The standard-library names the module works with, then the package
    // constants (so baseglyphs is loaded before the class exists).
    mod.imports({
        "import base64",
        "import os",
        "import json",
        "import sys",
        "from datetime import datetime",
        "from kelvaracore.baseglyphs import Baseglyphs",
    });
    basescene::add_context(mod);
    mod.add("basescene_glbl", m.attr("Basescene")());
}
