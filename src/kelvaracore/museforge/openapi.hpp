// OpenAPISpecHelper: what its files share. The members read OpenAPI
// documents (decoded JSON: dicts, lists and scalars) the way Python code
// reads them, through `get`, `in` and item access, so a malformed document
// fails with the interpreter's own errors; members reach each other through
// the class at the call, so a member a caller replaces takes effect at once.
#pragma once
#include "common.hpp"

namespace museforge::openapi {

// The class, looked up in the module at the call.
nb::object helper();
// mapping.get(key, dflt), with the interpreter's errors for a non-mapping.
nb::object get(nb::handle mapping, const char *key, nb::handle dflt);
// The entries of a dict as a new list of (key, value) pairs.
nb::object items(nb::handle mapping);
// The path item of `endpoint` (normalised) in the document's "paths": the
// exact key, else the first key in document order that ends with it (an
// empty item under the exact key meets itself again); invalid when neither
// holds a truthy item.
nb::object find_path_item(nb::handle spec, nb::handle endpoint);
// The operation of a path item for `method` in lower case, else a new {}.
nb::object operation_of(nb::handle path_item, nb::handle method);

// Documents, endpoints and references.
nb::object parse_spec(nb::handle spec_str);
nb::object load_spec_online(nb::handle api_url, nb::handle api_token);
nb::object parse_api_structure(nb::handle api_url);
nb::object get_endpoint_from_url(nb::handle api_url);
nb::object normalize_endpoint(nb::handle endpoint);
nb::object resolve_ref(nb::handle ref, nb::handle root);
nb::object resolve_all_refs(nb::handle schema, nb::handle root);

// Tool argument and return metadata.
nb::object extract_additional_metadata(nb::handle schema, nb::handle root);
nb::object metadata_summary_to_str(nb::handle metadata);
nb::object generate_tool_args_metadata(nb::handle spec, nb::handle endpoint, nb::handle method);
nb::object generate_api_return_meta(nb::handle spec, nb::handle endpoint, nb::handle method);

// Full metadata, tool metadata and operational traits.
nb::object generate_full_api_metadata(nb::handle spec, nb::handle endpoint, nb::handle method);
nb::object generate_langchain_tool_metadata(nb::handle structure, nb::handle spec, nb::handle endpoint,
                                            nb::handle method);
nb::object extract_api_spec_from_openapi(nb::handle spec, nb::handle endpoint, nb::handle method);
nb::object generate_langchain_tool_metadata_from_url(nb::handle api_url, nb::handle api_token, nb::handle method);

}  // namespace museforge::openapi
