// What the notification module's files share: the toolkit and the function
// that adds the two classes.
#pragma once
#include <kvr/kvr.hpp>

namespace heraldkit {

using namespace kvr::py;

void add_heraldkit(kvr::Module &m);  // Heraldkit, notify

}  // namespace heraldkit
