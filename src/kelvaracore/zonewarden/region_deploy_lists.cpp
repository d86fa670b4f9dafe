// Region's cached deployment lists: model prefixes, models, apps, app
// prefixes, model deployments, app deployment settings and add-ons. Each is a
// read-only property that reloads its list when it was never loaded or is
// older than its period (a Baseglyphs constant, read at each access), and a
// reload method that asks the console at once. A read hands out a shallow
// copy marked read-only; a load stores a new list object, so a list already
// handed out never changes.
//
// The first six lists stamp their load time before asking the console, so a
// failing console is asked at most once per period; a failed answer is
// logged and the previous list kept. The add-on list stamps its time only
// after a successful load and raises ConnectionError on a failed answer.
#include "common.hpp"

namespace zonewarden {

namespace {

struct CachedList {
    const char *property;  // the property; its reload method is "reload_" + property
    Cached list;           // the cached list
    const char *period;    // the Baseglyphs constant of its reload period
    const char *console;   // the console client's list call
    const char *debug;     // the reload's debug line
    const char *failure;   // the error line of a failed answer, followed by its msgs
    const char *result;    // the property's annotation
    const char *doc;       // the property's documentation
    const char *reload_doc;
};

const CachedList LISTS[] = {
    {"model_prefix_list", Cached::ModelPrefix, "SDK_RELOAD_MODEL_PREFIXES_SEC", "get_model_prefixes",
     "Reloading model prefixes...", "Could not load model prefixes: ", "KvrList[ModelPrefix]",
     "Retrieves a list of configured model prefixes available in this region.\n"
     "A model prefix is the namespace that a model is deployed under.\n\n"
     "Returns: a read-only list of ModelPrefix records.\n\n"
     "Example:\n    for p in region.model_prefix_list:\n        print(p.prefix)",
     "Forces a reload of the model prefix list from the region.\n\nExample: region.reload_model_prefix_list()"},
    {"model_list", Cached::Model, "SDK_RELOAD_MODEL_LIST_SEC", "get_models", "Refreshing models.",
     "Could not load models: ", "KvrList[ModelMeta]",
     "Retrieves a list of all models known to this region.\n"
     "Each record describes one model with its prefix and versions.\n\n"
     "Returns: a read-only list of ModelMeta records.\n\n"
     "Example:\n    for m in region.model_list:\n        print(m.name)",
     "Forces a reload of the model list from the region.\n\nExample: region.reload_model_list()"},
    {"app_list", Cached::App, "SDK_RELOAD_APP_LIST_SEC", "get_apps", "Refreshing apps.",
     "Could not load apps: ", "KvrList[AppMeta]",
     "Retrieves a list of all applications known to this region.\n"
     "Each record describes one app with its prefix and versions.\n\n"
     "Returns: a read-only list of AppMeta records.\n\n"
     "Example:\n    for a in region.app_list:\n        print(a.name)",
     "Forces a reload of the app list from the region.\n\nExample: region.reload_app_list()"},
    {"app_prefix_list", Cached::AppPrefix, "SDK_RELOAD_APP_PREFIXES_SEC", "get_app_prefixes",
     "Refreshing app prefixes.", "Could not load app prefixes: ", "KvrList[AppPrefix]",
     "Retrieves a list of app prefixes available in this region.\n"
     "An app prefix is the namespace that an app is deployed under.\n\n"
     "Returns: a read-only list of AppPrefix records.\n\n"
     "Example:\n    for p in region.app_prefix_list:\n        print(p.prefix)",
     "Forces a reload of the app prefix list from the region.\n\nExample: region.reload_app_prefix_list()"},
    {"model_deployment_list", Cached::ModelDeployment, "SDK_RELOAD_MODEL_DEPLOYMENTS_SEC",
     "get_model_deployments", "Reloading model deployments...", "Could not load model deployment list: ",
     "KvrList[ModelDeployment]",
     "Retrieves a list of all model deployments currently defined in this region.\n"
     "A model deployment is the hosting (worker size and settings) that model versions run on.\n\n"
     "Returns: a read-only list of ModelDeployment records.\n\n"
     "Example:\n    for d in region.model_deployment_list:\n        print(d.key)",
     "Forces a reload of the model deployment list from the region.\n\n"
     "Example: region.reload_model_deployment_list()"},
    {"app_deployment_setting_list", Cached::AppDeploymentSetting, "SDK_RELOAD_APP_DEPLOYMENT_SETTINGS_SEC",
     "get_app_deployment_settings", "Reloading app deployment settings...",
     "Could not load app deployment setting list: ", "KvrList[AppDeploymentSetting]",
     "Retrieves a list of all application deployment settings defined in this region.\n"
     "An app deployment setting is the hosting (worker size, database and settings) that app versions run with.\n\n"
     "Returns: a read-only list of AppDeploymentSetting records.\n\n"
     "Example:\n    for s in region.app_deployment_setting_list:\n        print(s.key)",
     "Forces a reload of the app deployment setting list from the region.\n\n"
     "Example: region.reload_app_deployment_setting_list()"},
};

const CachedList ADDONS = {
    "addon_list", Cached::Addon, "SDK_RELOAD_ADDONS_SEC", "get_external_services", "Refreshing Add-ons...",
    "Could not load Add-ons: ", "KvrList[AddOn]",
    "Retrieves a list of add-ons (3rd party services) integrated into this region.\n"
    "Each record is one external service of the region, reachable through its own URL.\n\n"
    "Returns: a read-only list of AddOn records.\n\n"
    "Example:\n    for a in region.addon_list:\n        print(a.key)",
    "Forces a reload of the add-on list from the region.\n\nExample: region.reload_addon_list()"};

std::string reload_name(const CachedList &l) { return std::string("reload_") + l.property; }

nb::object read_list(nb::handle self, const CachedList &l) {
    if (list_is_stale(self, l.list, reload_seconds(l.period))) self.attr(reload_name(l).c_str())();
    return read_only_copy(cached_list(self, l.list));
}

void reload_list(nb::handle self, const CachedList &l) {
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "debug", l.debug);
    stamp_list(self, l.list);
    auto [records, result] = kvr::unpack<2>(client(self).attr(l.console)());
    if (!succeeded(result)) {
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "error", fcat({S(l.failure), result.attr("msgs")}));
        return;
    }
    nb::object fresh = kvr::g("KvrList")();
    fresh.attr("extend")(records);
    set_cached_list(self, l.list, fresh);
}

// Failure raises ConnectionError and leaves the list and its time as they were.
void reload_addons(nb::handle self) {
    const CachedList &l = ADDONS;
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "debug", l.debug);
    auto [services, result] = kvr::unpack<2>(client(self).attr(l.console)());
    if (!succeeded(result))
        kvr::raise_obj(PyExc_ConnectionError, fcat({S(l.failure), result.attr("msgs")}));
    nb::object addons = kvr::g("KvrList")();
    nb::object AddOn = kvr::g("AddOn");
    for (nb::handle service : services)
        addons.attr("append")(AddOn(nb::arg("external_service") = service, nb::arg("region") = self));
    store_list(self, l.list, addons);
}

void add_property(kvr::ClassBuilder &c, const CachedList &l) {
    const CachedList *row = &l;
    c.def_property(l.property, [row](nb::handle self) { return read_list(self, *row); }, l.doc, l.result);
}

void add_reload(kvr::ClassBuilder &c, const CachedList &l) {
    const CachedList *row = &l;
    c.def(reload_name(l).c_str(), "(self)", [row](nb::handle self) { reload_list(self, *row); }, l.reload_doc);
}

}  // namespace

// In the class body the properties of a group of lists come before their
// reloads: the first four lists, then the two deployment lists.
void add_region_deploy_lists(kvr::ClassBuilder &c) {
    for (auto [first, last] : {std::pair{0, 4}, std::pair{4, 6}}) {
        for (int i = first; i < last; ++i) add_property(c, LISTS[i]);
        for (int i = first; i < last; ++i) add_reload(c, LISTS[i]);
    }
}

void add_region_addon_list(kvr::ClassBuilder &c) {
    add_property(c, ADDONS);
    c.def(reload_name(ADDONS).c_str(), "(self)", reload_addons, ADDONS.reload_doc);
}

}  // namespace zonewarden
