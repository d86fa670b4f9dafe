// What the parts of linkledger share: the toolkit and the functions that add
// each class. Module globals (the import table in module.cpp) are read with
// kvr::g at each call, so a name replaced in the module takes effect.
#pragma once
#include <kvr/kvr.hpp>

namespace linkledger {

using namespace kvr::py;

void add_local_store(kvr::Module &m);   // DefinedConnectionLocalReaderWriter
void add_connection_type(kvr::Module &m);  // DefinedConnectionType
void add_provider_base(kvr::Module &m);  // DefinedConnectionProvider
void add_k8s_provider(kvr::Module &m);   // K8sDefinedConnectionProvider
void add_local_provider(kvr::Module &m); // LocalSavedDefinedConnectionProvider
void add_factory(kvr::Module &m);        // DefinedConnectionProviderFactory

}  // namespace linkledger
