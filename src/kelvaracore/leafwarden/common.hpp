// What the parts of the worksheet manager share: small helpers and the
// builders of the class's member groups. Module globals (the import table in
// module.cpp) are read with kvr::g at each call, so a caller that rebinds
// one, a test replacing `api_manager_glbl` say, is seen.
#pragma once

#include <kvr/kvr.hpp>

namespace leafwarden {

using namespace kvr::py;

// The manager's worksheet, asserted present (assertion error without text).
nb::object worksheet(nb::handle self);

// The worksheet's current frame, asserted present (assertion error without text).
nb::object current_df(nb::handle self);

// OPResult(success=True, msg=...) / OPResult(error=True, ...) /
// OPResult(msg=..., exc_info=True) built while an error is handled.
nb::object ok_result(nb::handle msg = nb::none());
nb::object exc_result(const char *msg);

// str(a) + str(b) + ... as interpreter text (None gives "None").

// StepParam.<member>, the key of a step parameter.
inline nb::object step_param(const char *member) { return kvr::g("StepParam").attr(member); }

// The members, in the class's definition order.
void add_core(kvr::ClassBuilder &c);           // constructor .. error
void add_step_runs(kvr::ClassBuilder &c);      // _handle_auth .. has_node_only_step
void add_stats(kvr::ClassBuilder &c);          // get_unique_values .. get_col_stats
void add_loading(kvr::ClassBuilder &c);        // load .. _append_latency_activity_log
void add_col_view(kvr::ClassBuilder &c);       // reset_col_view_stat_list .. reorder_col_view_index
void add_frame(kvr::ClassBuilder &c);          // reset_steps .. get_steps_from_dict
void add_exports(kvr::ClassBuilder &c);        // export_to_xl .. export_to_json
void add_xl_import(kvr::ClassBuilder &c);      // import_from_xl, process_dp_commands
void add_profile(kvr::ClassBuilder &c);        // create_profile
void add_username(kvr::ClassBuilder &c);       // _current_username

}  // namespace leafwarden
