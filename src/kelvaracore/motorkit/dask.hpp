#pragma once
#include <kvr/kvr.hpp>

namespace motorkit {
// DaskHelper and RapidsDaskHelper: clients of local Dask and RAPIDS Dask clusters.
void add_dask_helpers(kvr::Module &m);
}
