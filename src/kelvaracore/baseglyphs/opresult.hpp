/*
 * Declares one function that takes the module by mutable reference.
 */
#pragma once
#include <kvr/kvr.hpp>

namespace baseglyphs {
void add_opresult(kvr::Module &m);
}  // namespace baseglyphs
