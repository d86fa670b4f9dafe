// The `apps` facade: the toolkit operations users and pages call, each the
// very function of the class that defines it, read once when the facade is
// made.
#include "stagekit.hpp"

namespace stagekit {
namespace {

// Builds the `apps` class by copying attributes, so it holds no logic of its own. Each table row
// pairs a public name with the class that defines it, and add_facade reads that attribute from the
// owner and sets it under the same name. The owners are looked up in the module by name, so they
// have to be registered before add_facade runs, as the call order in module.cpp ensures.
struct Member { const char *name, *owner; };

// One name serves both for the lookup on the owner and for the facade, so renaming a method there
// means renaming it here. A new toolkit method is reachable through `apps` only once it has a row.
const Member MEMBERS[] = {
    {"api", "ApiModuleHelper"},
    {"deploy", "AppDeploymentHelper"},
    {"get_session_token", "AppDeploymentHelper"},
    {"test_app", "AppDeploymentHelper"},
    {"delete", "AppDeploymentHelper"},
    {"delete_version", "AppDeploymentHelper"},
    {"get_list", "AppDeploymentHelper"},
    {"get_prefix_list", "AppDeploymentHelper"},
    {"get_deployment_setting_list", "AppDeploymentHelper"},
    {"test_api", "ApiModuleHelper"},
    {"analyze", "ApiModuleHelper"},
    {"prepare_db", "AppDeploymentHelper"},
    {"remove_db", "AppDeploymentHelper"},
    {"secure_page", "StHelper"},
    {"get_user_id", "StHelper"},
    {"get_username", "StHelper"},
    {"get_user_email", "StHelper"},
    {"get_user_groups", "StHelper"},
    {"user_is_admin", "StHelper"},
    {"get_app_id", "StHelper"},
    {"get_app_prefix", "StHelper"},
    {"get_app_name", "StHelper"},
    {"get_app_version", "StHelper"},
    {"development_mode", "StHelper"},
    {"set_cookie", "StHelper"},
    {"get_cookie", "StHelper"},
    {"delete_cookie", "StHelper"},
};

const char *const APPS_DOC =
    "\n    The high-level interface for the life cycle of Kelvara AI Streamlit apps.\n\n"
    "    Deploy an app folder to the current region, obtain short-lived session tokens\n"
    "    for an app's APIs, try the app on a worker before deploying it, call its API\n"
    "    functions directly while debugging, and manage the versions of an app.\n\n"
    "    An app is identified by its prefix (a namespace set up by the region's\n"
    "    administrators, such as a team's) and its name; every deployment of the same\n"
    "    prefix and name adds a version, and versions are deleted one by one or\n"
    "    together with the app.\n\n"
    "    Example:\n"
    "        ui_url, api_url = kvr.apps.deploy(\"default\", \"sales\", \"forecast\", app_dir=\"./forecast\")\n"
    "        token = kvr.apps.get_session_token(api_url=api_url)\n"
    "        kvr.apps.test_app(\"./forecast\")   # on a worker, until interrupted\n"
    "        kvr.apps.delete_version(1, prefix=\"sales\", app_name=\"forecast\")\n    ";

}  // namespace

// The row get_cookie, StHelper makes apps.get_cookie the object that StHelper.get_cookie was at
// this moment. Replacing the attribute on StHelper later leaves the facade's entry unchanged.
void add_facade(kvr::Module &m) {
    kvr::ClassBuilder c(m, "apps");
    c.doc(APPS_DOC);
    for (const Member &member : MEMBERS) c.attr(member.name, kvr::g(member.owner).attr(member.name));
    kvr::refuse_construction(c).finish();
}

}  // namespace stagekit
