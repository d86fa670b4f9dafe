// kelvaracore.stagekit: secured app pages, app API functions, the analysis,
// deployment and local runs of app folders, and the `apps` facade.
#include "stagekit.hpp"

KVR_MODULE(stagekit, m) {
    kvr::Module mod(m);
    // The page framework, the JWT library, pydantic, the source and process
    // modules are imported by the operations that use them, so loading the
    // toolkit costs none of them.
    mod.imports({
        "import os",
        "import sys",
        "from datetime import datetime",
        "from typing import TYPE_CHECKING, Optional, Any",
        "lazy from kelvaracore.api_base import APISpec",
        "from kelvaracore.basescene import basescene_glbl",
        "from kelvaracore.baseglyphs import Baseglyphs",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.zonewarden import Region, regions",
        "from kelvaracore.util import LocalProcessHelper, VirtualEnvHelper, KvrList",
        "lazy from kelvaracore.api_k8s import AppMeta, AppDeploymentSetting, AppPrefix",
        "hook _now",
    });
    stagekit::add_pages(mod);
    stagekit::add_api_record(mod);
    mod.add("apps_logger", kvr::g("get_logger")(kvr::g("Log").attr("APPS")));
    stagekit::add_api_helper(mod);
    stagekit::add_deployment_helper(mod);
    stagekit::add_facade(mod);
}
