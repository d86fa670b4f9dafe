// What the parts of chainlauncher share.
#pragma once
#include <kvr/kvr.hpp>

namespace chainlauncher {

using namespace kvr::py;

void add_manager(kvr::Module &m);  // WorkflowDeployMgr (deploy.cpp, with the mirror of mirror.cpp)
void add_factory(kvr::Module &m);  // WorkflowDeployMgrFactory

// The folder mirror, WorkflowDeployMgr.sync_source_to_destination (mirror.cpp).
void sync_source_to_destination(nb::handle source_dir, nb::handle destination_dir);

}  // namespace chainlauncher
