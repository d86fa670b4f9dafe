// kelvaracore.zonewarden: the user's handle on a region (Region), the region
// facade (regions: login, logout, the saved region list, the default and the
// current region, tokens) and the authentication facade (auth).
#include "common.hpp"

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
        "from kelvaracore.api_k8s import K8sConfig, ModelPrefix, ModelDeployment, K8sAuthToken, AppPrefix, "
        "AppDeploymentSetting, ModelMeta, AppMeta, AddOn",
        "from kelvaracore.stagecaller import Stagecaller",
        "from kelvaracore.skyframe import K8sSkyberth, K8sRegion, InstanceTemplate, CloudInstanceConfig, "
        "CloudInstanceTypeDef, AdditionalParams",
        "from kelvaracore.linkkit import Connection",
        "from kelvaracore.basetuning import basetuning_glbl",
        "from kelvaracore.basescene import basescene_glbl",
        "from kelvaracore.baseglyphs import Baseglyphs",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.deckcaller import Deckcaller, DeckcallerFactory",
        "from kelvaracore.seercaller import Seercaller",
        "from kelvaracore.badgewarden import JWTInfo",
        "from kelvaracore.util import JsonLoader, KvrList, PythonModuleNameValidator, PasswordUtil",
        "from kelvaracore.crewwarden import Worker, WorkerSize, WorkerImage",
        "from kelvaracore.chainlauncher import WorkflowDeployMgrFactory",
        "from kelvaracore.api_manager import api_manager_glbl",
        "from kelvaracore.fanrunner import FanrunnerHelper",
        "from kelvaracore.api_base import WorkerConfig, ConnConf",
    });
    zonewarden::add_region(mod);
    zonewarden::add_regions(mod);
    zonewarden::add_auth(mod);
}
