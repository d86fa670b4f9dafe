// kelvaracore.wirecaller: the websocket client of one worker process
// (WebSocketClient).
#include "common.hpp"

KVR_MODULE(wirecaller, m) {
    kvr::Module mod(m);
    mod.imports({
        "import io",
        "lazy import uuid",
        "import threading",
        "from datetime import datetime",
        "from typing import Optional",
        // The websocket library, pandas (CSV replies) and the node records
        // are needed only once a client talks to a worker.
        "lazy import websocket",
        "lazy import pandas as pd",
        "lazy from kelvaracore.motorkit import DataFrameUtil",
        "lazy from kelvaracore.skyframe import Skyberth, LocalSkyberth, K8sSkyberth",
        "lazy from kelvaracore.homeshelf import Homeshelf",
        "lazy from kelvaracore.util import OSHelper",
        "from kelvaracore.baseglyphs import Baseglyphs, OPResult, Err",
        "from kelvaracore.wirepact import APIFooter, SysCmd",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.basescene import basescene_glbl",
        "from kelvaracore.basetuning import basetuning_glbl",
        "hook _sleep",
        "hook _now",
        "hook _monotonic",  // the clock of a read's deadline
    });
    wirecaller::add_client(mod);
}
