// kelvaracore.fanrunner: the worker side of distributed jobs (one adaptor per
// framework, run folder, state files, commands and process supervision), the
// job helper (default ports, waits, rank log and live views, cluster clients
// and dashboards) and the `distributed` facade.
#include "kinds.hpp"

KVR_MODULE(fanrunner, m) {
    kvr::Module mod(m);
    mod.imports({
        "import json",
        "import os",
        "lazy import subprocess",
        "from abc import ABC",
        "from datetime import datetime",
        "import time",
        "from threading import Thread",
        "from kelvaracore.chronwarden import get_logger, Log, Chronwarden",
        "lazy from kelvaracore.api_base import FanrunnerType, FanrunnerExecutorState, FanrunnerConfig, FanrunnerExecutor, "
        "ConnConf",
        "from kelvaracore.basescene import basescene_glbl",
        "from kelvaracore.baseglyphs import Baseglyphs",
        "from kelvaracore.util import VirtualEnvHelper, Stats",
        // The pauses of the waits, the clock of their durations and the wall
        // clock of the log lines' dates, replaced by tests.
        "hook _sleep",
        "hook _now",
        "hook _monotonic",
    });
    fanrunner::add_classes(mod);
}
