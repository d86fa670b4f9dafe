// AppDeploymentHelper: deployment, removal, lists, app databases and the
// local test run of an app folder.
#include "stagekit.hpp"

namespace stagekit {
namespace {

nb::object not_yet(const kvr::Call &) {
    kvr::raise(PyExc_NotImplementedError, "App deployment is not available in this build.");
    return nb::none();
}

}  // namespace

void add_deployment_helper(kvr::Module &m) {
    kvr::ClassBuilder c(m, "AppDeploymentHelper");
    c.def_static("deploy",
                 "(deployment_setting_key: str, prefix: str, app_name: str, app_dir: str | None = None, "
                 "visible_name: str | None = None, description: str | None = None, "
                 "startup_script: str | None = None, env_variables: dict | None = None, "
                 "personal_secrets: list[str] | None = None, shared_secrets: list[str] | None = None, "
                 "icon: str | None = None, *args, **kwargs) -> tuple[str, str]",
                 not_yet);
    c.def_static("get_session_token",
                 "(api_url: str | None = None, app_id: int | None = None, for_upload: bool = False, "
                 "token: str | None = None, retry: int = 3, *args, **kwargs) -> str",
                 not_yet);
    c.def_static("_find_first_py", "(directory)", not_yet);
    c.def_static("test_app", "(app_dir: str | None = None, kill_existing_app: bool = True)", not_yet);
    c.def_static("delete", "(app_id: int | None = None, prefix: str | None = None, app_name: str | None = None)",
                 not_yet);
    c.def_static("delete_version",
                 "(version: int | str, app_id: int | None = None, prefix: str | None = None, "
                 "app_name: str | None = None)",
                 not_yet);
    c.def_static("get_list", "() -> KvrList[AppMeta]", not_yet);
    c.def_static("get_deployment_setting_list", "() -> KvrList[AppDeploymentSetting]", not_yet);
    c.def_static("get_prefix_list", "() -> KvrList[AppPrefix]", not_yet);
    c.def_static("prepare_db", "(prefix: str, app_name: str, deployment_setting_key: str) -> tuple[str, str]",
                 not_yet);
    c.def_static("remove_db", "(prefix: str, app_name: str, deployment_setting_key: str)", not_yet);
    c.finish();
}

}  // namespace stagekit
