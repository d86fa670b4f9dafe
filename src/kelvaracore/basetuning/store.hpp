#pragma once
#include <kvr/kvr.hpp>

namespace basetuning {
// Creates `ConfBase` in the module; returns the class.
nb::object add_conf_base(kvr::Module &mod);
}
