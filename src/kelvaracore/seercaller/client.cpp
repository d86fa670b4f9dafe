// Seercaller: uploads a model version's files to the region's model host and
// reads a deployed model's identity headers and configuration.
//
// The bearer token goes only into the Authorization header of requests to
// the resolved URLs; it is never logged or put into a result. Proxies and
// certificate checks come from the user configuration, and every request has
// a time-out (60 s per upload attempt, 5 s for a metadata read). The pause
// after a 404 goes through the module's `_sleep`.
#include "common.hpp"

#include <kvr/host_requests.hpp>

#include <string>
#include <utility>
#include <vector>

namespace seercaller {

namespace {

// a < b with the interpreter's comparison; a failed comparison (a retry
// count that is not a number, say) raises its TypeError.
const kvr::UploadTexts UPLOAD_TEXTS{
    "Model upload attempt : ", "Error occurred while uploading model files.", "Status : ", " Response : ",
    "Model Upload status got status: ", ", details : "};

// The identity headers a model host puts on its answers: (header, field, is integer).
struct HeaderField {
    const char *header;
    const char *field;
    // True sends the header's text through Python's int(), so "7" is stored as the number 7; false
    // stores it as a string.
    bool integer;
};
// header_meta walks the rows in this order and stops at the first value it cannot convert, so a
// row's position decides which fields are still filled after a bad header.
const HeaderField HEADER_FIELDS[] = {
    {"x-kvr-model-id", "model_id", true},
    {"x-kvr-model-version", "model_version", false},
    {"x-kvr-deployment-key", "model_deployment_key", false},
    {"x-kvr-pod-name", "pod_name", false},
    {"x-kvr-model-prefix", "model_prefix", false},
    {"x-kvr-model-name", "model_name", false},
    {"x-kvr-model-weight", "traffic_weight", true},
    {"x-kvr-auth-detail", "auth_detail", false},
    {"x-kvr-extra-config", "extra_config", false},
};

// Resolves the URLs, collects the files, picks the headers and hands everything to the retrying
// upload. Errors raised on the way are not handled here; upload_model_files, which calls this,
// turns them into a result.
nb::object upload(nb::handle self, nb::handle host_url, nb::handle deployment_key, nb::handle token,
                  nb::handle prefix, nb::handle model_id, nb::handle model_name, nb::handle version,
                  nb::handle model_dir) {
    nb::object logger = logger_of(self);
    nb::object consts = kvr::g("Baseglyphs");
    // The parsed version serves only to resolve the URLs. The in-cluster header further down
    // carries the caller's `version` as it was given.
    nb::object version_info = kvr::g("ModelVersionInfo").attr("create_from_version")(version);
    nb::object urls = self.attr("model_host_url_resolver")
                          .attr("resolve")(nb::arg("original_host_url") = host_url,
                                           nb::arg("deployment_key") = deployment_key, nb::arg("prefix") = prefix,
                                           nb::arg("model_name") = model_name,
                                           nb::arg("version_info") = version_info);
    nb::object upload_url = urls.attr("upload_url");
    kvr::log(logger, "debug", fcat({nb::str("Uploading model files. URL: "), upload_url}));

    // The model files present in the folder, in the catalogue's order.
    nb::object os_path = kvr::os_path();
    std::vector<std::pair<nb::object, nb::object>> found;
    nb::object file_names = consts.attr("MODEL_FILES");
    for (nb::handle name : file_names) {
        nb::object path = os_path.attr("join")(model_dir, name);
        // A catalogue file missing from the folder is skipped without an error. The pair holds its
        // own reference to the name, since the loop's handle is only borrowed.
        if (truthy(os_path.attr("exists")(path))) found.emplace_back(nb::borrow(name), path);
    }
    nb::list parts;
    nb::list names;
    for (auto &[name, path] : found) {
        nb::object content = kvr::import_attr("pathlib", "Path")(path).attr("read_bytes")();
        // Each part is (field name, (file name, bytes)), with the catalogue name used for both.
        // The files are read whole, so the full size of the model is in memory until the upload
        // ends.
        parts.append(nb::make_tuple(name, nb::make_tuple(name, content)));
        names.append(name);
    }
    nb::object conf_json = consts.attr("MODEL_CONF_JSON_FILE_NAME");
    // The host gets a configuration part in every upload: the folder's own file if it was found,
    // otherwise an empty JSON object. For a folder with none of the catalogue's files, this is the
    // only part sent.
    if (!contains(names, conf_json)) parts.append(nb::make_tuple(conf_json, nb::make_tuple(conf_json, "{}")));
    if (contains(names, nb::str("model.ubj")) && !contains(names, nb::str("model.py")))
        // Only the warning: adding a further "{}" model.json part could
        // replace the folder's real model.json on the host.
        kvr::log(logger, "warning",
                 "You are uploading model.ubj without model.py, prediction might fail. Please consider building "
                 "model.py to control model loading and prediction.");

    // In-cluster requests also name the model in their headers; others carry the bearer headers
    // alone. Both builders are called through `self`, so a subclass can replace them.
    nb::object headers = truthy(urls.attr("in_cluster"))
                             ? self.attr("_get_in_cluster_header_dict")(token, model_id, prefix, version)
                             : self.attr("_get_header_dict")(token);
    auto [proxies, verify] = kvr::requests_proxy_settings();

    // Only files found in the folder are listed. With model.py and model.ubj found in that order,
    // the text ends in "model.py, model.ubj", even if a "{}" configuration part was added.
    nb::object completed = fcat({nb::str("Completed uploading model files: "), nb::str(", ").attr("join")(names)});
    // The retry count and the pause are handed over as setting names, not as numbers, so neither
    // value is read here.
    kvr::Upload plan{logger, upload_url, parts, headers, proxies, verify,
                     "MODEL_UPLOAD_RETRY_COUNT", "MODEL_UPLOAD_WAIT_BETWEEN_RETRIES_SEC", completed, nb::none()};
    kvr::UploadOutcome out = kvr::upload_with_retries(plan, UPLOAD_TEXTS);
    // The model URL is returned only when the upload is done; the result object comes back in both
    // cases, so callers can unpack the pair without a check.
    return nb::make_tuple(out.done ? urls.attr("model_url") : nb::none(), out.result);
}

// Copies the known headers into a fresh record and always returns that record. None for the
// headers gives it back untouched, and a header that is absent leaves its field as the record made
// it.
nb::object header_meta(nb::handle self, nb::handle response_headers) {
    nb::object meta = kvr::g("ModelAPIHeaderMeta")();
    if (response_headers.is_none()) return meta;
    kvr::try_except(
        [&]() {
            for (const HeaderField &h : HEADER_FIELDS) {
                nb::str key(h.header);
                // The lookup uses the lower-case names of the table. The headers of a requests
                // response ignore case, but a plain dict passed in must have exactly these keys.
                if (!contains(response_headers, key)) continue;
                nb::object raw = kvr::take(PyObject_GetItem(response_headers.ptr(), key.ptr()));
                nb::object value = h.integer ? nb::object(kvr::ClassBuilder::builtin("int")(raw))
                                             : nb::object(to_str(raw));
                meta.attr(h.field) = value;
            }
        },
        [&](nb::python_error &) { kvr::log(logger_of(self), "error", "Could not parse model api headers", true); });
    return meta;
}

// Returns (header meta, configuration or None, result). A failed status or an unusable body
// becomes an error result, but a failed check, URL resolution or request raises to the caller,
// unlike in upload_model_files.
nb::object model_config(nb::handle self, nb::handle host_url, nb::handle token, nb::handle model_api_url,
                        nb::handle prefix, nb::handle model_name, nb::handle version_info) {
    nb::object url = nb::borrow(model_api_url);
    // An empty string counts as no URL, just like None. The prefix and model name are needed only
    // on this path, so a caller with a ready URL may leave both out.
    if (!truthy(url)) {
        kvr::check(!prefix.is_none() && truthy(prefix), "no model prefix provided");
        kvr::check(!model_name.is_none() && truthy(model_name), "no model_name provided");
        url = self.attr("model_host_url_resolver")
                  .attr("resolve_model_url")(nb::arg("original_host_url") = host_url, nb::arg("prefix") = prefix,
                                             nb::arg("model_name") = model_name,
                                             nb::arg("version_info") = version_info, nb::arg("get_meta") = true);
    }
    nb::object headers = self.attr("_get_header_dict")(token);
    auto [proxies, verify] = kvr::requests_proxy_settings();
    nb::dict kwargs;
    kwargs["headers"] = headers;
    kwargs["proxies"] = proxies;
    kwargs["verify"] = verify;
    kwargs["timeout"] = kvr::HOST_META_TIMEOUT_SEC;
    nb::object response =
        kvr::bounded_request({"The model metadata call"}, kvr::g("requests"), "get", url, kwargs);
    nb::object response_headers = response.attr("headers");
    // The headers are read before the status is looked at, so that all three returns below can
    // carry them; a caller still learns which model or pod answered when the call failed.
    nb::object meta = self.attr("get_model_api_header_meta")(response_headers);
    nb::object status = response.attr("status_code");
    // 399 still counts as success and 400 is the first failure. A body that is not JSON, or does
    // not validate as a ModelConfig, ends in the handler with None for the configuration.
    if (kvr::rich_compare(status, nb::int_(400), Py_LT)) {
        return kvr::try_except(
            [&]() -> nb::object {
                nb::object parsed = response.attr("json")();
                nb::object conf = kvr::g("ModelConfig").attr("model_validate")(parsed);
                return nb::make_tuple(meta, conf, kvr::op_success());
            },
            [&](nb::python_error &) -> nb::object {
                return nb::make_tuple(meta, nb::none(),
                                      kvr::op_error_handled(nb::str("Couldn't convert model_conf data from json.")));
            });
    }
    nb::object msg = fcat({nb::str("Could not read model metadata for "), to_str(model_name)});
    if (!version_info.is_none()) {
        nb::object v = version_info.attr("version");
        // The version is added only if it is set and not empty: model "churn" with version "2.1"
        // gives "Could not read model metadata for churn v2.1".
        if (!v.is_none() && truthy(v)) msg = fcat({msg, nb::str(" v"), v});
    }
    nb::object err = self.attr("error_converter").attr("get_exception_op_result")(response, nb::arg("msg") = msg);
    return nb::make_tuple(meta, nb::none(), err);
}

// A subclass with its own __init__ must call this one or set both attributes: uploads and
// get_model_config without a URL need the resolver, and a failed metadata reply needs the
// converter.
void init(nb::handle self) {
    self.attr(KVR_S("model_host_url_resolver")) = kvr::g("ModelHostUrlResolver")();
    self.attr(KVR_S("error_converter")) = kvr::g("ApiErrorConverter")();
}

// Starts from the same bearer headers as other requests and adds three that name the model. None
// is refused for each argument, but an empty string passes.
nb::object in_cluster_header_dict(nb::handle token, nb::handle model_id, nb::handle prefix, nb::handle version) {
    kvr::check(!token.is_none());
    kvr::check(!model_id.is_none());
    kvr::check(!prefix.is_none());
    kvr::check(!version.is_none());
    nb::dict d = kvr::bearer_headers(token);
    // requests accepts only str or bytes as header values, so the integer id is converted, 42
    // becoming "42". Prefix and version are put in as they are and must already be strings.
    d["x-kvr-model-id"] = to_str(model_id);
    d["x-kvr-model-version"] = version;
    d["x-kvr-model-prefix"] = prefix;
    return d;
}

// Any error of the upload becomes an error result; an interruption (Ctrl-C,
// SystemExit) is not an error of the upload and passes.
nb::object upload_model_files(nb::handle self, nb::handle host_url, nb::handle deployment_key, nb::handle token,
                              nb::handle prefix, nb::handle model_id, nb::handle model_name, nb::handle version,
                              nb::handle model_dir) {
    return kvr::try_except(
        [&]() {
            return upload(self, host_url, deployment_key, token, prefix, model_id, model_name, version, model_dir);
        },
        [&](nb::python_error &) -> nb::object {
            nb::str msg("Error happened while trying to upload model files.");
            kvr::log(logger_of(self), "error", msg, true);
            nb::object err =
                kvr::op_error_handled(msg);
            // The same pair shape as a normal return, so callers look at the result and need no
            // try of their own for upload errors.
            return nb::make_tuple(nb::none(), err);
        });
}

}  // namespace

// upload and model_config reach the header builders and the header reader by the Python names
// registered here, so renaming one means changing those strings too.
void add_client(kvr::Module &m) {
    kvr::ClassBuilder c(m, "Seercaller");
    c.doc("HTTP client of a region's model host: model uploads and model metadata.");
    // Made once, when the class is built, and shared by its instances. get_logger and Log must be
    // bound by then, which is why module.cpp runs its imports before add_client.
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("CORE")));
    c.def("__init__", "(self)", init);
    c.def_static("_get_header_dict", "(token: str) -> dict[str, str]", kvr::bearer_headers);
    c.def_static("_get_in_cluster_header_dict",
                 "(token: str, model_id: int, prefix: str, version: str) -> dict[str, str]", in_cluster_header_dict);
    c.def("upload_model_files",
          "(self, host_url: str, deployment_key: str, token: str, prefix: str, model_id: int, model_name: str, "
          "version: str, model_dir: str) -> tuple[Optional[str], OPResult]",
          upload_model_files,
          "Upload the model files of `model_dir` as a new version: (model URL or None, OPResult).");
    c.def("get_model_api_header_meta",
          "(self, response_headers: Optional['CaseInsensitiveDict']) -> ModelAPIHeaderMeta", header_meta,
          "The model host's identity headers of an answer as a ModelAPIHeaderMeta.");
    c.def("get_model_config",
          "(self, host_url: str, token: str, model_api_url: Optional[str] = None, prefix: Optional[str] = None, "
          "model_name: Optional[str] = None, version_info: Optional['ModelVersionInfo'] = None) "
          "-> tuple[ModelAPIHeaderMeta, Optional[ModelConfig], OPResult]",
          model_config, "A deployed model's identity headers and configuration.");
    c.finish();
}

}  // namespace seercaller
