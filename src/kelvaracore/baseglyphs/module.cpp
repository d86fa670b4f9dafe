// kelvaracore.baseglyphs: the package's core definitions. Imports only the
// standard library at load; the classes are defined in this order.
#include "constants.hpp"
#include "kinds.hpp"
#include "model_types.hpp"
#include "opresult.hpp"
#include "records.hpp"

KVR_MODULE(baseglyphs, m) {
    kvr::Module mod(m);
    for (const char *name : {"os", "sys", "traceback"}) mod.add(name, kvr::import(name));
    mod.add("datetime", kvr::import_attr("datetime", "datetime"));
    mod.add("Enum", kvr::import_attr("enum", "Enum"));
    mod.add("Path", kvr::import_attr("pathlib", "Path"));
    for (const char *name : {"List", "Optional", "Union"}) mod.add(name, kvr::import_attr("typing", name));

    baseglyphs::add_constants(mod);           // Baseglyphs
    baseglyphs::add_err(mod);                 // Err
    baseglyphs::add_core_type(mod);           // KVRCoreType
    baseglyphs::add_engines(mod);             // KVREng
    baseglyphs::add_function_record(mod);     // KVRFunction
    baseglyphs::add_connections(mod);         // KVRConn, KVRConnNames, KVRConnIcons
    baseglyphs::add_opresult(mod);            // OPResultErrorCode, OPResult
    baseglyphs::add_resource_addresses(mod);  // ResourceAddress, AWSResourceAddress
    baseglyphs::add_docs_page_url(mod);       // KVRDocsPageUrl
    baseglyphs::add_file_types(mod);          // KVRFileType
    baseglyphs::add_deserializer(mod);        // KvrDeserializer
    baseglyphs::add_model_types(mod);         // ModelType, ModelAlgorithm
}
