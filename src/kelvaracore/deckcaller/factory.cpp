// DeckcallerFactory: builds a console client from a login, a region or the
// run-time context of the container the code runs in.
#include "common.hpp"

namespace deckcaller {

void add_hidden_input_parser(kvr::Module &m);

namespace {

// Builds the client in three steps: the login values go into a config, the config into a region,
// and the region into the client. No step is tested here, so an error from a constructor reaches
// the caller.
nb::object create(nb::handle host_url, nb::handle refresh_token, nb::handle email, nb::handle access_token) {
    nb::object conf = kvr::g(KVR_S("K8sConfig"))(nb::arg("host_url") = host_url,
                                                 nb::arg("refresh_token") = refresh_token, nb::arg("email") = email,
                                                 nb::arg("access_token") = access_token);
    nb::object region = kvr::g(KVR_S("K8sRegion"))(nb::arg("k8s_config") = conf);
    return kvr::g(KVR_S("Deckcaller"))(nb::arg("region") = region);
}

nb::object create_with_region(nb::handle region) { return kvr::g(KVR_S("Deckcaller"))(nb::arg("region") = region); }

nb::object create_default() {
    nb::object scene = kvr::g(KVR_S("basescene_glbl"));
    // A true is_local_k8s selects internal_k8s_url; otherwise default_k8s_host_url is used.
    nb::object url = truthy(scene.attr("is_local_k8s")) ? nb::object(scene.attr("internal_k8s_url"))
                                                         : nb::object(scene.attr("default_k8s_host_url"));
    // Only None is rejected at this point; an empty string would pass on to create.
    kvr::check(!url.is_none());
    // A missing token stops the call before any object is built. The email has no such test and
    // may be passed on as None.
    if (scene.attr("refresh_token").is_none()) kvr::raise(PyExc_SystemError, "Couldn't get refresh_token.");
    nb::object email = scene.attr("user_email");
    nb::object refresh = scene.attr("refresh_token");
    // Goes through the class attribute rather than the C++ function above, so a replacement set on
    // the Python class takes effect here too. access_token is left out and falls to its default of
    // None.
    return kvr::g(KVR_S("DeckcallerFactory"))
        .attr("create")(nb::arg("host_url") = url, nb::arg("email") = email, nb::arg("refresh_token") = refresh);
}

}  // namespace

void add_factory(kvr::Module &m) {
    add_hidden_input_parser(m);
    kvr::ClassBuilder c(m, "DeckcallerFactory");
    c.doc("Makes console clients.");
    c.def_static("create",
                 "(host_url: str, refresh_token: Optional[str] = None, email: Optional[str] = None, "
                 "access_token: Optional[str] = None) -> Deckcaller",
                 create, "A client for a console host URL and the login's tokens.");
    c.def_static("create_with_region", "(region: K8sRegion) -> Deckcaller", create_with_region,
                 "A client for a region.");
    c.def_static("create_default", "() -> Deckcaller", create_default,
                 "A client for the region of the container this code runs in.");
    c.finish();
}

}  // namespace deckcaller
