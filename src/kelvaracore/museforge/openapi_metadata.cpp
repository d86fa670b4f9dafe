// OpenAPISpecHelper: the request (tool arguments) and the 200 reply (tool
// result) of one operation, and the enumerations and examples of a schema's
// direct properties as plain text.
#include "openapi.hpp"

namespace museforge::openapi {

nb::object find_path_item(nb::handle spec, nb::handle endpoint) {
    nb::object paths = get(spec, "paths", nb::dict());
    nb::object item = paths.attr(KVR_S("get"))(endpoint);
    if (truthy(item)) return item;
    nb::object it = kvr::take(PyObject_GetIter(paths.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object key = nb::steal(raw);
        if (truthy(key.attr("endswith")(endpoint))) {
            item = kvr::take(PyObject_GetItem(paths.ptr(), key.ptr()));
            break;
        }
    }
    kvr::throw_if_error();
    return truthy(item) ? item : nb::object();
}

nb::object operation_of(nb::handle path_item, nb::handle method) {
    return path_item.attr(KVR_S("get"))(method.attr("lower")(), nb::dict());
}

namespace {

nb::object not_found() {
    nb::dict result;
    result["schema"] = nb::dict();
    result["description"] = S("");
    result["examples"] = nb::list();
    return result;
}

// The "application/json" media type of an object with a "content" map.
nb::object json_media(nb::handle holder) {
    return get(get(holder, "content", nb::dict()), "application/json", nb::dict());
}

// A schema with a top-level reference comes back expanded (a new object);
// another truthy schema as it is; a falsy one as a new empty dict.
nb::object schema_rule(nb::handle schema, nb::handle spec) {
    if (PyDict_Check(schema.ptr()) && contains(schema, S("$ref")))
        return helper().attr("resolve_all_refs")(schema, spec);
    return truthy(schema) ? nb::borrow(schema) : nb::object(nb::dict());
}

// Examples held under "examples": a list as it is, a dict as the list of its
// values; anything else gives none.
nb::object examples_of(nb::handle value) {
    if (PyList_Check(value.ptr())) return nb::borrow(value);
    if (PyDict_Check(value.ptr())) return kvr::take(PyDict_Values(value.ptr()));
    return nb::list();
}

nb::object or_empty_list(nb::handle v) { return truthy(v) ? nb::borrow(v) : nb::object(nb::list()); }
nb::object or_empty_text(nb::handle v) { return truthy(v) ? nb::borrow(v) : nb::object(S("")); }

// The tool name of a summary: spaces become "-", and every character but
// ASCII letters, digits, "_" and "-" is dropped.
nb::object tool_name(nb::handle summary) {
    nb::object dashed = summary.attr("replace")(S(" "), S("-"));
    return kvr::g(KVR_S("re")).attr("sub")(S("[^a-zA-Z0-9_-]"), S(""), dashed);
}

// "    <key>: <value>": a list's elements as text joined by "; ".
nb::object detail_line(nb::handle key, nb::handle value) {
    nb::object text;
    if (PyList_Check(value.ptr())) {
        nb::list parts;
        nb::object it = kvr::take(PyObject_GetIter(value.ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) parts.append(to_str(nb::steal(raw)));
        kvr::throw_if_error();
        text = S("; ").attr("join")(parts);
    } else {
        text = to_str(value);
    }
    return add(add(add(S("    "), to_str(key)), S(": ")), text);
}

}  // namespace

nb::object generate_tool_args_metadata(nb::handle spec, nb::handle endpoint, nb::handle method) {
    nb::object path_item = find_path_item(spec, helper().attr("normalize_endpoint")(endpoint));
    if (!path_item.is_valid()) return not_found();
    nb::object operation = operation_of(path_item, method);
    nb::object summary = tool_name(get(operation, "summary", S("")));
    nb::object description = get(operation, "description", nb::none());
    if (!truthy(description)) description = summary;
    nb::object content = json_media(get(operation, "requestBody", nb::dict()));
    nb::object schema = schema_rule(get(content, "schema", nb::dict()), spec);
    nb::object examples = nb::list();
    nb::object key = S("examples");
    if (contains(content, key))
        examples = examples_of(kvr::take(PyObject_GetItem(content.ptr(), key.ptr())));
    else if (contains(schema, key))
        examples = examples_of(kvr::take(PyObject_GetItem(schema.ptr(), key.ptr())));
    nb::dict result;
    result["schema"] = schema;
    result["summary"] = summary;
    result["description"] = or_empty_text(description);
    result["examples"] = or_empty_list(examples);
    return result;
}

nb::object generate_api_return_meta(nb::handle spec, nb::handle endpoint, nb::handle method) {
    nb::object path_item = find_path_item(spec, helper().attr("normalize_endpoint")(endpoint));
    if (!path_item.is_valid()) return not_found();
    nb::object operation = operation_of(path_item, method);
    nb::object response = get(get(operation, "responses", nb::dict()), "200", nb::dict());
    nb::object description = get(response, "description", S(""));
    nb::object schema = schema_rule(get(json_media(response), "schema", nb::dict()), spec);
    // Reply examples are read from the schema only, never from the media type.
    nb::object examples = nb::list();
    nb::object key = S("examples");
    if (contains(schema, key)) examples = examples_of(kvr::take(PyObject_GetItem(schema.ptr(), key.ptr())));
    nb::dict result;
    result["schema"] = schema;
    result["description"] = or_empty_text(description);
    result["examples"] = or_empty_list(examples);
    return result;
}

nb::object extract_additional_metadata(nb::handle schema, nb::handle root_arg) {
    nb::object root = nb::borrow(root_arg.is_none() ? schema : root_arg);
    nb::object enum_key = S("enum"), examples_key = S("examples"), ref_key = S("$ref");
    nb::dict metadata, prop_metadata;
    nb::object props = get(schema, "properties", nb::dict());
    nb::object entries = props.attr("items")();
    nb::object it = kvr::take(PyObject_GetIter(entries.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        std::vector<nb::object> pair = unpack(nb::steal(raw), 2);
        nb::object def = pair[1];
        // A property that is a reference is read through its target (one
        // step, entries beside the "$ref" ignored); a broken one gives nothing.
        if (contains(def, ref_key))
            def = kvr::try_except(
                [&]() -> nb::object {
                    nb::object ref = kvr::take(PyObject_GetItem(def.ptr(), ref_key.ptr()));
                    return helper().attr("resolve_ref")(ref, root);
                },
                [](nb::python_error &) -> nb::object { return nb::dict(); });
        nb::dict extra;
        if (contains(def, enum_key)) extra["enum"] = kvr::take(PyObject_GetItem(def.ptr(), enum_key.ptr()));
        if (contains(def, examples_key))
            extra["examples"] = kvr::take(PyObject_GetItem(def.ptr(), examples_key.ptr()));
        if (PyDict_GET_SIZE(extra.ptr()) > 0) kvr::checked(PyObject_SetItem(prop_metadata.ptr(), pair[0].ptr(), extra.ptr()));
    }
    kvr::throw_if_error();
    if (PyDict_GET_SIZE(prop_metadata.ptr()) > 0) metadata["properties"] = prop_metadata;
    return metadata;
}

nb::object metadata_summary_to_str(nb::handle metadata) {
    nb::list lines;
    nb::object key = S("properties");
    if (contains(metadata, key)) {
        lines.append(S("Property metadata:"));
        nb::object props = kvr::take(PyObject_GetItem(metadata.ptr(), key.ptr()));
        nb::object it = kvr::take(PyObject_GetIter(kvr::own(props.attr("items")()).ptr()));
        while (PyObject *raw = PyIter_Next(it.ptr())) {
            std::vector<nb::object> prop = unpack(nb::steal(raw), 2);
            lines.append(add(add(S("- "), to_str(prop[0])), S(":")));
            nb::object details = kvr::take(PyObject_GetIter(kvr::own(prop[1].attr("items")()).ptr()));
            while (PyObject *d = PyIter_Next(details.ptr())) {
                std::vector<nb::object> kv = unpack(nb::steal(d), 2);
                lines.append(detail_line(kv[0], kv[1]));
            }
            kvr::throw_if_error();
        }
        kvr::throw_if_error();
    }
    return S("\n").attr("join")(lines);
}

}  // namespace museforge::openapi
