// Column records: the view state of one column (kept with the worksheet) and
// the display statistics of one column (made on request, never saved).
#pragma once

#include "deps.hpp"

namespace leafbook {

void add_col_view_stat(kvr::Module &m);
void add_col_stats(kvr::Module &m);

}  // namespace leafbook
