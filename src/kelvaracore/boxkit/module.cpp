// kelvaracore.boxkit: the container tooling of a builder worker (Boxkit) and
// its facade `containers`: registry logins, the build service's
// configuration, and image builds whose log is printed while they run.
#include "common.hpp"

KVR_MODULE(boxkit, m) {
    kvr::Module mod(m);
    mod.imports({
        "import os",
        "import json",
        "import base64",
        "import threading",
        "import time",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.baseglyphs import Baseglyphs",
        // the HTTP client is loaded by the first request to the build service
        "lazy import requests",
        "hook _sleep",
    });
    boxkit::add_boxkit(mod);
}
