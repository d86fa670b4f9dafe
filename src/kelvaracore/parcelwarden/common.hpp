// What the parts of the file transfer manager share: the module object
// (names bound at load are read from it at each call, so a test can replace
// them the way one replaces a name in a Python module).
#pragma once
#include <kvr/kvr.hpp>

namespace parcelwarden {

using namespace kvr::py;

void set_module(nb::handle module);

// getattr(module, name).
nb::object g(const char *name);

// `kind.member`
nb::object member(const char *kind, const char *name);

void add_definition(kvr::Module &m);  // FileTransferType, FileTransferStatus, FileTransferDef
void add_manager(kvr::Module &m);     // FileTransferManager, FileTransferManagerFactory

}  // namespace parcelwarden
