/*
 * Holds one module reference, set by set_module, through which names and their members are looked
 * up.
 */
#include "common.hpp"

#include <kvr/lazy_names.hpp>

namespace parcelwarden {

namespace {
kvr::ModuleRef g_module;
}  // namespace

void set_module(nb::handle module) { g_module.set(module); }

nb::object g(const char *name) { return g_module(name); }

nb::object member(const char *kind, const char *name) { return g_module(kind).attr(name); }

}  // namespace parcelwarden
