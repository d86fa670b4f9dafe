// Region's deployment members: a model or app folder deployed as a new
// published version (record found or created, version created, upload token,
// upload to the host, publish, the cached list reloaded), app and app version
// deletion, an app's database schema prepared and removed, and a workflow
// folder pushed into a workflow service's repository.
//
// Console calls go through the region's console client (bounded by its own
// time-outs); uploads through a model or app host client made for the call.
// A failed step raises SystemError naming it; nothing done before is undone.
#include "common.hpp"

#include <kvr/addresses.hpp>
#include <kvr/local_files.hpp>

namespace zonewarden {

namespace {

// The region's base URL as the console client's saved login holds it.
nb::object login_host_url(nb::handle self) {
    return client(self).attr("region").attr("k8s_config").attr("host_url");
}

// "<head>" + msg + " " + details of a failed result, raised as SystemError.
[[noreturn]] void raise_step(nb::handle head, nb::handle result) {
    // Nothing is put between head and msg, so the head brings its own space or line feed: with msg
    // "Denied" and details "quota", the text after the head reads "Denied quota". The result must
    // have msg and details; the workflow manager's result has msgs instead, so deploy_workflow
    // builds its error itself.
    kvr::raise_obj(PyExc_SystemError, fcat({head, to_str(result.attr("msg")), S(" "), to_str(result.attr("details"))}));
}

nb::object cwd() { return kvr::g("os").attr("getcwd")(); }

// The model id of the model of that prefix and name, the record created when
// the lookup fails or finds nothing.
nb::object find_or_create_model(nb::handle self, nb::handle prefix, nb::handle model_name) {
    // The call answers with a pair, the value and a result object. A failed lookup does not raise
    // here: it is treated like a missing model and leads on to the creation below, whose own
    // failure is then the one reported.
    auto [model, found] = kvr::unpack<2>(
        client(self).attr("get_model_by_prefix_and_name")(nb::arg("prefix") = prefix,
                                                           nb::arg("model_name") = model_name));
    if (succeeded(found) && truthy(model)) return model.attr("model_id");
    // Creating a model needs the key of the prefix record, not its text. The prefix itself is
    // never created here, so an unknown one ends the deployment before a record is written.
    nb::object prefix_item = client(self).attr("get_model_prefix")(nb::arg("prefix") = prefix);
    if (!truthy(prefix_item))
        kvr::raise_obj(PyExc_SystemError,
                       fcat({S("Could not upload model files: \nModelPrefix not found with prefix: "), prefix}));
    nb::object key = prefix_item.attr("key");
    auto [created, result] =
        kvr::unpack<2>(client(self).attr("create_model")(nb::arg("name") = model_name, nb::arg("prefix_key") = key));
    if (!succeeded(result) || created.is_none())
        raise_step(fcat({S("Could not upload model files: \nCouldn't create model with prefix_key: "), key, S(" \n")}),
                   result);
    // create_model hands back the id itself, whereas the lookup above hands back a record whose
    // model_id is read; both paths return the same kind of value.
    return created;
}

// Each step feeds the next: the model id gives a version and an upload token, these let the files
// be uploaded, and the version is published only once the upload has succeeded. A failed upload
// thus leaves an unpublished version behind, and a second run asks for a further one. The cached
// model list is reloaded only after publishing, so a failure before that leaves it as it was.
nb::object deploy_model(nb::handle self, nb::handle deployment_key, nb::handle prefix, nb::handle model_name,
                        nb::handle model_dir_arg) {
    // Only None stands for the working folder; an empty string is passed on to the upload as
    // given, whereas deploy_workflow treats both alike.
    nb::object model_dir = model_dir_arg.is_none() ? cwd() : nb::borrow(model_dir_arg);
    nb::object model_id = find_or_create_model(self, prefix, model_name);
    auto [version, created] = kvr::unpack<2>(client(self).attr("create_model_meta_version")(
        nb::arg("model_id") = model_id, nb::arg("deployment_key") = deployment_key));
    if (version.is_none() || !succeeded(created))
        raise_step(S("Could not create model version for model upload. \n"), created);
    auto [token, issued] = kvr::unpack<2>(client(self).attr("get_model_token")(model_id, nb::arg("upload") = true));
    if (token.is_none() || !succeeded(issued)) raise_step(S("Could not get token for model upload. \n"), issued);
    nb::object seercaller = kvr::g("Seercaller")();
    // The upload names the version by its number, version.version, while publishing below takes
    // the record's version_id; the two are not interchangeable.
    auto [metadata_url, uploaded] = kvr::unpack<2>(seercaller.attr("upload_model_files")(
        nb::arg("host_url") = login_host_url(self), nb::arg("deployment_key") = deployment_key,
        nb::arg("token") = token, nb::arg("prefix") = prefix, nb::arg("model_id") = model_id,
        nb::arg("model_name") = model_name, nb::arg("version") = version.attr("version"),
        nb::arg("model_dir") = model_dir));
    if (!succeeded(uploaded)) raise_step(S("Could not upload model files. \n"), uploaded);
    nb::object published = client(self).attr("publish_model_meta_version")(version.attr("version_id"));
    if (!succeeded(published)) raise_step(S("Could not publish model as new version. \n"), published);
    self.attr("reload_model_list")();

    // With prefix demo and model churn this is the region's URL followed by /demo/churn/. It names
    // no version, unlike the two URLs below, which derive from the address the upload returned.
    nb::object dynamic_url = fcat({to_str(self.attr("url")), S("/"), kvr::path_segment(prefix, "A model prefix"),
                                   S("/"), kvr::path_segment(model_name, "A model name"), S("/")});
    nb::object meta_url = to_str(metadata_url);
    // The version's address is the metadata address with the query text from Baseglyphs cut out.
    // When that text does not occur, replace changes nothing and both URLs are the same.
    nb::object version_url =
        meta_url.attr("replace")(to_str(kvr::g("Baseglyphs").attr("MODEL_GET_META_QUERY_STRING")), "");
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info",
             fcat({S("Model deployment completed. Model URLs are: \nDynamic version routing: "), dynamic_url,
                   S(" \nThis version           : "), version_url, S(" \nMetadata               : "), meta_url,
                   S(" \n")}));
    return nb::make_tuple(dynamic_url, version_url, meta_url);
}

// Follows the path of deploy_model with three differences: the folder has no fallback, one console
// call finds or creates the app and also receives its settings, and both returned URLs come from
// the upload's answer. Publishing again waits for a successful upload.
nb::object deploy_app(nb::handle self, nb::handle deployment_setting_key, nb::handle prefix, nb::handle app_name,
                      nb::handle app_dir, nb::handle visible_name, nb::handle description, nb::handle startup_script,
                      nb::handle env_variables, nb::handle personal_secrets, nb::handle shared_secrets,
                      nb::handle icon) {
    // Both checks come before the first console call, so a missing argument leaves no app record
    // behind. The signature lets app_dir be left out, but None or an empty string ends here.
    kvr::check(truthy(app_dir), "No app_dir provided");
    kvr::check(truthy(deployment_setting_key), "deployment_setting_key not provided");
    nb::object prefix_item = client(self).attr("get_app_prefix")(nb::arg("prefix") = prefix);
    if (!truthy(prefix_item))
        kvr::raise_obj(PyExc_SystemError,
                       fcat({S("Could not upload app files: \nAppPrefix not found with prefix: "), prefix}));
    nb::object key = prefix_item.attr("key");
    auto [app_id, found] = kvr::unpack<2>(client(self).attr("get_or_create_app")(
        nb::arg("name") = app_name, nb::arg("prefix_key") = key,
        nb::arg("deployment_setting_key") = deployment_setting_key, nb::arg("visible_name") = visible_name,
        nb::arg("description") = description, nb::arg("startup_script") = startup_script,
        nb::arg("env_variables") = env_variables, nb::arg("personal_secrets") = personal_secrets,
        nb::arg("shared_secrets") = shared_secrets, nb::arg("icon") = icon));
    if (!succeeded(found) || app_id.is_none())
        raise_step(fcat({S("Could not upload app files: \nCould not create app with prefix key: "), key, S(" \n")}),
                   found);
    auto [version, created] = kvr::unpack<2>(client(self).attr("create_app_meta_version")(
        nb::arg("app_id") = app_id, nb::arg("deployment_setting_key") = deployment_setting_key));
    // Logged before the result is checked, so a version that comes back with a failed result still
    // leaves its number in the log ahead of the error. Version 3 of demo/sales with app id 12
    // gives: Creating demo/sales/v3/ (app id: 12).
    if (!version.is_none())
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info",
                 fcat({S("Creating "), prefix, S("/"), app_name, S("/v"), version.attr("version"), S("/ (app id: "),
                       app_id, S(")")}));
    if (version.is_none() || !succeeded(created)) raise_step(S("Could not create app version. \n"), created);
    auto [token, issued] = kvr::unpack<2>(client(self).attr("get_app_token")(app_id, nb::arg("upload") = true));
    if (token.is_none() || !succeeded(issued)) raise_step(S("Could not get token to deploy app. \n"), issued);
    nb::object stagecaller = kvr::g("Stagecaller")();
    auto [urls, uploaded] = kvr::unpack<2>(stagecaller.attr("upload_app_files")(
        nb::arg("host_url") = login_host_url(self), nb::arg("token") = token, nb::arg("prefix") = prefix,
        nb::arg("app_id") = app_id, nb::arg("app_name") = app_name, nb::arg("version") = version.attr("version"),
        nb::arg("app_dir") = app_dir));
    if (!succeeded(uploaded)) raise_step(S("Could not upload app files. \n"), uploaded);
    nb::object published = client(self).attr("publish_app_meta_version")(version.attr("version_id"));
    if (!succeeded(published)) raise_step(S("Could not publish app as new version. \n"), published);
    self.attr("reload_app_list")();
    // The version is already published and the list reloaded at this point. A failure here means
    // that the upload gave no addresses to return, not that the deployment was undone, and a retry
    // would ask for another version.
    kvr::check(!urls.is_none(), "Could not locate newly deployed APP URL");
    nb::object ui_url = urls.attr("ui_url"), api_url = urls.attr("api_url");
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info",
             fcat({S("App version deployment is completed. \nBooting endpoints: \n  UI: "), ui_url, S(" \n API: "),
                   api_url, S(" \n")}));
    return nb::make_tuple(ui_url, api_url);
}

// The app id given, else that of the app of the prefix and name.
nb::object app_id_of(nb::handle self, nb::handle app_id, nb::handle prefix, nb::handle app_name) {
    // An id that is given wins, and prefix and name are then ignored without being compared with
    // it. The test is for truth, so 0 counts as no id, just like None.
    if (truthy(app_id)) return nb::borrow(app_id);
    kvr::check(truthy(prefix) && truthy(app_name), "If app id is not provided, prefix and app name must be provided");
    auto [app, found] = kvr::unpack<2>(
        client(self).attr("get_app_by_prefix_and_name")(nb::arg("prefix") = prefix, nb::arg("app_name") = app_name));
    if (!succeeded(found) || app.is_none())
        raise_step(fcat({S("Could not delete app: \nCould not find app with prefix: "), prefix, S(" and name: "),
                         app_name, S(" \n")}),
                   found);
    nb::object located = app.attr("app_id");
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info",
             fcat({S("Located app_id: "), located, S(" using prefix: "), prefix, S(" and name: "), app_name}));
    return located;
}

// The id is settled first, so an app that cannot be found by prefix and name raises before a
// delete request is sent. What the console client returns is written to the log and not handed to
// the caller.
void delete_app(nb::handle self, nb::handle app_id_arg, nb::handle prefix, nb::handle app_name) {
    nb::object app_id = app_id_of(self, app_id_arg, prefix, app_name);
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "debug", fcat({S("Deleting app_id: "), app_id}));
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", client(self).attr("delete_app")(app_id));
}

// The version comes first here, while the first argument of delete_app is the app id, so
// positional calls to the two differ. The version may be a number or text and is passed on
// unconverted.
void delete_app_version(nb::handle self, nb::handle version, nb::handle app_id_arg, nb::handle prefix,
                        nb::handle app_name) {
    nb::object app_id = app_id_of(self, app_id_arg, prefix, app_name);
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "debug",
             fcat({S("Deleting App version: app_id: "), app_id, S(" version: "), version}));
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info",
             client(self).attr("delete_app_version")(nb::arg("app_id") = app_id, nb::arg("version") = version));
}

// "prefix: '<p>' app_name: '<a>' deployment_setting_key: '<k>'"
nb::object db_subject(nb::handle prefix, nb::handle app_name, nb::handle key) {
    return fcat({S("prefix: '"), prefix, S("' app_name: '"), app_name, S("' deployment_setting_key: '"), key, S("'")});
}

// The database call takes an app id, so the app record has to exist first; it is found or created
// here without a version. The database can therefore be prepared before the first deploy_app,
// which asks for the app by the same name and prefix key.
nb::object prepare_app_db(nb::handle self, nb::handle prefix, nb::handle app_name, nb::handle key) {
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "debug",
             fcat({S("Preparing application database schema for "), db_subject(prefix, app_name, key)}));
    nb::object prefix_item = client(self).attr("get_app_prefix")(nb::arg("prefix") = prefix);
    if (!truthy(prefix_item))
        kvr::raise_obj(PyExc_SystemError,
                       fcat({S("Could not create app db schema: \nAppPrefix not found with prefix: "), prefix}));
    // Only the find-or-create step is wrapped: a Python error inside it is replaced by a
    // SystemError with one general message, raised from the first error. A missing prefix and an
    // error from the database call below keep their own messages.
    nb::object app_id = kvr::try_except(
        [&]() -> nb::object {
            nb::object prefix_key = prefix_item.attr("key");
            auto [id, result] = kvr::unpack<2>(client(self).attr("get_or_create_app")(
                nb::arg("name") = app_name, nb::arg("prefix_key") = prefix_key,
                nb::arg("deployment_setting_key") = key));
            if (!succeeded(result) || id.is_none())
                raise_step(fcat({S("Could not create app db schema: \nCould not create app with prefix key: "),
                                 prefix_key, S(" \n")}),
                           result);
            return id;
        },
        [&](nb::python_error &e) -> nb::object {
            kvr::raise_from(e, PyExc_SystemError,
                            "Could not create app db schema. Failed to get existing app or create a new one.");
        });
    return client(self).attr("prepare_app_db")(nb::arg("app_id") = app_id, nb::arg("deployment_setting_key") = key);
}

// Deletes the regular files directly in <working folder>/db/migrations/versions;
// sub-folders stay. A folder whose real path leads out of the working folder
// (a link on the way) is left alone, with a warning.
void remove_version_files(nb::handle self) {
    // The files are found from the process's working folder, not from a prefix or app name, so the
    // caller has to be in the folder of the app whose schema is being removed.
    nb::object os = kvr::g("os");
    nb::object path = kvr::os_path();
    nb::object here = cwd();
    nb::object folder = path.attr("join")(here, "db", "migrations", "versions");
    if (!truthy(path.attr("exists")(folder))) return;
    // Links are resolved on both sides before the comparison, so a working folder that is itself
    // reached through a link still contains its own versions folder. The test fails when a link at
    // db, migrations or versions points outside.
    if (!kvr::path_inside(os, path.attr("realpath")(folder), path.attr("realpath")(here))) {
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "warning",
                 fcat({S("Not removing old db version files: "), folder,
                       S(" leads out of the working folder through a link.")}));
        return;
    }
    for (nb::handle name : os.attr("listdir")(folder)) {
        nb::object file = path.attr("join")(folder, name);
        // isfile follows links, so a link to a file passes too; os.remove then deletes the link
        // and leaves its target. Sub-folders are skipped because os.remove cannot delete a folder.
        if (!truthy(path.attr("isfile")(file))) continue;
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", fcat({S("Removing old db version file: "), file}));
        os.attr("remove")(file);
    }
}

// The console call comes before the local clean-up, so an error raised by it leaves the migration
// files in place. Unlike prepare_app_db, this creates no app: the prefix key and the app name
// identify it, and no id is looked up.
void remove_app_db(nb::handle self, nb::handle prefix, nb::handle app_name, nb::handle key) {
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "debug",
             fcat({S("Removing application db schema for "), db_subject(prefix, app_name, key)}));
    nb::object prefix_item = client(self).attr("get_app_prefix")(nb::arg("prefix") = prefix);
    if (!truthy(prefix_item))
        kvr::raise_obj(PyExc_SystemError,
                       fcat({S("Could not remove app db schema: \nAppPrefix not found with prefix: "), prefix}));
    client(self).attr("remove_app_db")(nb::arg("prefix_key") = prefix_item.attr("key"), nb::arg("app_name") = app_name,
                                       nb::arg("deployment_setting_key") = key);
    remove_version_files(self);
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", "Completing removing application db.");
}

// Works through a manager made for the call from the region's URL and refresh token, not through
// the console client. Arguments are checked and defaulted first, then the folder is deployed, and
// the usual DAG file is looked for last.
void deploy_workflow(nb::handle self, nb::handle service_key, nb::handle dag_key, nb::handle files_path_arg,
                     nb::handle max_files_to_upload, nb::tuple, nb::dict kwargs) {
    // The key becomes a folder name in the repository and the first part of a file name, so it is
    // checked before either is built. By the rule in the message, daily_sales passes, while
    // 2day_sales and daily-sales do not.
    if (!truthy(kvr::g("PythonModuleNameValidator").attr("is_valid")(dag_key)))
        kvr::raise(PyExc_ValueError, "Invalid DAG key, please use letters, numbers (cannot start with) and _");
    // Unknown keywords do not stop the deployment; the warning lists their names but not their
    // values.
    if (length(kwargs) > 0) {
        nb::list names;
        for (auto [name, value] : kwargs) names.append(name);
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "warning",
                 fcat({S("deploy_workflow ignores the keyword arguments it does not know: "),
                       nb::str(", ").attr("join")(names), S(".")}));
    }
    nb::object files_path = nb::borrow(files_path_arg);
    if (!truthy(files_path)) {
        files_path = cwd();
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "debug", fcat({S("Defaulting files_path to "), files_path}));
    }
    // region_logout blanks this attribute, so a Region object that was logged out stops here, even
    // though its console client keeps the token it was built with.
    nb::object refresh_token = self.attr("refresh_token");
    kvr::check(truthy(refresh_token), "Could not get a refresh token. Please login again.");
    nb::object mgr = kvr::g("WorkflowDeployMgrFactory")
                         .attr("create")(nb::arg("host_url") = self.attr("url"),
                                         nb::arg("refresh_token") = refresh_token);
    // User ada and key daily_sales give ada/daily_sales, so users with different names can deploy
    // the same DAG key without sharing a folder.
    nb::object destination = fcat({to_str(self.attr("username")), S("/"), to_str(dag_key)});
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info",
             fcat({S("Deploying to Airflow service key: '"), service_key, S("' for DAG: '"), dag_key,
                   S("' Git location: "), destination, S(" and files from: "), files_path}));
    nb::object result = mgr.attr("deploy_workflow")(
        nb::arg("workflow_service_key") = service_key, nb::arg("destination_dir_path") = destination,
        nb::arg("files_dir_path") = files_path, nb::arg("max_files_to_upload") = max_files_to_upload);
    if (!succeeded(result))
        kvr::raise_obj(PyExc_SystemError,
                       fcat({S("Could not deploy workflow files. \n"), to_str(result.attr("msgs"))}));
    // Looked for only after the deployment has succeeded, and its absence gives a warning, not an
    // error. For daily_sales the expected file is daily_sales_dag.py directly in files_path; a
    // copy in a sub-folder does not count.
    nb::object dag_file = kvr::os_path().attr("join")(files_path, fcat({to_str(dag_key), S("_dag.py")}));
    if (!kvr::path_exists(dag_file))
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "warning",
                 fcat({S("Default DAG file "), dag_file, S(" was not located for dag_key '"), dag_key,
                       S("'. Although not mandatory, Kelvara AI recommends using a standard naming convention for "
                         "DAG files.")}));
}

}  // namespace

// The signature texts supply the defaults, such as 250 for max_files_to_upload, as the C++
// functions declare none; parameters must keep the same order on both sides. The list members are
// added first, which keeps the run from model_prefix_list to deploy_workflow that add_region
// names.
void add_region_deployments(kvr::ClassBuilder &c) {
    add_region_deploy_lists(c);
    c.def("deploy_model",
          "(self, deployment_key: str, prefix: str, model_name: str, model_dir: str | None = None) "
          "-> tuple[str, str, str]",
          deploy_model,
          "Deploys the model files of a folder (default: the working folder) as a new published version of the\n"
          "model `prefix`/`model_name` (created when missing) on the model deployment `deployment_key`.\n"
          "Returns the URLs of dynamic version routing, of this version and of its metadata.\n\n"
          "Example:\n"
          "    urls = region.deploy_model(\"default\", \"demo\", \"churn\", \"./model\")  # dynamic, version, meta");
    c.def("deploy_app",
          "(self, deployment_setting_key: str, prefix: str, app_name: str, app_dir: str | None = None, "
          "visible_name: str | None = None, description: str | None = None, startup_script: str | None = None, "
          "env_variables: dict | None = None, personal_secrets: list[str] | None = None, "
          "shared_secrets: list[str] | None = None, icon: str | None = None) -> tuple[str, str]",
          deploy_app,
          "Deploys the content of `app_dir` as a new published version of the app `prefix`/`app_name` (created\n"
          "with the given settings when missing) on the app deployment setting `deployment_setting_key`.\n"
          "Returns the UI URL and the API URL of the new version.\n\n"
          "Example: ui_url, api_url = region.deploy_app(\"default\", \"demo\", \"sales\", app_dir=\"./app\")");
    c.def("delete_app", "(self, app_id: int | None = None, prefix: str | None = None, app_name: str | None = None)",
          delete_app,
          "Deletes an app with all its versions, by id or, without one, by prefix and name.\n\n"
          "Example: region.delete_app(prefix=\"demo\", app_name=\"sales\")");
    c.def("delete_app_version",
          "(self, version: int | str, app_id: int | None = None, prefix: str | None = None, "
          "app_name: str | None = None)",
          delete_app_version,
          "Deletes one version of an app, the app given by id or, without one, by prefix and name.\n\n"
          "Example: region.delete_app_version(3, prefix=\"demo\", app_name=\"sales\")");
    c.def("prepare_app_db",
          "(self, prefix: str, app_name: str, deployment_setting_key: str | None = None) -> tuple[str, str]",
          prepare_app_db,
          "Creates the app (without a version) when missing and has the console prepare its database schema.\n"
          "Returns the schema name and the connection string.\n\n"
          "Example: schema, conn_str = region.prepare_app_db(\"demo\", \"sales\", \"default\")");
    c.def("remove_app_db", "(self, prefix: str, app_name: str, deployment_setting_key: str)", remove_app_db,
          "Has the console delete the app's database schema with its data, then deletes the migration version\n"
          "files in db/migrations/versions under the working folder.\n\n"
          "Example: region.remove_app_db(\"demo\", \"sales\", \"default\")");
    // The trailing *args and **kwargs arrive as the unnamed tuple and the kwargs dict of the C++
    // function, so a new named parameter has to go before them in both places.
    c.def("deploy_workflow",
          "(self, service_key: str, dag_key: str, files_path: str | None = None, max_files_to_upload: int = 250, "
          "*args, **kwargs)",
          deploy_workflow,
          "Deploys a workflow (DAG) folder (default: the working folder) into the repository of the workflow\n"
          "service `service_key`, under <user name>/<dag_key>. The DAG key must be a Python module name.\n\n"
          "Example: region.deploy_workflow(\"airflow\", \"daily_sales\", \"./dags\")");
}

}  // namespace zonewarden
