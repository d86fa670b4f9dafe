// What the parts of the worker handle module share: the request manager,
// the two checks most worker operations start with, and the builders of the
// classes. Module globals (the import table in module.cpp) are read with
// kvr::g at each call, so a name replaced in the module (tests replace
// `_sleep`, `_monotonic` and the request manager) takes effect.
#pragma once
#include <kvr/kvr.hpp>

namespace crewwarden {

using namespace kvr::py;

// The request manager, read at each call.
inline nb::object api() { return kvr::g(KVR_S("api_manager_glbl")); }

// The worker's node record (None when none was assigned).
inline nb::object node_of(nb::handle self) { return self.attr(KVR_S("_node")); }

// Node guard: the operation needs a node.
inline nb::object node_guard(nb::handle self) {
    nb::object node = node_of(self);
    kvr::check(!node.is_none(), "No Worker internal object located");
    return node;
}

// Terminated check: refuse a terminating worker (`terminating` runs the node
// guard first).
void terminated_check(nb::handle self, const char *msg = "This worker is terminated. Please create a new worker.");

// The short image name of a container image reference, or None (logged on
// the class logger of `self`) when it cannot be read.
nb::object image_id_of(nb::handle self, nb::handle image);

// os.path.dirname with the local path rules.
nb::object dirname(nb::handle path);

// A worker or view rendered as a listing of "header item: value" lines (its
// CSV header against its CSV row), or as its row, with a warning naming
// `cls_name`, when the two do not match.
nb::object listing(nb::handle self, const char *cls_name);

// Worker: identity, renderings, processes, readiness, termination.
nb::object add_worker(kvr::Module &m);
// Worker members for tasks, files and browser services.
void add_readiness(kvr::ClassBuilder &c);
void add_tasks(kvr::ClassBuilder &c);
void add_files(kvr::ClassBuilder &c);
void add_services(kvr::ClassBuilder &c);
// WorkerSize and WorkerImage.
void add_views(kvr::Module &m);

}  // namespace crewwarden
