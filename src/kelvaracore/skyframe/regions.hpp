#pragma once
#include "context.hpp"

namespace skyframe {
// CloudRegion, AWSRegion, LocalRegion, K8sRegion.
void add_regions(kvr::Module &m);
// CloudRegions: the process-wide list of available regions.
void add_region_list(kvr::Module &m);
}  // namespace skyframe
