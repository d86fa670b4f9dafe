#pragma once
#include <kvr/kvr.hpp>

namespace motorkit {
// SparkHelper: the process's Spark session (creation, upkeep, deletion).
void add_spark_helper(kvr::Module &m);

// Executor heap size in MB for a pod of `target_total_mb` MB in total.
long long spark_memory_request(long long target_total_mb, double overhead_factor, long long overhead_min_mb);
}  // namespace motorkit
