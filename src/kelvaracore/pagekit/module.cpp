// kelvaracore.pagekit: the notebooks facade, which runs notebook files with
// papermill and keeps a process-wide history of their outcomes.
#include "common.hpp"

KVR_MODULE(pagekit, m) {
    kvr::Module mod(m);
    mod.imports({
        "import sys",
        "import os",
        "from datetime import datetime",
        "from pathlib import Path",
        "from kelvaracore.basescene import basescene_glbl",
        "from kelvaracore.chronwarden import get_logger, Log",
        // papermill (and the kernel machinery it loads) costs more than the
        // rest of the module and is optional: bound by the first run.
        "lazy import papermill",
        "lazy import shutil",
        "lazy import fnmatch",
        "hook _now",
    });
    pagekit::add_notebooks(mod);
}
