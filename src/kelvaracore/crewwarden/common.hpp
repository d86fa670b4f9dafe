// What the parts of the worker handle module share: the module object, whose
// names are read at each call (tests replace `_sleep`, `_now` and the request
// manager), the two checks most worker operations start with, and the
// builders of the classes.
#pragma once
#include <kvr/kvr.hpp>
#include <kvr/lazy_names.hpp>

#include <vector>

namespace crewwarden {

using namespace kvr::py;

inline kvr::ModuleRef g;

// The class logger of an instance or class.
inline nb::object logger(nb::handle self) { return self.attr(KVR_S("logger")); }
inline void log(nb::handle self, const char *level, nb::handle msg) { logger(self).attr(level)(msg); }

// The request manager, read at each call.
inline nb::object api() { return g("api_manager_glbl"); }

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

namespace crewwarden {
// `a, b, ... = value` with the interpreter's unpacking errors.
std::vector<nb::object> unpack(nb::handle value, size_t n);
}  // namespace crewwarden
