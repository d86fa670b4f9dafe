#pragma once
#include <kvr/kvr.hpp>

namespace motorkit {
// AllEngineTypes, SparkError and DataFrameUtil.
void add_engine_types(kvr::Module &m);
void add_dataframe_util(kvr::Module &m);
}
