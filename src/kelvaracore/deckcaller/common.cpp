/*
 * Builds and sends the console's HTTP requests and turns their outcome into result objects,
 * looking Python names up in the module at each call. set_module fills the one shared reference
 * that g reads, so it has to run before a helper calls g. A call takes its address from api_url
 * and its limit from timeout_of, hands both to send, tests the response with ok, and ends in
 * success or failure. Failure results are built by the client's own response_converter.
 */
#include "common.hpp"

#include <kvr/lazy_names.hpp>

namespace deckcaller {

namespace {
kvr::ModuleRef g_module;
}

void set_module(nb::handle module) { g_module.set(module); }

nb::object g(const char *name) { return g_module(name); }

void add_lazy_names(kvr::Module &m) {
    // Each entry is the name in this module, the Python module to import and the attribute to take
    // from it; nullptr binds the imported module itself.
    std::vector<kvr::LazyName> names = {{"requests", "requests", nullptr},
                                        {"PreparedRequest", "requests", "PreparedRequest"},
                                        {"dateutil_parser", "dateutil.parser", nullptr},
                                        {"K8sConfig", "kelvaracore.api_k8s", "K8sConfig"},
                                        {"ConnConf", "kelvaracore.api_base", "ConnConf"},
                                        {"ConnConfClassFactory", "kelvaracore.api_base", "ConnConfClassFactory"}};
    for (const char *record : {"K8sClusterDefinition", "ModelPrefix", "AppPrefix", "ModelMeta", "AppMeta",
                               "ModelMetaVersion", "AppMetaVersion", "ModelDeployment", "AppDeploymentSetting",
                               "ExternalServiceType", "ExternalService", "WorkflowService", "ExperimentService",
                               "ObservabilityService", "SupersetService", "HarborService", "GiteaService"})
        names.push_back({record, "kelvaracore.api_k8s", record});
    kvr::lazy_names(m, names);
}

void log_exc(nb::handle logger, const char *level, nb::handle msg) {
    logger.attr(level)(msg, nb::arg("exc_info") = true);
}

nb::object path_segment(nb::handle value, const char *what) {
    nb::object t = to_str(value);
    // quote leaves dots unescaped, so "." and ".." would survive it and act as path steps, and an
    // empty value would leave no segment at all.
    if (t.equal(nb::str("")) || t.equal(nb::str(".")) || t.equal(nb::str("..")))
        kvr::raise_obj(PyExc_ValueError, fcat({nb::str(what), nb::str(" cannot be "), nb::repr(t)}));
    static kvr::Lazy quote("urllib.parse", "quote");
    // With safe empty even the slash is escaped: "a/b" becomes "a%2Fb" and stays one segment.
    return quote(t, nb::arg("safe") = "");
}

nb::object send(nb::handle client, const char *method, nb::handle url, nb::handle timeout, nb::dict kwargs,
                nb::dict extra_headers) {
    nb::object settings = g("basetuning_glbl").attr("get_requests_proxy_settings")();
    nb::object proxies = settings[0], verify = settings[1];
    nb::object headers = client.attr("_get_auth_header")();
    // Extra headers come after the bearer header, so one with the same key replaces it.
    for (auto [k, v] : extra_headers) headers[k] = v;
    // nb::dict refers to the caller's own dict, so these four entries are written into it and
    // replace entries of the same name.
    kwargs["headers"] = headers;
    kwargs["proxies"] = proxies;
    kwargs["verify"] = verify;
    kwargs["timeout"] = timeout;
    nb::object fn = g("requests").attr(method);
    return fn(url, **kwargs);
}

nb::object failure(nb::handle client, nb::handle response, nb::handle msg) {
    return client.attr("response_converter").attr("get_exception_op_result")(response, nb::arg("msg") = msg);
}

nb::object failure(nb::handle client, nb::handle response, const char *msg) {
    return failure(client, response, nb::str(msg));
}

nb::object api_url(nb::handle client, const char *path) { return client.attr("_get_console_api_url")(path); }
nb::object api_url(nb::handle client, nb::handle path) { return client.attr("_get_console_api_url")(path); }

nb::object timeout_of(nb::handle client, const char *constant) { return client.attr(constant); }

nb::object item(nb::handle obj, const char *key) {
    nb::str k(key);
    nb::object v = nb::steal(PyObject_GetItem(obj.ptr(), k.ptr()));
    // A null result means the interpreter has already set its error, which this exception carries
    // on to the caller.
    if (!v.is_valid()) throw nb::python_error();
    return v;
}

bool ok(nb::handle response) { return truthy(response.attr("ok")); }

nb::object success() { return g("OPResult")(nb::arg("success") = true); }

nb::object guarded_error(nb::handle msg) {
    return g("OPResult")(nb::arg("error") = true, nb::arg("msg") = msg, nb::arg("exc_info") = true,
                         nb::arg("exc_msg_in_details_only") = true);
}

// The text rule accepts True, "true" and "TRUE" alike, while 1 gives "1" and None gives "none",
// both false.
bool flag(nb::handle value) { return to_str(value).attr("lower")().equal(nb::str("true")); }

}  // namespace deckcaller
