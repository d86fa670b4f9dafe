// What the parts of the file transfer manager share: the toolkit, the
// interpreter operations and the functions that add each class family.
// Module globals (the import table in module.cpp) are read with kvr::g at
// each call, so a test can replace them the way one replaces a name in a
// Python module.
#pragma once
#include <kvr/kvr.hpp>

namespace parcelwarden {

using namespace kvr::py;

// `kind.member` of the module global `kind` (an enumeration), read at call time.
inline nb::object member(const char *kind, const char *name) { return kvr::g(kind).attr(name); }

void add_definition(kvr::Module &m);  // FileTransferType, FileTransferStatus, FileTransferDef
void add_manager(kvr::Module &m);     // FileTransferManager, FileTransferManagerFactory

}  // namespace parcelwarden
