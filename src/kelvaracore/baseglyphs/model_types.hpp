#pragma once
#include <kvr/kvr.hpp>

namespace baseglyphs {
// The five algorithm lists, class attributes of Baseglyphs.
void add_algorithm_lists(kvr::ClassBuilder &c);
void add_model_types(kvr::Module &m);
}  // namespace baseglyphs
