/*
 * Declares the function that adds the ConfType and KVREnvironment enums to a module.
 */
#pragma once
#include <kvr/kvr.hpp>

namespace tuneglyphs {
void add_enums(kvr::Module &m);
}
