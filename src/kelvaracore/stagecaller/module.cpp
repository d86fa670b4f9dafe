// kelvaracore.stagecaller: the app host client (Stagecaller), the URLs of an
// app version and the failed-reply converter.
#include "common.hpp"

#include <kvr/api_errors.hpp>

KVR_MODULE(stagecaller, m) {
    kvr::Module mod(m);
    mod.imports({
        "import os",
        "from typing import Dict, Optional, Tuple",
        // Importing these costs more than the whole rest of the module, and
        // most processes that load it never deploy an app.
        "lazy import requests",
        "lazy from kelvaracore.api_k8s import AppVersionInfo",
        "from kelvaracore.basetuning import basetuning_glbl",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.basescene import basescene_glbl",
        "from kelvaracore.baseglyphs import OPResult, Baseglyphs, OPResultErrorCode",
        "hook _sleep",
        "hook _now",
        "hook _monotonic",
    });
    kvr::add_api_error_converter(mod);
    stagecaller::add_urls(mod);
    stagecaller::add_client(mod);
}
