// The saved region logins as Region objects: the list, the lookup by key or
// host, the default region (falling back to a login from the environment),
// the current region and the region a worker configuration names.
//
// `regions` remembers the region its last successful lookup found (its class
// attribute __last_region) and hands that same object out again while the
// key stays the same, so repeated lookups share one console client and one
// set of cached lists. Nothing clears it: after a logout or a change of the
// default key the current region is still the remembered one.
#include "common.hpp"

namespace zonewarden {

namespace {

const char *const NO_DEFAULT_KEY_MSG =
    "No region key provided and the default cannot be located. Please consider reconfiguring";
const char *const NO_DEFAULT_REGION_MSG =
    "Unable to retrieve the default Kelvara AI region. It appears that no valid login credentials are saved, and "
    "an automatic login via OS environment variables also failed. Please explicitly log in using "
    "'kvr.auth.login()' to troubleshoot.";

nb::object remembered() { return kvr::g("regions").attr("_regions__last_region"); }
void remember(nb::handle region) { kvr::g("regions").attr("_regions__last_region") = region; }

// The first region of the list whose key is the (normalised) key, or whose
// host is the key when the key names no user; None when none matches.
nb::object first_match(nb::handle regions_list, nb::handle key) {
    nb::object host_only = contains(key, S("@")) ? nb::object(S("")) : nb::borrow(key);
    for (nb::handle region : regions_list)
        if (eq(region.attr("key"), key) || eq(region.attr("host_dns"), host_only)) return nb::borrow(region);
    return nb::none();
}

nb::object region_list() { return kvr::g("regions").attr("get_region_list")(); }

// The text of an entry of a worker configuration, None when it is absent.
nb::object entry_text(nb::handle config, const char *name) {
    if (!contains(config, S(name))) return nb::none();
    return to_str(kvr::take(PyObject_GetItem(config.ptr(), S(name).ptr())));
}

}  // namespace

nb::object tuning() { return kvr::g("basetuning_glbl"); }

nb::object normalised_key(nb::handle key) {
    return key.attr("replace")("https://", "").attr("replace")("http://", "");
}

void raise_region_not_found(nb::handle key) {
    kvr::raise_obj(PyExc_ConnectionError,
                   fcat({S("Could not locate region: "), key,
                         S(". Please verify. If the problem persists, try logging out from all regions and re-login "
                           "to reset region configuration.")}));
}

nb::object get_region_list() {
    nb::object out = kvr::g("KvrList")();
    nb::object Region = kvr::g("Region");
    for (nb::handle login : tuning().attr("get_k8s_config_list")()) {
        nb::object refresh_token = login.attr("refresh_token");
        if (!truthy(refresh_token)) {
            kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "warning",
                     fcat({S("Could not locate refresh token for region: "), login.attr("key")}));
            continue;
        }
        out.attr("append")(Region(nb::arg("url") = login.attr("host_url"), nb::arg("email") = login.attr("email"),
                                  nb::arg("username") = login.attr("username"),
                                  nb::arg("refresh_token") = refresh_token));
    }
    out.attr("set_read_only")();
    return out;
}

nb::object get_region(nb::handle region_key, nb::tuple, nb::dict) {
    nb::object key = nb::borrow(region_key);
    nb::object last = remembered();
    if (!truthy(key)) {
        if (!last.is_none()) return last;
        key = tuning().attr("k8s__default_region_key");
    }
    if (!truthy(key)) kvr::raise(PyExc_SystemError, NO_DEFAULT_KEY_MSG);
    key = normalised_key(key);
    nb::object match = first_match(region_list(), key);
    if (match.is_none()) raise_region_not_found(key);
    if (!last.is_none() && eq(last, match)) return last;
    remember(match);
    return match;
}

nb::object get_default_region(nb::tuple, nb::dict) {
    nb::object key = tuning().attr("k8s__default_region_key");
    nb::object regions = kvr::g("regions");
    if (truthy(key)) return regions.attr("get_region")(key);
    return kvr::try_except([&] { return regions.attr("login")(); },
                           [&](nb::python_error &e) -> nb::object {
                               kvr::raise_from(e, PyExc_ConnectionError,
                                               fcat({S(NO_DEFAULT_REGION_MSG), S("\nError details: "),
                                                     to_str(e.value())}));
                           });
}

nb::object current_region(nb::tuple, nb::dict) {
    nb::object last = remembered();
    if (!last.is_none()) return last;
    return kvr::g("regions").attr("get_default_region")();
}

nb::object region_factory(nb::handle worker_config) {
    nb::object regions = kvr::g("regions");
    if (!truthy(worker_config) || is_instance(worker_config, kvr::g("WorkerConfig")))
        return regions.attr("current_region")();
    nb::object config = kvr::g("JsonLoader").attr("load_json")(worker_config);
    nb::object url = entry_text(config, "url");
    if (url.is_none()) url = entry_text(config, "service_url");
    if (url.is_none()) {
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "debug",
                 "No url located in worker configuration. Will use current or default region.");
        return regions.attr("current_region")();
    }
    nb::object username = entry_text(config, "username");
    nb::object email = entry_text(config, "email");
    if (!email.is_none()) {
        kvr::check(truthy(email), "No email located");
        if (!truthy(username)) {
            if (!contains(email, S("@"))) kvr::raise_obj(PyExc_ValueError, fcat({S("Invalid email "), email}));
            username = kvr::own(email.attr("split")("@")[0]);
        }
    }
    if (contains(config, S("refresh_token"))) {
        if (!truthy(email)) kvr::raise(PyExc_ValueError, "If a refresh token is provided, email must also be provided.");
        nb::object refresh_token = entry_text(config, "refresh_token");
        kvr::check(truthy(username), "No username located");
        return kvr::g("Region")(nb::arg("url") = url, nb::arg("email") = email, nb::arg("username") = username,
                                nb::arg("refresh_token") = refresh_token);
    }
    nb::object host = normalised_key(url);
    nb::object key = truthy(username) ? nb::object(fcat({username, S("@"), host})) : host;
    return regions.attr("get_region")(key);
}

nb::object set_default_region(nb::handle region_key, nb::tuple, nb::dict) {
    nb::object listed = region_list();
    nb::object key = normalised_key(region_key);
    nb::object match = first_match(listed, key);
    if (match.is_none()) {
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "error", fcat({S("Could not locate region: "), key}));
        return nb::bool_(false);
    }
    nb::object chosen = match.attr("key");
    nb::object conf = tuning();
    conf.attr("k8s__default_region_key") = chosen;
    // The save merges with the file, whose default key always names a saved
    // login: a login another process logged out of since this one read the
    // file stays out, and so does the key naming it.
    if (eq(conf.attr("k8s__default_region_key"), chosen)) return nb::bool_(true);
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "error",
             fcat({S("Could not make "), chosen,
                   S(" the default region: its login is no longer saved (logged out elsewhere)")}));
    return nb::bool_(false);
}

}  // namespace zonewarden
