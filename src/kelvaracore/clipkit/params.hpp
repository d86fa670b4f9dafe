#pragma once
#include "common.hpp"

namespace clipkit {
// SnippetParamTypes and SnippetParam.
void add_params(kvr::Module &m);
}
