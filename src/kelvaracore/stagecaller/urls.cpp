// AppHostUrlInfo and AppHostUrlResolver: the UI and API URLs of an app
// version, the URLs of the app host's system tasks (readiness, upload,
// metadata), and the in-cluster address used from inside the region's
// cluster.
//
// Prefix, app name and version tag each become exactly one path segment:
// they are percent-quoted (letters, digits and "-_.~" stay as they are), so a
// "/" cannot send the upload, with its bearer token, to another path, and a
// "?" or "#" cannot cut the system task off; a segment of "." or ".." is
// refused. The version is one query value of the upload task and the parts
// of the in-cluster service name are quoted the same way. The caller's host
// URL is used exactly as given.
#include "common.hpp"

#include <kvr/addresses.hpp>

namespace stagecaller {

namespace {

// The in-cluster service of an app version's API: this prefix, app id, "-v"
// and version.
const char *const APPHOST_SVC_PREFIX = "kvr-svc-apphost-api-";

nb::object task_url(nb::handle self, const char *query) {
    nb::object base = self.attr("internal_api_url");
    return fcat({base, nb::str(query)});
}

void url_info_init(nb::handle self, nb::handle internal_api_url, nb::handle ui_url, nb::handle version,
                   nb::handle in_cluster) {
    self.attr(KVR_S("internal_api_url")) = internal_api_url;
    self.attr(KVR_S("ui_url")) = ui_url;
    self.attr(KVR_S("version")) = version;
    self.attr(KVR_S("in_cluster")) = in_cluster;
}

nb::object upload_url(nb::handle self) {
    nb::object version = self.attr("version");
    return fcat({task_url(self, "?kvr_sys_task=upload&kvr_sys_params="), kvr::url_quote(version)});
}

nb::object ping_url(nb::handle self) { return task_url(self, "?kvr_sys_task=ping"); }

nb::object meta_url(nb::handle self) { return task_url(self, "?kvr_sys_task=meta"); }

// The UI URL with every "/v<version>/" marked as API ("/api/v<version>/").
nb::object api_url(nb::handle self) {
    nb::object ui = self.attr("ui_url");
    nb::object version = self.attr("version");
    nb::object tag = fcat({nb::str("/v"), kvr::url_quote(version), nb::str("/")});
    return fcat({ui}).attr("replace")(tag, fcat({nb::str("/api"), tag}));
}

nb::object resolve_ui_url(nb::handle host, nb::handle prefix, nb::handle app_name, nb::handle version_info) {
    nb::object url = kvr::APP_PATH.named(host, prefix, app_name);
    if (!version_info.is_none()) url = fcat({url, kvr::APP_PATH.version_tag(version_info), nb::str("/")});
    return url;
}

nb::object resolve(nb::handle self, nb::handle host, nb::handle prefix, nb::handle app_name,
                   nb::handle version_info, nb::handle app_id) {
    nb::object base = self.attr("_get_base_url")(host, version_info, app_id);
    nb::object base_url = base[0], in_cluster = base[1];
    nb::object internal = fcat({kvr::APP_PATH.named(base_url, prefix, app_name), nb::str("api/"),
                                kvr::APP_PATH.version_tag(version_info), nb::str("/")});
    nb::object ui = self.attr("resolve_ui_url")(host, prefix, app_name, version_info);
    nb::object v = version_info.attr("version");
    nb::object version = truthy(v) ? v : nb::object(nb::str(""));
    return kvr::g("AppHostUrlInfo")(internal, ui, version, in_cluster);
}

// (base URL of the version's API, whether it is the in-cluster service).
nb::object base_url(nb::handle self, nb::handle host, nb::handle version_info, nb::handle app_id) {
    nb::object scene = self.attr("basescene");
    if (!kvr::in_cluster_host(scene, host)) return nb::make_tuple(host, false);
    nb::object version = version_info.attr("version");
    nb::object service =
        fcat({nb::str(APPHOST_SVC_PREFIX), kvr::url_quote(app_id), nb::str("-v"), kvr::url_quote(version)});
    return nb::make_tuple(kvr::cluster_service_url(service, scene.attr("k8s_namespace")), true);
}

}  // namespace

void add_urls(kvr::Module &m) {
    kvr::ClassBuilder info(m, "AppHostUrlInfo");
    info.doc("The resolved URLs of one app version.");
    info.def("__init__", "(self, internal_api_url: str, ui_url: str, version: str, in_cluster: bool = False)",
             url_info_init);
    info.def_property("upload_url", upload_url, "The upload task of the version.", "str");
    info.def_property("ping_url", ping_url, "The readiness task of the version.", "str");
    info.def_property("meta_url", meta_url, "The metadata task of the version.", "str");
    info.def_property("api_url", api_url, "The version's API as a browser reaches it through the region.", "str");
    info.finish();

    kvr::ClassBuilder c(m, "AppHostUrlResolver");
    c.doc("Builds the UI and API URLs of app versions.");
    c.attr("basescene", kvr::g("basescene_glbl"));
    c.def_static("resolve_ui_url",
                 "(original_host_url: str, prefix: str, app_name: str, "
                 "version_info: Optional['AppVersionInfo'] = None) -> str",
                 resolve_ui_url, "The UI URL of an app, or of one of its versions, on the caller's host.");
    c.def("resolve",
          "(self, original_host_url: str, prefix: str, app_name: str, version_info: 'AppVersionInfo', "
          "app_id: int) -> AppHostUrlInfo",
          resolve, "The URLs of an app version (its API in-cluster when this process runs in the region's cluster).");
    c.def("_get_base_url", "(self, original_host_url: str, version_info: 'AppVersionInfo', app_id: int) -> Tuple[str, bool]",
          base_url);
    c.finish();
}

}  // namespace stagecaller
