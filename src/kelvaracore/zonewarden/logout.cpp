// Logging out removes saved region logins from core.conf (no request goes to
// the region). Auto-login saves, inside a worker, the login its environment
// describes when no login is saved yet, and returns the default region.
#include "common.hpp"

namespace zonewarden {

namespace {

const char *const NO_REGIONS_MSG = "No regions found to logout from.";
const char *const NO_KEY_MSG =
    "Please provide a region key to logout from, or set all regions parameter to true to logout from all regions.";

void logout_all(nb::handle conf) {
    Py_ssize_t n = length(conf.attr("get_k8s_config_list")());
    if (n >= 1) {
        conf.attr("save_k8s_config_list")(nb::list());
        bool many = n >= 2;
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info",
                 fcat({S("Logged out from"), S(many ? " all" : ""), S(" "), nb::int_(n), S(" region"),
                       S(many ? "s" : ""), S(".")}));
    } else {
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", NO_REGIONS_MSG);
    }
    conf.attr("k8s__default_region_key") = S("");
}

// The saved logins of a host (of one user on it when the key names one).
void logout_key(nb::handle conf, nb::handle region_key) {
    nb::object key = normalised_key(region_key);
    nb::object username = nb::none(), host = key;
    if (contains(key, S("@"))) {
        auto [user, on] = kvr::unpack<2>(key.attr("split")("@"));
        username = user;
        host = on;
    }
    nb::list kept, removed;
    for (nb::handle login : conf.attr("get_k8s_config_list")()) {
        bool match = eq(login.attr("host_dns"), host) && (username.is_none() || eq(login.attr("username"), username));
        if (match)
            removed.append(login.attr("key"));
        else
            kept.append(login);
    }
    if (nb::len(removed) == 0) {
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", NO_REGIONS_MSG);
        return;
    }
    conf.attr("save_k8s_config_list")(kept);
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info",
             fcat({S("Logged out from region"), S(nb::len(removed) >= 2 ? "s" : ""), S(": "),
                   S(", ").attr("join")(removed)}));
}

}  // namespace

void regions_logout(nb::handle region_key, nb::handle all_regions, nb::tuple, nb::dict) {
    nb::object conf = tuning();
    if (truthy(all_regions)) return logout_all(conf);
    if (!truthy(region_key)) return kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "error", NO_KEY_MSG);
    logout_key(conf, region_key);
}

nb::object auto_login() {
    nb::object context = kvr::g("basescene_glbl");
    kvr::check(truthy(context.attr("is_worker")), "This code must run in a worker");
    nb::object host_url = context.attr("default_k8s_host_url");
    kvr::check(truthy(host_url), "Could not locate K8s host url");
    nb::object conf = tuning();
    if (length(conf.attr("get_k8s_config_list")()) > 0) {
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "debug", "There is already a logged-in region, skipping to auto-login");
    } else {
        nb::object saved = kvr::g("K8sConfig")(
            nb::arg("host_url") = host_url, nb::arg("email") = context.attr("user_email"),
            nb::arg("refresh_token") = context.attr("refresh_token"), nb::arg("username") = context.attr("username"));
        saved.attr("cluster_name") = kvr::own(context.attr("k8s_host_list")[0]);
        // A login without a refresh token can never become a Region: saving
        // it would only make every later auto-login skip and fail the same way.
        if (!truthy(saved.attr("refresh_token"))) raise_region_not_found(saved.attr("key"));
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info",
                 fcat({S("Logging in to: "), saved.attr("host_url"), S(" for user: "), saved.attr("username")}));
        nb::list one;
        one.append(saved);
        conf.attr("save_k8s_config_list")(one);
    }
    return kvr::g("regions").attr("get_default_region")();
}

}  // namespace zonewarden
