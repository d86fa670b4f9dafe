// OpenAPISpecHelper's top layer: one endpoint's request, reply, property
// summary and operational traits gathered, turned into a language-model
// tool's name, context text and argument schema, and the whole chain run from
// an API URL.
#include "openapi.hpp"

namespace museforge::openapi {
namespace {

// How an "x-kvr-" extension's value is stored on the APISpec.
enum class Store { Member, Truth, Integer };

// One row ties an extension's suffix to the attribute it fills and to the way its value is
// converted. enum_class is null unless store is Member, and store_trait reads it in that case
// only.
struct Trait {
    const char *name;       // after "x-kvr-"
    const char *attribute;  // of APISpec
    Store store;
    const char *enum_class; // Store::Member: the enumeration built from the value
};

// A suffix absent from this table is not lost: extract_api_spec_from_openapi hands it to
// store_custom instead. Suffixes are spelled with hyphens and attributes with underscores, so both
// spellings are needed in each row.
const Trait TRAITS[] = {
    {"execution-target", "execution_target", Store::Member, "APIExecutionTarget"},
    {"read-only", "read_only", Store::Truth, nullptr},
    {"scope", "scope", Store::Member, "APIScope"},
    {"risk-profile", "risk_profile", Store::Member, "APIRiskProfile"},
    {"human-gated", "human_gated", Store::Truth, nullptr},
    {"deterministic", "deterministic", Store::Truth, nullptr},
    {"idempotent", "idempotent", Store::Truth, nullptr},
    {"stateful", "stateful", Store::Truth, nullptr},
    {"asynchronous", "asynchronous", Store::Truth, nullptr},
    {"maturity-level", "maturity_level", Store::Integer, nullptr},
    {"disable-authentication", "disable_authentication", Store::Truth, nullptr},
};

// The whole suffix has to match: "read-only" finds its row, while "read_only" gives null and so
// ends up among the custom attributes.
const Trait *trait_named(nb::handle name) {
    for (const Trait &t : TRAITS)
        if (eq(name, S(t.name))) return &t;
    return nullptr;
}

// Stores one extension's value; a value the enumeration refuses leaves the
// attribute as it was and logs a warning. A maturity level that is no whole
// number ends the call with the conversion's error.
void store_trait(nb::handle api_spec, const Trait &t, nb::handle value) {
    // Filled by the Truth and Integer cases for the shared assignment after the switch. The Member
    // case assigns inside its own guard and returns, so it never reaches that assignment with an
    // empty object.
    nb::object stored;
    switch (t.store) {
    case Store::Truth:
        stored = nb::bool_(truthy(value));
        break;
    case Store::Integer:
        stored = kvr::to_int(value);
        break;
    case Store::Member:
        // The enumeration is built before the attribute is set, so a ValueError from it skips the
        // assignment. Only ValueError is caught here; any other exception leaves the function.
        kvr::try_except(
            PyExc_ValueError, [&] { api_spec.attr(t.attribute) = kvr::g(t.enum_class)(value); },
            [&](nb::python_error &) {
                kvr::log(kvr::logger_of(kvr::g("OpenAPISpecHelper")), "warning",
                         add(S(std::string("Invalid ") + t.attribute + " value: "), to_str(value)));
            });
        return;
    }
    api_spec.attr(t.attribute) = stored;
}

// Keeps an extension that has no row in TRAITS, under its suffix and with its value unconverted:
// "x-kvr-team" is stored as "team". The dict is made on the first such extension if the attribute
// is still None, and a repeated name replaces the earlier value.
void store_custom(nb::handle api_spec, nb::handle name, nb::handle value) {
    if (kvr::own(api_spec.attr("custom_attributes")).is_none()) api_spec.attr("custom_attributes") = nb::dict();
    nb::object custom = api_spec.attr("custom_attributes");
    kvr::checked(PyObject_SetItem(custom.ptr(), name.ptr(), value.ptr()));
}

}  // namespace

// Gives None both when the path is not found and when the operation has no "x-kvr-" key, so a
// caller cannot tell the two apart from the result.
nb::object extract_api_spec_from_openapi(nb::handle spec, nb::handle endpoint, nb::handle method) {
    nb::object path_item = find_path_item(spec, helper().attr("normalize_endpoint")(endpoint));
    if (!path_item.is_valid()) return nb::none();
    nb::object operation = operation_of(path_item, method);
    nb::object api_spec = kvr::g(KVR_S("APISpec"))();
    bool has_api_spec = false;
    nb::object prefix = S("x-kvr-");
    nb::object it = kvr::take(PyObject_GetIter(kvr::own(operation.attr("items")()).ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        std::vector<nb::object> kv = unpack(nb::steal(raw), 2);
        if (!truthy(kv[0].attr("startswith")(prefix))) continue;
        // Set before the value is looked at: an operation whose only extension is a refused
        // "x-kvr-scope" still yields an APISpec, with that attribute left as constructed.
        has_api_spec = true;
        // 6 is the length of "x-kvr-", so "x-kvr-scope" becomes "scope". Change it together with
        // the prefix.
        nb::object name = kvr::take(PySequence_GetSlice(kv[0].ptr(), 6, PY_SSIZE_T_MAX));
        if (const Trait *t = trait_named(name))
            store_trait(api_spec, *t, kv[1]);
        else
            store_custom(api_spec, name, kv[1]);
    }
    // PyIter_Next gives null both at the end and on an error; this check keeps a failed iteration
    // from passing as a complete one.
    kvr::throw_if_error();
    return has_api_spec ? api_spec : nb::none();
}

// Gathers the parts through the helper's attributes, looked up at run time, so a method replaced
// on that object is the one called. Missing parts get empty defaults, which gives the result the
// same keys for every endpoint; only "api_spec" may be None.
nb::object generate_full_api_metadata(nb::handle spec, nb::handle endpoint, nb::handle method) {
    nb::object h = helper();
    nb::object args_meta = h.attr("generate_tool_args_metadata")(spec, endpoint, method);
    nb::object response_meta = h.attr("generate_api_return_meta")(spec, endpoint, method);
    nb::object additional = h.attr("extract_additional_metadata")(get(args_meta, "schema", nb::dict()), spec);
    nb::object summary = h.attr("metadata_summary_to_str")(additional);
    nb::object api_spec = h.attr("extract_api_spec_from_openapi")(spec, endpoint, method);
    nb::dict request, response, full;
    request["schema"] = get(args_meta, "schema", nb::dict());
    request["summary"] = get(args_meta, "summary", S(""));
    request["description"] = get(args_meta, "description", S(""));
    request["examples"] = get(args_meta, "examples", nb::list());
    response["schema"] = get(response_meta, "schema", nb::dict());
    response["description"] = get(response_meta, "description", S(""));
    response["examples"] = get(response_meta, "examples", nb::list());
    full["request"] = request;
    full["response"] = response;
    // A summary that is None or empty is stored as "".
    full["additional_metadata_summary"] = truthy(summary) ? summary : nb::object(S(""));
    full["api_spec"] = api_spec;
    return full;
}

// Returns (name, context, args_schema). A summary "List users" with the description "Returns all
// users" gives the name "List users" and the context "Request:\nDescription: Returns all users";
// without a description the context is just "Request:".
nb::object generate_langchain_tool_metadata(nb::handle structure, nb::handle spec, nb::handle endpoint,
                                            nb::handle method) {
    nb::object full = helper().attr("generate_full_api_metadata")(spec, endpoint, method);
    nb::object request = get(full, "request", nb::dict());
    nb::object args_schema = get(request, "schema", nb::dict());
    // The examples are left out of a shallow copy: the schema may be the
    // document's own dict, which the caller keeps using.
    nb::object examples = S("examples");
    if (contains(args_schema, examples)) {
        // Only the top level is copied, which is enough because only a top-level key is deleted;
        // nested values stay shared with the document. A schema that is not a dict loses the key
        // in place.
        if (PyDict_Check(args_schema.ptr())) args_schema = kvr::take(PyDict_Copy(args_schema.ptr()));
        kvr::checked(PyObject_DelItem(args_schema.ptr(), examples.ptr()));
    }
    nb::object name_from_url = get(structure, "api_name", S(""));
    nb::object name = get(request, "summary", S(""));
    if (!truthy(name)) {
        kvr::log(kvr::logger_of(kvr::g("OpenAPISpecHelper")), "warning",
                 fcat({S("Could not receive summary information of API endpoint '"), endpoint,
                       S("'\nPlease make sure that the endpoint is correct and it is documented in OpenAPI "
                         "(Swagger) spec.")}));
        // The name taken from the structure may itself be "", when that has no "api_name".
        name = name_from_url;
    }
    nb::object description = get(request, "description", S(""));
    nb::object context = S("Request:");
    if (truthy(description)) context = add(add(context, S("\nDescription: ")), to_str(description));
    return nb::make_tuple(name, context, args_schema);
}

// The order matters: the spec must be loaded before the endpoint taken from the same URL can be
// looked up in it.
nb::object generate_langchain_tool_metadata_from_url(nb::handle api_url, nb::handle api_token, nb::handle method) {
    nb::object h = helper();
    std::vector<nb::object> loaded =
        unpack(h.attr("load_spec_online")(nb::arg("api_url") = api_url, nb::arg("api_token") = api_token), 2);
    nb::object structure = loaded[0], spec = loaded[1];
    nb::object endpoint = h.attr("get_endpoint_from_url")(api_url);
    std::vector<nb::object> tool = unpack(
        h.attr("generate_langchain_tool_metadata")(nb::arg("structure") = structure, nb::arg("spec") = spec,
                                                   nb::arg("endpoint") = endpoint, nb::arg("method") = method),
        3);
    // The three-part tool result carries no APISpec, so it is read from the spec once more here.
    nb::object api_spec = h.attr("extract_api_spec_from_openapi")(spec, endpoint, method);
    return nb::make_tuple(tool[0], tool[1], tool[2], api_spec);
}

}  // namespace museforge::openapi
