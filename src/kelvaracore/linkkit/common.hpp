// What the parts of linkkit share: the toolkit and the functions that add
// each class. Module globals (the import table in module.cpp) are read with
// kvr::g at each call, so a name replaced in the module takes effect.
#pragma once
#include <kvr/kvr.hpp>

namespace linkkit {

using namespace kvr::py;

// The configuration classes users build connections with, in the order the
// `connections` facade lists them.
extern const char *const CONF_CLASSES[24];

void add_connection(kvr::Module &m);  // Connection
void add_helper(kvr::Module &m);      // ConnectionsHelper
void add_uploader(kvr::Module &m);    // S3Uploader
void add_facade(kvr::Module &m);      // connections

}  // namespace linkkit
