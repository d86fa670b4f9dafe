// AppDeploymentHelper: deployment, session tokens, removal, lists and app
// databases, each handed to the current region; and the binding of the
// helper's members.
#include "deploy.hpp"

namespace stagekit {
namespace {

// The indexes of `c` are positions in the signature bound in add_deployment_helper: c[0] is
// deployment_setting_key, c[3] app_dir, c[10] icon. Changing the order there without changing it
// here would send values to the wrong argument. Extra *args and **kwargs are accepted but not
// passed on.
nb::object deploy(const kvr::Call &c) {
    nb::object region = kvr::connected_region();
    // Only None selects the working directory; an empty string is handed on as it is. The
    // directory is read at the time of the call.
    nb::object app_dir = c[3].is_none() ? kvr::g("os").attr("getcwd")() : nb::borrow(c[3]);
    // Passed by keyword, so the region's method may order its parameters differently, but it must
    // keep these names. Its result goes back to the caller unchanged.
    return region.attr("deploy_app")(
        nb::arg("deployment_setting_key") = c[0], nb::arg("prefix") = c[1], nb::arg("app_name") = c[2],
        nb::arg("app_dir") = app_dir, nb::arg("visible_name") = c[4], nb::arg("description") = c[5],
        nb::arg("startup_script") = c[6], nb::arg("env_variables") = c[7], nb::arg("personal_secrets") = c[8],
        nb::arg("shared_secrets") = c[9], nb::arg("icon") = c[10]);
}

// The region's method does the request, the retries and the reuse of a token already held. This
// function maps the five positions of its signature to keywords and insists on a result.
nb::object get_session_token(const kvr::Call &c) {
    nb::object token = kvr::connected_region().attr("get_app_api_session_token")(
        nb::arg("api_url") = c[0], nb::arg("app_id") = c[1], nb::arg("for_upload") = c[2], nb::arg("token") = c[3],
        nb::arg("retry") = c[4]);
    // Turns an empty or None result into an error, so a caller that gets a return value has a
    // non-empty token.
    kvr::check(truthy(token), "Could not get token");
    return token;
}

// The app is named by app_id or by prefix and app_name. Arguments left out go on as None, and the
// choice between the two forms is made by the region's method.
nb::object delete_app(nb::handle app_id, nb::handle prefix, nb::handle app_name) {
    return kvr::connected_region().attr("delete_app")(nb::arg("app_id") = app_id, nb::arg("prefix") = prefix,
                                               nb::arg("app_name") = app_name);
}

// Follows the same naming rule as delete_app, but drops the region's result, so Python callers get
// None. The version is passed on as given, int or str.
void delete_version(nb::handle version, nb::handle app_id, nb::handle prefix, nb::handle app_name) {
    kvr::connected_region().attr("delete_app_version")(nb::arg("version") = version, nb::arg("app_id") = app_id,
                                                nb::arg("prefix") = prefix, nb::arg("app_name") = app_name);
}

// This and the two functions below read an attribute of the region that is current at the time of
// the call. Nothing is cached here, so a later call can answer for another region.
nb::object get_list() { return kvr::connected_region().attr("app_list"); }
nb::object get_deployment_setting_list() { return kvr::connected_region().attr("app_deployment_setting_list"); }
nb::object get_prefix_list() { return kvr::connected_region().attr("app_prefix_list"); }

// `key` is the deployment setting's key, which selects the database. The region's result goes
// straight back to the caller.
nb::object prepare_db(nb::handle prefix, nb::handle app_name, nb::handle key) {
    return kvr::connected_region().attr("prepare_app_db")(nb::arg("prefix") = prefix, nb::arg("app_name") = app_name,
                                                   nb::arg("deployment_setting_key") = key);
}

// Both the schema and the local migration files named in the help text are left to the region's
// method; no file is touched here. Nothing is returned.
void remove_db(nb::handle prefix, nb::handle app_name, nb::handle key) {
    kvr::connected_region().attr("remove_app_db")(nb::arg("prefix") = prefix, nb::arg("app_name") = app_name,
                                           nb::arg("deployment_setting_key") = key);
}

// The help texts from here on are bound to the methods in add_deployment_helper. They repeat
// parameter names and the meaning of defaults, so a changed signature needs its text changed too.
const char *const DEPLOY_DOC =
    "Deploys the files of an app folder as a new version of an app on the current region.\n\n"
    "Parameters:\n"
    "    deployment_setting_key: key of an app deployment setting of the region (where the app runs).\n"
    "    prefix: the app prefix, an existing group of apps; part of the app's address.\n"
    "    app_name: the app's name within the prefix.\n"
    "    app_dir: the folder to deploy; None means the current working directory.\n"
    "    visible_name, description: what users see in the platform's interface.\n"
    "    startup_script: script run each time the app's container starts.\n"
    "    env_variables: environment variables of the app, shared by all its versions.\n"
    "    personal_secrets, shared_secrets: names of vault secrets given to the app as environment variables;\n"
    "        'secret:VARIABLE' gives a secret under another variable name.\n"
    "    icon: a free Font Awesome 5 icon name, e.g. 'fa:rocket'.\n\n"
    "Returns: (UI address, API address) of the new version.\n\n"
    "Example:\n"
    "    ui_url, api_url = kvr.apps.deploy(\"default\", \"sales\", \"forecast\", app_dir=\"./forecast\")";
// The one-second pause and the validity test of a held token describe what the region's method
// does; get_session_token has no loop or token check of its own beyond refusing an empty result.
const char *const TOKEN_DOC =
    "A short-lived session token for calling an app's API (or, with for_upload, uploading versions).\n\n"
    "Parameters:\n"
    "    api_url: the app's API address (it contains '/api/'), e.g. the second value deploy returns.\n"
    "    app_id: the app's identifier; api_url is then not needed.\n"
    "    for_upload: ask for upload rights (may need administrator rights).\n"
    "    token: a token held already; returned unchanged while it is still valid.\n"
    "    retry: how many times a failed request is tried again, one second apart.\n\n"
    "Returns: the token (a signed JWT).\n\n"
    "Example:\n"
    "    token = kvr.apps.get_session_token(api_url=api_url)";
const char *const FIND_DOC =
    "Internal, used by test_app: the entry page of an app folder: Home.py, or its only .py file.";
const char *const TEST_APP_DOC =
    "Runs an app folder's entry page (Home.py, or its only .py file) as a local page server on port 8501 of\n"
    "this worker until it is interrupted (Ctrl+C, or the notebook's interrupt).\n\n"
    "Parameters:\n"
    "    app_dir: the app folder; empty means the current working directory.\n"
    "    kill_existing_app: end a test app that already serves on the port first (else RuntimeError).\n\n"
    "Only on a Kelvara AI worker with the Museforge environment. Open the app through the worker's\n"
    "service proxy (the worker's menu in the desktop application, or an editor's port forwarding).\n\n"
    "Example:\n"
    "    kvr.apps.test_app(\"./forecast\")";
// The rule "app_id, or both prefix and app_name" is not checked in delete_app, where all three
// parameters may be None.
const char *const DELETE_DOC =
    "Deletes an app with all its versions from the current region.\n\n"
    "Give app_id, or both prefix and app_name.\n\n"
    "Example:\n"
    "    kvr.apps.delete(prefix=\"sales\", app_name=\"forecast\")";
const char *const DELETE_VERSION_DOC =
    "Deletes one version of an app from the current region.\n\n"
    "Give the version, and app_id or both prefix and app_name.\n\n"
    "Example:\n"
    "    kvr.apps.delete_version(2, prefix=\"sales\", app_name=\"forecast\")";
const char *const LIST_DOC =
    "The apps of the current region (a read-only list of AppMeta, refreshed every 15 seconds at most).\n\n"
    "Example:\n"
    "    for app in kvr.apps.get_list():\n"
    "        print(app.prefix, app.name)";
const char *const SETTINGS_DOC =
    "The app deployment settings of the current region (a read-only list of AppDeploymentSetting).\n\n"
    "Example:\n"
    "    keys = [s.key for s in kvr.apps.get_deployment_setting_list()]";
const char *const PREFIXES_DOC =
    "The app prefixes of the current region (a read-only list of AppPrefix).\n\n"
    "Example:\n"
    "    prefixes = [p.prefix for p in kvr.apps.get_prefix_list()]";
const char *const PREPARE_DB_DOC =
    "Creates the database schema of an app (creating the app if needed) with a deployment setting's database.\n\n"
    "Returns: (schema name, connection string).\n\n"
    "Example:\n"
    "    schema, conn_str = kvr.apps.prepare_db(\"sales\", \"forecast\", \"default\")";
const char *const REMOVE_DB_DOC =
    "Removes the database schema of an app, and the local migration versions under\n"
    "db/migrations/versions of the current working directory.\n\n"
    "Example:\n"
    "    kvr.apps.remove_db(\"sales\", \"forecast\", \"default\")";

}  // namespace

// Binds the helper's members as static methods, so they are called on the class without an
// instance. For functions that take a kvr::Call, the signature text also fixes the argument
// indexes; the others receive their parameters by position in the same order.
void add_deployment_helper(kvr::Module &m) {
    kvr::ClassBuilder c(m, "AppDeploymentHelper");
    c.def_static("deploy",
                 "(deployment_setting_key: str, prefix: str, app_name: str, app_dir: str | None = None, "
                 "visible_name: str | None = None, description: str | None = None, "
                 "startup_script: str | None = None, env_variables: dict | None = None, "
                 "personal_secrets: list[str] | None = None, shared_secrets: list[str] | None = None, "
                 "icon: str | None = None, *args, **kwargs) -> tuple[str, str]",
                 deploy, DEPLOY_DOC);
    // The default of 3 for retry lives only in this signature and reaches the region as c[4]. With
    // neither api_url nor app_id given, both are passed on as None.
    c.def_static("get_session_token",
                 "(api_url: str | None = None, app_id: int | None = None, for_upload: bool = False, "
                 "token: str | None = None, retry: int = 3, *args, **kwargs) -> str",
                 get_session_token, TOKEN_DOC);
    // Bound without type annotations and with a leading underscore, as a helper of test_app rather
    // than a call for users.
    c.def_static("_find_first_py", "(directory)", find_first_py, FIND_DOC);
    c.def_static("test_app", "(app_dir: str | None = None, kill_existing_app: bool = True)", test_app, TEST_APP_DOC);
    // `delete` is a reserved word in C++, so the function is called delete_app there and gets its
    // Python name only here.
    c.def_static("delete", "(app_id: int | None = None, prefix: str | None = None, app_name: str | None = None)",
                 delete_app, DELETE_DOC);
    // Only the version is required; the parameters that name the app are optional, as in delete.
    c.def_static("delete_version",
                 "(version: int | str, app_id: int | None = None, prefix: str | None = None, "
                 "app_name: str | None = None)",
                 delete_version, DELETE_VERSION_DOC);
    // The three list methods take no arguments, because the region is looked up inside them.
    c.def_static("get_list", "() -> KvrList[AppMeta]", get_list, LIST_DOC);
    c.def_static("get_deployment_setting_list", "() -> KvrList[AppDeploymentSetting]", get_deployment_setting_list,
                 SETTINGS_DOC);
    c.def_static("get_prefix_list", "() -> KvrList[AppPrefix]", get_prefix_list, PREFIXES_DOC);
    // The setting's key comes last here but first in deploy: deploy("default", "sales",
    // "forecast") matches prepare_db("sales", "forecast", "default"). All three are strings, so a
    // mix-up is not caught by type.
    c.def_static("prepare_db", "(prefix: str, app_name: str, deployment_setting_key: str) -> tuple[str, str]",
                 prepare_db, PREPARE_DB_DOC);
    // Takes the same order as prepare_db, so the arguments that created a schema also remove it.
    c.def_static("remove_db", "(prefix: str, app_name: str, deployment_setting_key: str)", remove_db,
                 REMOVE_DB_DOC);
    c.finish();
}

}  // namespace stagekit
