// The worksheet record: identity, frames, steps, activity log, column view
// state, busy flag and sampling settings.
#pragma once

#include "deps.hpp"

namespace leafbook {

void add_worksheet(kvr::Module &m);

// Columns of the frame that have no view entry yet get one, appended in
// frame order after the existing entries. Linear in columns plus entries.
void update_col_view_stats(nb::handle self);

}  // namespace leafbook
