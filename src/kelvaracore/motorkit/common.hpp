// What the motorkit sources share beyond the toolkit.
#pragma once
#include <kvr/kvr.hpp>

#include <string>

namespace motorkit {

using namespace kvr::py;

}  // namespace motorkit
