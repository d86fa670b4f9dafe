// kelvaracore.leafwarden: the worksheet manager. One class, WorksheetManager,
// that owns a worksheet, loads it locally or through its own process on a
// worker, runs steps there or here, keeps frame, steps, column view and
// activity log in step, answers statistics, exports and imports workbooks,
// and saves and reads worksheet files.
#include "common.hpp"
#include "files.hpp"

KVR_MODULE(leafwarden, m) {
    kvr::Module mod(m);
    mod.imports({
        // Standard library and data frame packages.
        "import ntpath",
        "import os",
        "from pathlib import Path",
        "from typing import Optional, cast",
        "hook _sleep",               // the pause before a step on a worksheet without a frame
        "lazy import numpy as np",
        "lazy import pandas as pd",
        // The package's modules, in the order the manager depends on them.
        "from kelvaracore.shapewright import ShapewrightC",
        "from kelvaracore.steps import Step, StepParam, StepType",
        "from kelvaracore.basetuning import basetuning_glbl",
        "from kelvaracore.chronwarden import get_logger, Log",
        "lazy from kelvaracore.api_base import ConnConf, HomeshelfConnConf, EngConf, InMemoryConnConf, WorkerFileConnConf",
        "lazy from kelvaracore.api_def import RunStepsRequest, ProfileLEAFBOOKRequest",
        "lazy from kelvaracore.api_manager import api_manager_glbl",
        "from kelvaracore.skyframe import Skyberth",
        "from kelvaracore.baseglyphs import OPResult, Err, Baseglyphs",
        "from kelvaracore.homeshelf import Homeshelf, LeafbookFile",
        "from kelvaracore.util import KVRTimer, PythonModuleNameValidator",
        "from kelvaracore.wirecaller import WebSocketClient",
        "from kelvaracore.wirepact import APIFooter",
        "from kelvaracore.leafbook import Worksheet, ActivityLog, ActivityState, ColStats, ColViewStat, ActivityType",
        "lazy from kelvaracore.sampling import SamplingSettings",
        "from kelvaracore.seerreader import Seerreader",
    });
    kvr::ClassBuilder c(mod, "WorksheetManager");
    c.doc("Owns one worksheet and runs its loads and steps locally or on a worker.");
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("CORE")));
    leafwarden::add_core(c);
    leafwarden::add_step_runs(c);
    leafwarden::add_stats(c);
    leafwarden::add_loading(c);
    leafwarden::add_col_view(c);
    leafwarden::add_frame(c);
    leafwarden::add_exports(c);
    leafwarden::add_xl_import(c);
    leafwarden::add_profile(c);
    leafwarden::add_file_members(c);
    leafwarden::add_username(c);
    c.finish();
}
