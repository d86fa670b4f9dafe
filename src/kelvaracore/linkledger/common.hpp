// What the parts of linkledger share: the module namespace (names bound at
// load are read at each call, so they can be replaced as in a Python module).
#pragma once
#include <kvr/kvr.hpp>

namespace linkledger {

using namespace kvr::py;

void set_globals(nb::handle module_dict);
nb::object g(const char *name);

// OPResult(success=True)
nb::object success();
// OPResult(error=True, msg=msg, exc_info=True), made while an error is handled.
nb::object error_from_handled(nb::handle msg);

void add_local_store(kvr::Module &m);   // DefinedConnectionLocalReaderWriter
void add_connection_type(kvr::Module &m);  // DefinedConnectionType
void add_provider_base(kvr::Module &m);  // DefinedConnectionProvider
void add_k8s_provider(kvr::Module &m);   // K8sDefinedConnectionProvider
void add_local_provider(kvr::Module &m); // LocalSavedDefinedConnectionProvider
void add_factory(kvr::Module &m);        // DefinedConnectionProviderFactory

}  // namespace linkledger
