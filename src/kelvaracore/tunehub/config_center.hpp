/*
 * Declares the function that adds the ConfigCenter base class to a module.
 */
#pragma once
#include <kvr/kvr.hpp>

namespace tunehub {
void add_config_center(kvr::Module &m);
}
