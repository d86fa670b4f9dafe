// What the parts of the process handle share: small helpers and the
// builders of the class's member groups, called in the order the members
// stand in the class. Module globals (the import table in module.cpp) are
// read with kvr::g at each use, so tests can replace `_sleep`, `_now`,
// `_monotonic` and the request manager.
#pragma once

#include <kvr/kvr.hpp>

namespace taskwarden {

namespace nb = nanobind;
using namespace kvr::py;

// The handle's worksheet manager (`leafwarden`), checked present (assertion).
nb::object manager(nb::handle self);
// The manager's websocket client (None before a load).
nb::object wirecaller(nb::handle self);
// The request manager.
nb::object requests();
// Standard Base64 of the UTF-8 bytes of a text, as text; TypeError for a non-text.
// A JSON text or file path decoded, or the value itself.
nb::object load_json_if_text(nb::handle value);
// A dict argument given as a dict, JSON text or a JSON file's path: ValueError
// `missing` for None, `wrong` for anything that is no dict once read.
nb::object dict_argument(nb::handle value, const char *missing, const char *wrong);
// Step(step_type, params) with the StepType member named.
nb::object make_step(const char *step_type, nb::handle params);
// StepParam member of that name.
nb::object param(const char *name);

// Member groups, in class order.
void add_frame(kvr::ClassBuilder &c);          // __init__ ... worker_name
void add_step_members(kvr::ClassBuilder &c);   // _refresh_node_leafbook_state ... run_recorded_steps
void add_save_leafbook(kvr::ClassBuilder &c);  // save_leafbook
void add_logs(kvr::ClassBuilder &c);           // get_leafbook_activity_log, show_logs, show_issues
void add_local_svc(kvr::ClassBuilder &c);      // is_local_kelvara_svc_active, my_k8s_worker, my_k8s_region
void add_session_token(kvr::ClassBuilder &c);  // get_model_api_session_token
void add_load_from_node(kvr::ClassBuilder &c); // _load_from_node
void add_save_on_node(kvr::ClassBuilder &c);   // _save_on_node
void add_load(kvr::ClassBuilder &c);           // get_file_path_in_caller_stack, show_head, load
void add_save(kvr::ClassBuilder &c);           // save
void add_prep(kvr::ClassBuilder &c);           // delete_columns ... run_formula
void add_code(kvr::ClassBuilder &c);           // run_custom_code ... _get_custom_function_code
void add_models(kvr::ClassBuilder &c);         // build_model, register_model, find_model
void add_predict(kvr::ClassBuilder &c);        // predict, predict_with_offline_model
void add_join(kvr::ClassBuilder &c);           // join
void add_df_members(kvr::ClassBuilder &c);     // _get_df_from_node, wait_until_done, get_df_copy
void add_heartbeat(kvr::ClassBuilder &c);      // kill, _start_heartbeat, _heartbeat

// Life-cycle state kept beside the handle, not in its attribute dictionary:
// the event that wakes the heartbeat, whether kill has handled the handle and
// whether the heartbeat gave up.
void reset_state(nb::handle self);
void drop_state(nb::handle self);

}  // namespace taskwarden
