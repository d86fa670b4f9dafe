#pragma once
#include "common.hpp"

namespace clipkit {
// SnippetMeta.
void add_meta(kvr::Module &m);
}
