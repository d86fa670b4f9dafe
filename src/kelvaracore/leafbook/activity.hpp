// The activity log of a worksheet: entry kinds, entry states and entries.
#pragma once

#include "deps.hpp"

namespace leafbook {

void add_activity(kvr::Module &m);

}  // namespace leafbook
