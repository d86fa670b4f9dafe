// What the classes of the worksheet document share: the toolkit, the
// interpreter operations, and the functions that add each class family.
// Module globals (the import table in module.cpp) are read with kvr::g at
// each call, so a name replaced in the module takes effect.
#pragma once

#include <kvr/kvr.hpp>

namespace leafbook {

using namespace kvr::py;

// The doc argument of a member without documentation.
inline constexpr const char *NO_DOC = nullptr;


// The activity log: entry kinds, entry states and entries.
void add_activity(kvr::Module &m);
// Column records: the view state of one column (kept with the worksheet) and
// the display statistics of one column (made on request, never saved).
void add_col_view_stat(kvr::Module &m);
void add_col_stats(kvr::Module &m);
// The worksheet record: identity, frames, steps, activity log, column view
// state, busy flag and sampling settings.
void add_worksheet(kvr::Module &m);

// Columns of the frame that have no view entry yet get one, appended in
// frame order after the existing entries. Linear in columns plus entries.
void update_col_view_stats(nb::handle self);

}  // namespace leafbook
