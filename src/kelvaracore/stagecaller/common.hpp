// What the classes of the app host client share: the toolkit, the
// interpreter operations, and the functions that add each class family.
// Module globals (the import table in module.cpp) are read with kvr::g at
// each call, so a name replaced in the module takes effect.
#pragma once
#include <kvr/kvr.hpp>

namespace stagecaller {

using namespace kvr::py;

void add_urls(kvr::Module &m);
void add_client(kvr::Module &m);

}  // namespace stagecaller
