// kelvaracore.leafbook: the worksheet document: activity log, column view
// state, the worksheet record and its JSON form, and column statistics.
#include "common.hpp"

KVR_MODULE(leafbook, m) {
    kvr::Module mod(m);
    mod.imports({
        "from kelvaracore.baseglyphs import KvrDeserializer",
        "from kelvaracore.motorkit import DataFrameUtil",
        "from kelvaracore.steps import Step, StepType, StepParam",
        "lazy from kelvaracore.api_base import ConnConfFactory",
        "lazy from kelvaracore.sampling import SamplingSettings",
        "lazy import pandas as pd",
        "from threading import Lock",
        "lazy from uuid import uuid4",
        "from base64 import b64decode",
        "import copy",
        "from datetime import datetime",
        "hook _now",  // the time of new activity log entries
    });
    leafbook::add_activity(mod);
    leafbook::add_col_view_stat(mod);
    leafbook::add_worksheet(mod);
    leafbook::add_col_stats(mod);
}
