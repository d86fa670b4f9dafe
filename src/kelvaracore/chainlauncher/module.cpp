// kelvaracore.chainlauncher: deploys a workflow's files into the git
// repository of a region's workflow service (WorkflowDeployMgr) and builds
// the deployment manager from a region URL and a refresh token, a region or
// a console client (WorkflowDeployMgrFactory).
#include "common.hpp"

KVR_MODULE(chainlauncher, m) {
    kvr::Module mod(m);
    mod.imports({
        "import os",
        "lazy import shutil",
        "lazy import uuid",
        "lazy from kelvaracore import GitConfig",
        "lazy from kelvaracore.api_k8s import K8sConfig",
        "from kelvaracore.skyframe import K8sRegion",
        "from kelvaracore.repokit import Repokit",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.baseglyphs import OPResult",
        "from kelvaracore.deckcaller import Deckcaller",
        "from kelvaracore.util import OSHelper",
    });
    chainlauncher::add_manager(mod);
    chainlauncher::add_factory(mod);
}
