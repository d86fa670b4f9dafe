// What the region classes share: the toolkit, the interpreter operations, the
// functions that add each class and each run of Region members, and the few
// helpers several files use. Module globals (the import table in module.cpp)
// are read with kvr::g at each call, so a name replaced in the module (a
// test's user configuration, say) takes effect.
#pragma once
#include <kvr/kvr.hpp>

namespace zonewarden {

using namespace kvr::py;

// The classes, in the order the module makes them.
void add_region(kvr::Module &m);   // Region
void add_regions(kvr::Module &m);  // regions
void add_auth(kvr::Module &m);     // auth

// Runs of Region members, each registered in the order of the class body
// (add_region calls them in turn).
void add_region_identity(kvr::ClassBuilder &c);  // logger .. console_client
void add_region_login(kvr::ClassBuilder &c);     // logout, set_default
void add_region_tokens(kvr::ClassBuilder &c);    // get_access_token .. get_ai_assistants

// Deployment, session-token and add-on members: the deployment run
// (model_prefix_list .. deploy_workflow) takes the list members first; the
// session-token run (get_model_api_session_token .. get_addon_session_token)
// takes the add-on list members in its middle.
void add_region_deployments(kvr::ClassBuilder &c);    // model_prefix_list .. deploy_workflow
void add_region_deploy_lists(kvr::ClassBuilder &c);   // model_prefix_list .. reload_app_deployment_setting_list
void add_region_session_tokens(kvr::ClassBuilder &c); // get_model_api_session_token .. get_addon_session_token
void add_region_addon_list(kvr::ClassBuilder &c);     // addon_list, reload_addon_list
// The region's console client (its attribute `_console_client`).
inline nb::object client(nb::handle self) { return self.attr("_console_client"); }

// Whether a call's OPResult reports success.
inline bool succeeded(nb::handle result) { return truthy(result.attr("success")); }

// Behaviour of `regions` that Region members and other files reach.
nb::object regions_login(nb::handle url, nb::handle email, nb::handle password, nb::handle one_time_password,
                         nb::handle refresh_token, nb::handle access_token, nb::handle token,
                         nb::handle save_password, nb::handle save_config, nb::tuple, nb::dict);
void regions_logout(nb::handle region_key, nb::handle all_regions, nb::tuple, nb::dict);
nb::object get_region_list();
nb::object get_region(nb::handle region_key, nb::tuple, nb::dict);
nb::object get_default_region(nb::tuple, nb::dict);
nb::object current_region(nb::tuple, nb::dict);
nb::object region_factory(nb::handle worker_config);
nb::object set_default_region(nb::handle region_key, nb::tuple, nb::dict);
nb::object auto_login();

// The user configuration of the moment (the module global basetuning_glbl).
nb::object tuning();

// A caller's region key without its "https://" and "http://" parts.
nb::object normalised_key(nb::handle key);

// ConnectionError "Could not locate region: <key>. Please verify. ..."
[[noreturn]] void raise_region_not_found(nb::handle key);

// -- workers, tasks, connections, secrets, worker sizes and images ---------------
void add_region_workers(kvr::ClassBuilder &c);  // worker_list .. _create_worker
void add_region_task(kvr::ClassBuilder &c);     // run_task
void add_region_lookup(kvr::ClassBuilder &c);   // get_worker .. reload_worker_image_list

// The parameters of run_task after self (Region's and the facade's), and its result.
#define ZONEWARDEN_TASK_PARAMS                                                                                  \
    "file_name: str | None = None, files_path: str | None = None, upload_files: bool = True, "                 \
    "file_path_on_worker: str | None = None, worker_config: WorkerConfig | str | dict | None = None, "         \
    "terminate_on_completion: bool = True, capture_task_output: bool = True, "                                 \
    "python_venv_name: str | None = None, max_files_to_upload: int = 250, *args, **kwargs) "                   \
    "-> tuple[Worker | None, bool]"

// The worker members of `regions`.
nb::object regions_get_local_worker(nb::tuple, nb::dict);
nb::object regions_create_worker(nb::handle worker_config, nb::handle wait_until_ready, nb::dict kwargs);
nb::object regions_create_workspace(nb::handle worker_config, nb::dict kwargs);
nb::object regions_get_or_create_worker(nb::handle worker_config, nb::dict kwargs);
nb::object regions_run_task(nb::handle file_name, nb::handle files_path, nb::handle upload_files,
                            nb::handle file_path_on_worker, nb::handle worker_config,
                            nb::handle terminate_on_completion, nb::handle capture_task_output,
                            nb::handle python_venv_name, nb::handle max_files_to_upload, nb::tuple, nb::dict);

// The eleven cached lists of a region, in the order the constructor creates
// them. Each is an instance attribute beside its last-loaded time on the
// local wall clock (the `_now` hook), None until loaded; their attribute names
// are held by the table in region_lists.cpp alone.
enum class Cached {
    Addon, Worker, ModelPrefix, ModelDeployment, Model, AppPrefix, AppDeploymentSetting, App, Connection,
    WorkerSize, WorkerImage
};
void create_lists(nb::handle self);                                   // all empty, never loaded
nb::object cached_list(nb::handle self, Cached list);                 // the list itself
void set_cached_list(nb::handle self, Cached list, nb::handle items);  // replaced; its time stays
nb::object list_last_loaded(nb::handle self, Cached list);
void stamp_list(nb::handle self, Cached list);                        // loaded now
void store_list(nb::handle self, Cached list, nb::handle items);      // replaced and loaded now
double reload_seconds(const char *constant);                          // a Baseglyphs age limit
// Never loaded, or loaded more than `limit` seconds ago (a clock set back
// leaves it fresh).
bool list_is_stale(nb::handle self, Cached list, double limit);
nb::object read_only_copy(nb::handle items);  // a shallow copy, marked read-only

}  // namespace zonewarden
