#pragma once
#include <kvr/kvr.hpp>

namespace wirepact {
// Defines `SysCmd`: the system command and system statistics key names.
void add_syscmd(kvr::Module &m);
}
