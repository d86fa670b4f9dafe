#pragma once
#include "common.hpp"

namespace clipkit {
// DocStringParser.
void add_docstring(kvr::Module &m);
}
