// kelvaracore.seercaller: the model host client (Seercaller), its URL
// resolver and the failed-reply converter.
#include "common.hpp"

#include <kvr/api_errors.hpp>

KVR_MODULE(seercaller, m) {
    kvr::Module mod(m);
    mod.imports({
        "import os",
        "import time",
        "from typing import Optional, TYPE_CHECKING",
        // Importing these costs more than the whole rest of the module, and
        // most processes that load it never upload.
        "lazy import requests",
        "lazy from kelvaracore.api_def import ModelConfig, ModelAPIHeaderMeta",
        "lazy from kelvaracore.api_k8s import ModelVersionInfo",
        "from kelvaracore.basetuning import basetuning_glbl",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.basescene import basescene_glbl",
        "from kelvaracore.baseglyphs import OPResult, Baseglyphs, OPResultErrorCode",
        "hook _sleep",
    });
    kvr::add_api_error_converter(mod);
    seercaller::add_urls(mod);
    seercaller::add_client(mod);
}
