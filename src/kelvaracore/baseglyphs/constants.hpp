/*
 * Declares the registration functions that module.cpp runs while building the module.
 */
#pragma once
#include <kvr/kvr.hpp>

namespace baseglyphs {
void add_constants(kvr::Module &m);
void add_docs_page_url(kvr::Module &m);
}  // namespace baseglyphs
