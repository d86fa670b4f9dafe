// kelvaracore.shelfatlas: the folders and files of the local machine as a
// tree of storage listing records (Shelfatlas).
#include "common.hpp"

KVR_MODULE(shelfatlas, m) {
    kvr::Module mod(m);
    mod.imports({
        "import os",
        "import pathlib",
        "from datetime import datetime",
        "from typing import Optional, List",
        "from kelvaracore.baseglyphs import Baseglyphs",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.util import OSHelper",
        // The listing records (pydantic) and the time zones are needed only
        // once a tree is listed or an object made.
        "lazy from kelvaracore.api_def import ObjectStorageMeta, StorageMetaChildrenLoadStatus",
        "lazy import dateutil.tz as tz",
    });
    shelfatlas::add_shelfatlas(mod);
}
