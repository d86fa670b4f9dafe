// kelvaracore.trialkit: points mlflow at the region's experiment tracking
// service, or at a local SQLite store under the home folder, and finds or
// creates the named experiment there (MLFlowTrackingServerMgr, and the
// facade `experiments`). mlflow is imported by the members, never at load;
// the tracking service's requests go through the package's gateway.
#include <kvr/kvr.hpp>

namespace trialkit {
void add_tracking(kvr::Module &m);  // MLFlowTrackingServerMgr, experiments
}

KVR_MODULE(trialkit, m) {
    kvr::Module mod(m);
    mod.imports({
        "import os",
        "from kelvaracore.basescene import basescene_glbl",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.baseglyphs import OPResult, Baseglyphs",
        "from kelvaracore.deckcaller import Deckcaller, DeckcallerFactory",
        "lazy import requests",
    });
    trialkit::add_tracking(mod);
}
