// What the steps sources share beyond the toolkit. Text work goes through
// the interpreter's own str methods, so Unicode behaviour (case mapping,
// line boundaries, white space) is exactly Python's.
#pragma once
#include <kvr/kvr.hpp>

namespace steps {

using namespace kvr::py;

}  // namespace steps
