// kelvaracore.basetuning: the user configuration file core.conf, read over the
// default file beside this module, and the process-wide settings object.
#include "common.hpp"
#include "settings.hpp"
#include "store.hpp"

#include <kvr/replies.hpp>

KVR_MODULE(basetuning, m) {
    kvr::Module mod(m);
    mod.imports({
        // Standard facilities.
        "import os",
        "import threading",
        "from abc import ABC, abstractmethod",
        "lazy from configparser import ConfigParser",
        "from pathlib import Path",
        "from typing import Optional, Union, TYPE_CHECKING, Any",
        // The package's own modules, in load order.
        "from kelvaracore.chronwarden import get_logger, Log",
        "lazy from kelvaracore.api_k8s import K8sConfig",
        "from kelvaracore.baseglyphs import Baseglyphs",
        "from kelvaracore.util import OSHelper",
    });

    mod.add("BASETUNING", nb::str("core.conf"));

    nb::object conf_base = basetuning::add_conf_base(mod);
    nb::object cls = basetuning::add_basetuning(mod, conf_base);

    // The process-wide settings object; reads both files, writes nothing.
    mod.add("basetuning_glbl", cls());
    // The gateway of the package's requests, for the uncompiled modules.
    kvr::add_gateway_function(mod);
    // The one way to start a child process, for the uncompiled modules.
    kvr::add_child_function(mod);
}
