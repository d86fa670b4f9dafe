// kelvaracore.badgewarden: token claims (JWTInfo) and the console access
// token manager (K8sTokenManager).
#include "context.hpp"
#include "jwt_info.hpp"
#include "token_manager.hpp"

KVR_MODULE(badgewarden, m) {
    kvr::Module mod(m);
    badgewarden::set_namespace(mod.globals());
    // Bound in this order while the module loads; a failure ends the load.
    nb::object dt = kvr::import("datetime");
    mod.add("datetime", dt.attr("datetime"));
    mod.add("timedelta", dt.attr("timedelta"));
    mod.add("timezone", dt.attr("timezone"));
    mod.add("requests", kvr::import("requests"));
    mod.add("jwt", kvr::import("jwt"));
    mod.add("K8sAuthToken", kvr::import_attr("kelvaracore.api_k8s", "K8sAuthToken"));
    mod.add("basetuning_glbl", kvr::import_attr("kelvaracore.basetuning", "basetuning_glbl"));
    mod.add("basescene_glbl", kvr::import_attr("kelvaracore.basescene", "basescene_glbl"));
    nb::object chron = kvr::import("kelvaracore.chronwarden");
    mod.add("get_logger", chron.attr("get_logger"));
    mod.add("Log", chron.attr("Log"));
    mod.add("UnauthorizedError", kvr::import_attr("kelvaracore.util", "UnauthorizedError"));

    badgewarden::add_jwt_info(mod);
    badgewarden::add_token_manager(mod);
}
