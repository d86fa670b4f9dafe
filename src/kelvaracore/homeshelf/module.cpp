// kelvaracore.homeshelf: local files: the worksheet file container, read
// statistics of files and folders, sampled loading, file status listing and
// file operations.
#include "homeshelf.hpp"
#include "leafbook_file.hpp"
#include "read_stats.hpp"

KVR_MODULE(homeshelf, m) {
    kvr::Module mod(m);
    mod.imports({
        // Standard facilities, in load order.
        "import os",
        "import base64",
        "lazy import shutil",
        "import sys",
        "from io import StringIO",
        "from datetime import datetime",
        "hook _now",
        "hook _monotonic",           // the clock of the read statistics' timings
        "from typing import Optional, List, Tuple, Dict",
        "from stat import S_ISDIR",
        "from io import BytesIO",
        "lazy import pandas as pd",
        "lazy import requests",      // the gateway's client of files named by an address
        // The package's modules.
        "lazy from kelvaracore.api_def import FileStatus",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.baseglyphs import Baseglyphs",
        "lazy from kelvaracore.sampling import SamplingSettings",
    });
    // Most uncompressed bytes one archive may expand to when read into memory.
    mod.add("ZIP_EXTRACT_LIMIT_BYTES", nb::int_(4LL * 1024 * 1024 * 1024));
    // Most bytes, and seconds, one encoding detection spends on its blocks.
    mod.add("ENCODING_DETECTION_LIMIT_BYTES", nb::int_(256 * 1024));
    mod.add("ENCODING_DETECTION_SECONDS", nb::float_(1.0));
    // Seconds one file named by an http(s) address may take to arrive whole.
    mod.add("FETCH_TIMEOUT_SEC", nb::int_(300));
    homeshelf::add_read_stats(mod);
    homeshelf::add_leafbook_file(mod);
    homeshelf::add_homeshelf(mod);
}
