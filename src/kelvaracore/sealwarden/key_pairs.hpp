/*
 * Declares the function that adds the retired key pair class to a module.
 */
#pragma once
#include <kvr/kvr.hpp>

namespace sealwarden {
void add_key_pairs(kvr::Module &m);
}
