#pragma once
#include <kvr/kvr.hpp>

namespace basetuning {
// Creates `Basetuning` (derived from `conf_base`) in the module; returns the class.
nb::object add_basetuning(kvr::Module &mod, nb::handle conf_base);

// Member families of `Basetuning`, added in class order.
void add_sizes(kvr::Module &mod, kvr::ClassBuilder &c);
void add_saved_objects(kvr::Module &mod, kvr::ClassBuilder &c);
void add_counters(kvr::Module &mod, kvr::ClassBuilder &c);
void add_network(kvr::Module &mod, kvr::ClassBuilder &c);
void add_remaining(kvr::Module &mod, kvr::ClassBuilder &c);
}
