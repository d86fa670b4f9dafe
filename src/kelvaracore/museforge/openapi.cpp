// OpenAPISpecHelper: OpenAPI documents turned into tool metadata. The
// members live in openapi_documents.cpp (URLs, fetching, references),
// openapi_refs.cpp (the reference expansion), openapi_metadata.cpp (request
// and reply metadata) and openapi_tools.cpp (tool metadata and traits).
#include "openapi.hpp"

namespace museforge {

// Binds each static member to its C++ function. The names are also an internal contract: the
// implementations reach parse_api_structure, normalize_endpoint, resolve_ref and resolve_all_refs
// by name through the class, so a rename here compiles but fails at the call. Each signature must
// list its parameters in the order of the declaration in openapi.hpp.
void add_openapi(kvr::Module &m) {
    using namespace openapi;
    // helper() looks the class up under this same name.
    kvr::ClassBuilder c(m, "OpenAPISpecHelper");
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("MUSEFORGE")));
    // Only decoding is attempted, not a check of the shape: the text "[1]" comes back as a list,
    // not as a dict.
    c.def_static("parse_spec", "(spec_str: str) -> dict", parse_spec,
                 "Decodes an OpenAPI document from JSON text.\n\n"
                 "Returns the decoded value, or a new empty dict when the text cannot be decoded. Raises nothing.");
    // The URL is taken apart first, so one without "api" fails before any request. For the path
    // /shop/api/v2/orders the document is read from shop/api/v2/openapi.json; the API name plays
    // no part.
    c.def_static("load_spec_online", "(api_url: str, api_token: str | None = None) -> tuple[dict, dict]",
                 load_spec_online,
                 "Fetches the OpenAPI document of the API at api_url: <base>/<prefix>/api[/<version>]/openapi.json,\n"
                 "with \"Authorization: Bearer <api_token>\" when a token is given. It waits 10 s to connect and\n"
                 "for each read.\n\n"
                 "Returns (API structure of the URL, document). Raises ValueError for a URL without an \"api\"\n"
                 "segment or a document over 16 MiB, the HTTP client's errors (an error status, a relative URL,\n"
                 "a time-out) and its JSON decoding error.");
    // The first segment "api" splits the path: /shop/api/v2/orders/7 gives prefix "shop", version
    // "v2" and name "orders", and the 7 is dropped. A version is "v" or "V" followed by a digit,
    // so "vendors" counts as a name. base_url stays empty unless the URL has both scheme and host.
    c.def_static("parse_api_structure", "(api_url: str) -> dict", parse_api_structure,
                 "Takes an API URL apart.\n\n"
                 "Returns {\"base_url\", \"prefix\", \"api_version\", \"api_name\"}, empty strings for what the URL\n"
                 "lacks. Raises ValueError when the path has no segment \"api\".");
    // For /shop/api/v2/orders/7 this gives "/orders/7/": unlike parse_api_structure it keeps every
    // segment after the version.
    c.def_static("get_endpoint_from_url", "(api_url: str) -> str", get_endpoint_from_url,
                 "The endpoint of an API URL: \"/\" + its path segments after \"api\" (and the version) + \"/\";\n"
                 "the whole path when it has no segment \"api\". Raises nothing of its own.");
    // "orders" becomes "/orders/" and an empty text "/". The metadata members search the
    // document's paths with this form, taking an equal key first and then one that ends with it,
    // such as "/shop/orders/".
    c.def_static("normalize_endpoint", "(endpoint: str) -> str", normalize_endpoint,
                 "The endpoint stripped of surrounding blanks, with one leading and one trailing \"/\".");
    // resolve_all_refs recognises a cycle by the identity of the object returned here. A
    // replacement that returned copies would hide the cycle, and a self-referring schema would
    // expand until the value limit raises.
    c.def_static("resolve_ref", "(ref: str, root: dict) -> dict", resolve_ref,
                 "Follows a local reference \"#/a/b\" inside root.\n\n"
                 "Returns the object root holds there (not a copy). Raises ValueError for a reference that is\n"
                 "not local or cannot be resolved, AttributeError for a step through a non-dict.");
    // Siblings win over the target: with A = {"type": "string", "title": "a"}, a reference to A
    // beside "title": "x" gives {"type": "string", "title": "x"}.
    c.def_static("resolve_all_refs", "(schema: dict, root: dict = None) -> dict | list[dict]", resolve_all_refs,
                 "A copy of schema with every reference replaced by its target merged with the reference's\n"
                 "other entries (root defaults to schema; a broken reference drops out). A reference met again\n"
                 "while its target is being expanded stays a reference.\n\n"
                 "Raises TypeError for a target that is not a mapping, ValueError when the copy passes\n"
                 "1000000 values.");
    c.def_static("extract_additional_metadata", "(schema: dict, root: dict = None) -> dict",
                 extract_additional_metadata,
                 "The \"enum\" and \"examples\" of the schema's direct properties (through a property's\n"
                 "reference, resolved against root): {\"properties\": {name: {...}}}, or {} when none has either.");
    // Takes what extract_additional_metadata returns: a property status with the enum ["a", "b"]
    // gives the lines "Property metadata:", "- status:" and "    enum: a; b".
    c.def_static("metadata_summary_to_str", "(metadata: dict) -> str", metadata_summary_to_str,
                 "Additional metadata as lines of plain text; the empty string without \"properties\".");
    // The summary "Get order (v2)" becomes the name "Get-order-v2", which also stands in for a
    // missing description. Examples of the media type go before those of the schema. The method is
    // lowered before the lookup, so "POST" works too.
    c.def_static("generate_tool_args_metadata", "(spec: dict, endpoint: str, method: str = \"post\") -> dict",
                 generate_tool_args_metadata,
                 "The JSON request of an operation: {\"schema\", \"summary\" (as a tool name), \"description\",\n"
                 "\"examples\"}; {\"schema\", \"description\", \"examples\"} with empty values when the endpoint\n"
                 "is not in the document.");
    // Only the key "200" is read: an operation that documents just a 201 reply gets an empty
    // schema, description and examples.
    c.def_static("generate_api_return_meta", "(spec: dict, endpoint: str, method: str = \"post\") -> dict",
                 generate_api_return_meta,
                 "The JSON reply of an operation for status 200: {\"schema\", \"description\", \"examples\"},\n"
                 "empty values for what the document lacks.");
    c.def_static("generate_full_api_metadata", "(spec: dict, endpoint: str, method: str = \"post\") -> dict",
                 generate_full_api_metadata,
                 "An operation's request and reply metadata, the plain-text summary of its request properties\n"
                 "and its APISpec: {\"request\", \"response\", \"additional_metadata_summary\", \"api_spec\"}.");
    // structure and spec come in the order in which load_spec_online returns them.
    c.def_static("generate_langchain_tool_metadata",
                 "(structure: dict, spec: dict, endpoint: str, method: str = \"post\") -> tuple[str, str, dict]",
                 generate_langchain_tool_metadata,
                 "The tool of an operation: (name, context text, argument schema without \"examples\"). The\n"
                 "name is the request's summary, else the structure's \"api_name\" (with a warning). The\n"
                 "document is left unchanged.");
    c.def_static("extract_api_spec_from_openapi", "(spec: dict, endpoint: str, method: str = \"post\") -> APISpec | None",
                 extract_api_spec_from_openapi,
                 "The operation's \"x-kvr-\" extensions as an APISpec; None when the endpoint is not found or\n"
                 "the operation has none. A refused enumeration value is logged and skipped; a maturity level\n"
                 "that is no whole number raises the conversion's error.");
    c.def_static("generate_langchain_tool_metadata_from_url",
                 "(api_url: str, api_token: str | None = None, method: str = \"post\") -> "
                 "tuple[str, str, dict, APISpec | None]",
                 generate_langchain_tool_metadata_from_url,
                 "Fetches the API's document and returns (tool name, context text, argument schema, APISpec)\n"
                 "for the endpoint of api_url. Raises what load_spec_online raises.");
    c.finish();
}

}  // namespace museforge
