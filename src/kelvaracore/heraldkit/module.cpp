// kelvaracore.heraldkit: notifications sent through the region's notification
// app (Heraldkit.send), optionally with an error report of the exception the
// caller is handling, and the facade `notify`.
#include "common.hpp"

KVR_MODULE(heraldkit, m) {
    kvr::Module mod(m);
    mod.imports({
        "lazy import html",
        "import os",
        "import sys",
        "import traceback",
        "lazy import requests",
        "from kelvaracore.basescene import basescene_glbl",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.basetuning import basetuning_glbl",
        "from kelvaracore.zonewarden import Region, regions",
        "from kelvaracore.badgewarden import JWTInfo",
        "lazy from kelvaracore.api_base import Notification",
    });
    m.attr("notify_logger") = kvr::g("get_logger")(kvr::g("Log").attr("NOTIFY"));
    heraldkit::add_heraldkit(mod);
}
