// Region: a user's handle on one region. It keeps the login it was made from
// (URL, e-mail, user name, refresh token, access token), one console client
// built once from that login, and eleven cached lists with their last-loaded
// times, filled on demand by the list members. A region's identity is its
// key, the user name and the host joined by "@"; two regions with equal keys
// are equal, and a region has no hash. Making a region makes no network call.
#include "common.hpp"

namespace zonewarden {

namespace {

const char *const CSV_HEADER = "key,url,username,email,is_default";

void region_init(nb::handle self, nb::handle url, nb::handle email, nb::handle username, nb::handle refresh_token,
                 nb::handle access_token) {
    self.attr("url") = url;
    self.attr("email") = email;
    self.attr("username") = username;
    self.attr("refresh_token") = refresh_token;
    self.attr("_access_token") = access_token;
    self.attr("_running_on_a_notebook") = nb::none();
    self.attr("_console_client") = self.attr("_create_console_client")();
    create_lists(self);
}

nb::object get_csv_header(nb::handle) { return nb::str(CSV_HEADER); }

// key,url,username,email,is_default on one line: line feeds and carriage
// returns inside a value become spaces.
nb::object region_str(nb::handle self) { return kvr::csv_row(self, CSV_HEADER); }

// One "name: value" line per value of the string form; the string form itself
// (with a warning) when a value holds a "," and the names no longer line up.
nb::object region_repr(nb::handle self) {
    return kvr::csv_listing(self, to_str(self.attr("get_csv_header")()), to_str(self),
                            S("The region's values do not match its header names; showing the values on one line."));
}

nb::object region_eq(nb::handle self, nb::handle other) {
    if (!is_instance(other, kvr::g("Region"))) kvr::raise(PyExc_AttributeError, "Not comparing to a region object");
    return nb::bool_(eq(self.attr("key"), other.attr("key")));
}

nb::object host_dns(nb::handle self) {
    return self.attr("url").attr("replace")("https://", "").attr("replace")("http://", "");
}

nb::object key(nb::handle self) { return fcat({self.attr("username"), S("@"), self.attr("host_dns")}); }

nb::object is_default(nb::handle self) {
    return nb::bool_(eq(self.attr("key"), tuning().attr("k8s__default_region_key")));
}

nb::object create_console_client(nb::handle self) {
    return kvr::g("DeckcallerFactory").attr("create")(
        nb::arg("host_url") = self.attr("url"), nb::arg("refresh_token") = self.attr("refresh_token"),
        nb::arg("email") = self.attr("email"), nb::arg("access_token") = self.attr("_access_token"));
}

nb::object get_k8s_region(nb::handle self) { return client(self).attr("region"); }

// Removes the saved logins of this region's host and user name; blanks the
// refresh token of this object (its console client keeps what it was built with).
void region_logout(nb::handle self) {
    nb::object conf = tuning();
    nb::list kept;
    bool removed = false;
    for (nb::handle login : conf.attr("get_k8s_config_list")()) {
        if (eq(login.attr("host_dns"), self.attr("host_dns")) && eq(login.attr("username"), self.attr("username")))
            removed = true;
        else
            kept.append(login);
    }
    nb::object k = self.attr("key");
    if (!removed) {
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "warning", fcat({S("Could not logout from region: "), k, S(".")}));
        return;
    }
    conf.attr("save_k8s_config_list")(kept);
    self.attr("refresh_token") = nb::str("");
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", fcat({S("Logged out from region: "), k, S(".")}));
}

void set_default(nb::handle self) {
    nb::object k = self.attr("key");
    tuning().attr("k8s__default_region_key") = k;
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", fcat({S("Changed default region to: "), k}));
}

const char *const REGION_DOC =
    "A user's handle on one Kelvara AI region: its console URL, the user's login and the region's console\n"
    "client. Regions come from `regions.login()`, `regions.get_region()` and `regions.current_region()`.\n"
    "\n"
    "Example:\n"
    "\n"
    "    region = kvr.regions.login(url=\"https://kelvara.example.com\", token=my_refresh_token)\n"
    "    print(region.key)   # ada@kelvara.example.com\n";

}  // namespace

void add_region_identity(kvr::ClassBuilder &c) {
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("REGION")));
    c.def("__init__",
          "(self, url: str, email: str | None = None, username: str | None = None, refresh_token: str | None = None, "
          "access_token: str | None = None)",
          region_init,
          "Keeps the region's URL, the user's e-mail, user name and tokens, builds the console client and empty\n"
          "cached lists. Makes no network call.\n\n"
          "Example: Region(\"https://kelvara.example.com\", email=\"ada@example.com\", username=\"ada\",\n"
          "                refresh_token=token)");
    c.def("get_csv_header", "(self) -> str", get_csv_header,
          "The names of the values of the one-line text form: \"key,url,username,email,is_default\".");
    c.def("__str__", "(self)", region_str,
          "key, url, username, e-mail and whether it is the default, joined by \",\" on one line.");
    c.def("__repr__", "(self)", region_repr, "One \"name: value\" line per value of the one-line text form.");
    c.def("__eq__", "(self, other: 'Region')", region_eq,
          "Equal when both keys are equal; comparing with anything but a Region raises AttributeError.");
    c.def_property("host_dns", host_dns, "The URL without its \"https://\" and \"http://\" parts.", "str");
    c.def_property("key", key, "The region's identity: user name, \"@\" and host_dns, e.g. ada@kelvara.example.com.",
                   "str");
    c.def_property("is_default", is_default, "Whether key is the saved default region key.", "bool");
    c.def("_create_console_client", "(self) -> Deckcaller", create_console_client,
          "A new console client for the region's URL, refresh token, e-mail and access token.");
    c.def("_get_k8s_region", "(self) -> K8sRegion", get_k8s_region, "The region record of the console client.");
    c.def_property("console_client", client,
                   "The region's console API client, for advanced use: region.console_client.get_groups()",
                   "Deckcaller");
}

void add_region_login(kvr::ClassBuilder &c) {
    c.def("logout", "(self)", region_logout,
          "Removes this region's saved login from core.conf and blanks this object's refresh token.\n\n"
          "Example: kvr.regions.current_region().logout()");
    c.def("set_default", "(self)", set_default,
          "Makes this region the default region (saves its key).\n\nExample: region.set_default()");
}

// The members in the order of the class body. Further runs of members go in
// the places marked, each a function of its own file called here.
void add_region(kvr::Module &m) {
    kvr::ClassBuilder c(m, "Region");
    c.doc(REGION_DOC);
    add_region_identity(c);
    // worker members (worker_list .. _create_worker)
    add_region_workers(c);
    // deployment members (model_prefix_list .. deploy_workflow)
    add_region_deployments(c);
    add_region_login(c);
    // task, session token and add-on members (run_task .. get_addon_session_token)
    add_region_task(c);
    add_region_session_tokens(c);
    // worker lookup, connection, secret and worker size and image members (get_worker .. reload_worker_image_list)
    add_region_lookup(c);
    add_region_tokens(c);
    c.finish();
}

}  // namespace zonewarden
