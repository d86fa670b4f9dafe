// kelvaracore.badgewarden: token claims (JWTInfo) and the console access
// token manager (K8sTokenManager).
#include "context.hpp"
#include "jwt_info.hpp"
#include "token_manager.hpp"

KVR_MODULE(badgewarden, m) {
    kvr::Module mod(m);
    mod.imports({
        "from datetime import datetime, timedelta, timezone",
        "lazy import requests",      // bound on first use: both cost more to import than the module
        "lazy import jwt",
        "lazy from kelvaracore.api_k8s import K8sAuthToken",
        "from kelvaracore.basetuning import basetuning_glbl",
        "from kelvaracore.basescene import basescene_glbl",
        "from kelvaracore.chronwarden import get_logger, Log",
        "from kelvaracore.util import UnauthorizedError",
        "hook _now",                 // the clock of the expiry checks
    });
    badgewarden::add_jwt_info(mod);
    badgewarden::add_token_manager(mod);
}
