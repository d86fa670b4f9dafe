// ModelHostUrlInfo and ModelHostUrlResolver: where a model version's files
// are posted and where its metadata is read.
//
// Prefix, model name and version tag each become exactly one path segment:
// they are percent-quoted (letters, digits and "-_.~" stay as they are), so a
// "/", "?" or "#" in a name can neither cut the query off nor send the upload,
// with its bearer token, to another path. A segment of "." or ".." would be
// folded away by the HTTP client the same way and is refused. The host URL
// is used exactly as given; the deployment key is quoted the same way in the
// in-cluster service name, so that it cannot name a host outside the cluster.
#include "common.hpp"

#include <kvr/addresses.hpp>

namespace seercaller {

namespace {

// The service of a deployment's model host: this prefix, then the deployment key.
const char *const MODEL_SVC_PREFIX = "kvr-svc-model-";

const kvr::HostPath MODEL_PATH{"The model prefix", "The model name", " in a model URL"};

void url_info_init(nb::handle self, nb::handle upload_url, nb::handle model_url, nb::handle in_cluster) {
    self.attr(KVR_S("upload_url")) = upload_url;
    self.attr(KVR_S("model_url")) = model_url;
    self.attr(KVR_S("in_cluster")) = in_cluster;
}

nb::object resolve_model_url(nb::handle host, nb::handle prefix, nb::handle name, nb::handle version_info,
                             nb::handle get_meta) {
    nb::object url = MODEL_PATH.named(to_str(host), prefix, name);
    if (!version_info.is_none()) url = fcat({url, MODEL_PATH.version_tag(version_info), nb::str("/")});
    if (truthy(get_meta)) {
        nb::object q = kvr::g("Baseglyphs").attr("MODEL_GET_META_QUERY_STRING");
        url = fcat({url, q});
    }
    return url;
}

nb::object resolve(nb::handle self, nb::handle host, nb::handle key, nb::handle prefix, nb::handle name,
                   nb::handle version_info) {
    nb::object base = self.attr("_get_base_url")(host, key);
    nb::object base_url = base[0], in_cluster = base[1];
    nb::object upload = fcat({MODEL_PATH.named(base_url, prefix, name), MODEL_PATH.version_tag(version_info),
                              nb::str("/?upload_model=true")});
    nb::object model_url = self.attr("resolve_model_url")(
        nb::arg("original_host_url") = host, nb::arg("prefix") = prefix, nb::arg("model_name") = name,
        nb::arg("version_info") = version_info, nb::arg("get_meta") = true);
    return kvr::g("ModelHostUrlInfo")(upload, model_url, in_cluster);
}

// (base URL to upload to, whether it is the in-cluster service).
nb::object base_url(nb::handle self, nb::handle host, nb::handle key) {
    nb::object scene = self.attr("basescene");
    if (!kvr::in_cluster_host(scene, host)) return nb::make_tuple(host, false);
    nb::object service = fcat({nb::str(MODEL_SVC_PREFIX), kvr::url_quote(key)});
    return nb::make_tuple(kvr::cluster_service_url(service, scene.attr("k8s_namespace")), true);
}

}  // namespace

void add_urls(kvr::Module &m) {
    kvr::ClassBuilder info(m, "ModelHostUrlInfo");
    info.doc("The resolved URLs of one model version.");
    info.def("__init__", "(self, upload_url: str, model_url: str, in_cluster: bool = False)", url_info_init);
    info.finish();

    kvr::ClassBuilder c(m, "ModelHostUrlResolver");
    c.doc("Builds the model and upload URLs of model versions.");
    c.attr("basescene", kvr::g("basescene_glbl"));
    c.def_static("resolve_model_url",
                 "(original_host_url: str, prefix: str, model_name: str, "
                 "version_info: Optional['ModelVersionInfo'] = None, get_meta: bool = False) -> str",
                 resolve_model_url,
                 "The model URL of a version on the caller's host, optionally with the metadata query.");
    c.def("resolve",
          "(self, original_host_url: str, deployment_key: str, prefix: str, model_name: str, "
          "version_info: 'ModelVersionInfo') -> ModelHostUrlInfo",
          resolve, "The upload URL (in-cluster when this process runs in the region's cluster) and the model URL.");
    c.def("_get_base_url", "(self, original_host_url: str, deployment_key: str) -> tuple[str, bool]", base_url);
    c.finish();
}

}  // namespace seercaller
