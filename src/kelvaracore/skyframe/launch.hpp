#pragma once
#include "context.hpp"

namespace skyframe {
// CloudInstanceConfig.
void add_instance_config(kvr::Module &m);
// CloudAuth, LocalCloudAuth, AWSCloudAuth, CloudAuthFactory.
void add_cloud_auth(kvr::Module &m);
// NodeState.
void add_node_state(kvr::Module &m);
// AdditionalParams.
void add_additional_params(kvr::Module &m);
}  // namespace skyframe
