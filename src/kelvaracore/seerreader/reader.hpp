/*
 * Declares the single hook by which module.cpp binds the reader class.
 */
#pragma once
#include <kvr/kvr.hpp>

namespace seerreader {
using namespace kvr::py;
void add_reader(kvr::Module &m);
}  // namespace seerreader
