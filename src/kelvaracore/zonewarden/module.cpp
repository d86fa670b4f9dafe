// kelvaracore.zonewarden: the user's handle on a region (Region), the region
// facade (regions: login, logout, the saved region list, the default and the
// current region, tokens) and the authentication facade (auth).
#include "common.hpp"

// Sets the module up in a fixed order: first the names it borrows from other Python modules, then
// Region, the regions facade and auth. The C++ functions fetch such names while they run, for
// example kvr::g("os") or kvr::g("Seercaller"), so a name they use has to be listed in the imports
// or defined by this module itself.
KVR_MODULE(zonewarden, m) {
    kvr::Module mod(m);
    mod.imports({
        "import base64",
        "import time",
        "from datetime import datetime, timezone",
        "hook _now",
        "hook _monotonic",
        "import json",
        "import os",
        "from copy import copy",
        "from typing import cast",
        "from urllib.parse import urlparse",
        "hook _sleep",
        "lazy from kelvaracore.api_k8s import K8sConfig, ModelPrefix, ModelDeployment, K8sAuthToken, AppPrefix, "
        "AppDeploymentSetting, ModelMeta, AppMeta, AddOn",
        "lazy from kelvaracore.stagecaller import Stagecaller",
        "lazy from kelvaracore.skyframe import K8sSkyberth, K8sRegion, InstanceTemplate, CloudInstanceConfig, "
        "CloudInstanceTypeDef, AdditionalParams",
        "lazy from kelvaracore.linkkit import Connection",
        "lazy from kelvaracore.basetuning import basetuning_glbl",
        "lazy from kelvaracore.basescene import basescene_glbl",
        "lazy from kelvaracore.baseglyphs import Baseglyphs",
        "lazy from kelvaracore.chronwarden import get_logger, Log",
        "lazy from kelvaracore.deckcaller import Deckcaller, DeckcallerFactory",
        "lazy from kelvaracore.seercaller import Seercaller",
        "lazy from kelvaracore.badgewarden import JWTInfo",
        "lazy from kelvaracore.util import JsonLoader, KvrList, PythonModuleNameValidator, PasswordUtil",
        "lazy from kelvaracore.crewwarden import Worker, WorkerSize, WorkerImage",
        "lazy from kelvaracore.chainlauncher import WorkflowDeployMgrFactory",
        "lazy from kelvaracore.api_manager import api_manager_glbl",
        "lazy from kelvaracore.fanrunner import FanrunnerHelper",
        "lazy from kelvaracore.api_base import WorkerConfig, ConnConf",
    });
    // Adding Region already calls kvr::g for get_logger and Log, to fill the class's logger
    // attribute, so the import list has to be in place before this line.
    zonewarden::add_region(mod);
    zonewarden::add_regions(mod);
    zonewarden::add_auth(mod);
}
