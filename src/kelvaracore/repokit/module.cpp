// kelvaracore.repokit: git synchronisation of working copies (Repokit) with
// an access token taken from the environment, and the user-facing facade `git`.
#include "common.hpp"

namespace repokit {

nb::object rk(const char *name) { return kvr::g(KVR_S("Repokit")).attr(name); }

}  // namespace repokit

KVR_MODULE(repokit, m) {
    kvr::Module mod(m);
    mod.imports({
        "import copy",
        "import io",
        "import os",
        "import re",
        "lazy import subprocess",
        "from kelvaracore.baseglyphs import Baseglyphs",
        "from kelvaracore.basescene import basescene_glbl",
        "from kelvaracore.chronwarden import get_logger, Log",
        "lazy from kelvaracore.api_base import GitConfig",
    });

    kvr::ClassBuilder c(mod, "Repokit");
    c.doc("Clones, pulls and pushes git repositories described by a GitConfig, with the access token "
          "taken from an environment variable.");
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("GIT")));
    c.attr("ASK_PASS_PATH",
           kvr::os_path().attr("join")(kvr::g("Baseglyphs").attr("CONFIG_PATH"), "env-cred-helper.sh"));
    repokit::add_sync(c);
    repokit::add_runner(c);
    repokit::add_checked(c);
    c.finish();
    repokit::add_facade(mod);
}
