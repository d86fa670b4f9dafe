#include "common.hpp"

#include <kvr/lazy_names.hpp>

namespace shelfatlas {

namespace {
kvr::ModuleRef g_module;
}  // namespace

void set_module(nb::handle module) { g_module.set(module); }

nb::object g(const char *name) { return g_module(name); }

void add_lazy_names(kvr::Module &m) {
    // The listing records (pydantic) and the time zones are needed only once
    // a tree is listed or an object made.
    kvr::lazy_names(m, {{"ObjectStorageMeta", "kelvaracore.api_def", "ObjectStorageMeta"},
                        {"StorageMetaChildrenLoadStatus", "kelvaracore.api_def", "StorageMetaChildrenLoadStatus"},
                        {"tz", "dateutil.tz", nullptr}});
}

}  // namespace shelfatlas
