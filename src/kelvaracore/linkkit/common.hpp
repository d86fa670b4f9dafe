// What the parts of linkkit share: the module namespace (names bound at load
// are read at each call, so they can be replaced as in a Python module).
#pragma once
#include <kvr/kvr.hpp>

namespace linkkit {

using namespace kvr::py;

void set_globals(nb::handle module_dict);
nb::object g(const char *name);

// The configuration classes users build connections with, in the order the
// `connections` facade lists them.
extern const char *const CONF_CLASSES[24];

void add_connection(kvr::Module &m);  // Connection
void add_helper(kvr::Module &m);      // ConnectionsHelper
void add_uploader(kvr::Module &m);    // S3Uploader
void add_facade(kvr::Module &m);      // connections

}  // namespace linkkit
