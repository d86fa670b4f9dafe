// Shared pieces of the node management module: the functions that add each
// class and small helpers. Module globals (the import table in module.cpp)
// are read with kvr::g at each call, so a name replaced in the module takes
// effect; the list, cache and pool locks are taken with kvr::TimedLock (3
// seconds, then a bare TimeoutError).
#pragma once

#include <kvr/kvr.hpp>

#include <string>
#include <utility>

namespace skyberth {

namespace nb = nanobind;

// The interpreter operations (truthy, text, S ...) are called bare.
using namespace kvr::py;

void add_node_manager(kvr::Module &m);
void add_key_pair_manager(kvr::Module &m);
void add_retired_node_manager(kvr::Module &m);
void add_k8s_node_manager(kvr::Module &m);
void add_cloud_manager(kvr::Module &m);

// SystemError with the given text.
[[noreturn]] inline void retired(const char *msg = "AWS AMIs are retired") { kvr::raise(PyExc_SystemError, msg); }

// The body of members that accept any arguments and refuse as retired.
[[noreturn]] inline void refuse(const kvr::Call &) { retired(); }

}  // namespace skyberth
