// WorkflowDeployMgrFactory: a deployment manager from a region URL and a
// refresh token, from a region, or from a console client. Nothing is sent to
// the console here.
#include "common.hpp"

namespace chainlauncher {

namespace {

nb::object manager_of(nb::handle client) { return kvr::g("WorkflowDeployMgr")(client); }

nb::object create(nb::handle host_url, nb::handle refresh_token) {
    nb::object conf = kvr::g("K8sConfig")(nb::arg("host_url") = host_url, nb::arg("email") = "",
                                          nb::arg("refresh_token") = refresh_token);
    return manager_of(kvr::g("Deckcaller")(kvr::g("K8sRegion")(conf)));
}

nb::object create_with_region(nb::handle region) { return manager_of(kvr::g("Deckcaller")(region)); }

nb::object create_with_console_client(nb::handle k8s_client) { return manager_of(k8s_client); }

}  // namespace

void add_factory(kvr::Module &m) {
    kvr::ClassBuilder c(m, "WorkflowDeployMgrFactory");
    c.doc("Builds WorkflowDeployMgr objects.");
    c.def_static("create", "(host_url: str, refresh_token: str) -> WorkflowDeployMgr", create,
                 "The manager of the region at `host_url`, its console reached with `refresh_token`.");
    c.def_static("create_with_region", "(region: K8sRegion) -> WorkflowDeployMgr", create_with_region,
                 "The manager of `region`, with a console client of its own.");
    c.def_static("create_with_console_client", "(k8s_client: Deckcaller) -> WorkflowDeployMgr",
                 create_with_console_client, "The manager that uses `k8s_client`.");
    c.finish();
}

}  // namespace chainlauncher
