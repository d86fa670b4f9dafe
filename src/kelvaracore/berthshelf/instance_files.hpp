#pragma once
#include <kvr/kvr.hpp>

namespace berthshelf {
// Defines `InstanceFilesManager`, the retired per-worker credential files.
void add_instance_files(kvr::Module &m);
}
