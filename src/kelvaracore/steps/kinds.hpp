#pragma once
#include "common.hpp"

namespace steps {
// StepType and StepParam.
void add_kinds(kvr::Module &m);
}
