// OpenAPISpecHelper's lower layer: an API URL taken apart (base URL, prefix,
// version, API name, endpoint), the API's OpenAPI document fetched from
// beside it, and single local references followed.
#include "openapi.hpp"

#include <string>

namespace museforge::openapi {

nb::object helper() { return kvr::g(KVR_S("OpenAPISpecHelper")); }

nb::object get(nb::handle mapping, const char *key, nb::handle dflt) {
    return mapping.attr(KVR_S("get"))(nb::str(key), dflt);
}

nb::object items(nb::handle mapping) { return kvr::take(PyDict_Items(mapping.ptr())); }

namespace {

// The fetch of a document waits this long to connect and for each read.
constexpr double FETCH_TIMEOUT_SEC = 10.0;
// A document larger than this is refused while it arrives.
constexpr Py_ssize_t MAX_DOCUMENT_BYTES = Py_ssize_t(16) << 20;

// The path segments of a parsed URL: its path split at "/", empty pieces
// dropped, so leading, trailing and doubled slashes leave no trace.
nb::list path_segments(nb::handle parsed) {
    nb::object pieces = kvr::own(parsed.attr("path")).attr("split")(S("/"));
    nb::list segments;
    nb::object it = kvr::take(PyObject_GetIter(pieces.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object piece = nb::steal(raw);
        if (truthy(piece)) segments.append(piece);
    }
    kvr::throw_if_error();
    return segments;
}

// The position of the first segment "api", or -1.
Py_ssize_t api_position(nb::handle segments) {
    Py_ssize_t n = PyList_GET_SIZE(segments.ptr());
    nb::str api("api");
    for (Py_ssize_t i = 0; i < n; ++i)
        if (eq(nb::handle(PyList_GET_ITEM(segments.ptr(), i)), api)) return i;
    return -1;
}

// A version segment starts with "v" or "V" and a decimal digit (what
// re.match(r"v\d+", s, re.IGNORECASE) accepts; the rest is not looked at).
bool is_version(nb::handle segment) {
    PyObject *s = segment.ptr();
    if (!PyUnicode_Check(s) || PyUnicode_GET_LENGTH(s) < 2) return false;
    Py_UCS4 first = PyUnicode_READ_CHAR(s, 0);
    return (first == 'v' || first == 'V') && Py_UNICODE_ISDECIMAL(PyUnicode_READ_CHAR(s, 1));
}

nb::object segment_at(nb::handle segments, Py_ssize_t i) {
    return i < PyList_GET_SIZE(segments.ptr()) ? nb::borrow(PyList_GET_ITEM(segments.ptr(), i)) : nb::object();
}

// "/" + the segments from `start` joined by "/" + "/".
nb::object endpoint_of(nb::handle segments, Py_ssize_t start) {
    nb::object rest = kvr::take(PyList_GetSlice(segments.ptr(), start, PY_SSIZE_T_MAX));
    return add(add(S("/"), S("/").attr("join")(rest)), S("/"));
}

// The body decoded as JSON; malformed text raises the HTTP client's JSON
// decoding error, as its response.json() does.
nb::object decode_document(nb::handle body) {
    nb::object json = kvr::g(KVR_S("json"));
    return kvr::try_except(
        json.attr("JSONDecodeError"), [&]() -> nb::object { return json.attr("loads")(body); },
        [&](nb::python_error &e) -> nb::object {
            nb::object err = nb::borrow(e.value());
            nb::object cls = kvr::own(kvr::g(KVR_S("requests")).attr("exceptions")).attr("JSONDecodeError");
            kvr::raise_obj(cls, cls(kvr::own(err.attr("msg")), kvr::own(err.attr("doc")), kvr::own(err.attr("pos"))));
        });
}

}  // namespace

nb::object parse_spec(nb::handle spec_str) {
    return kvr::try_except([&]() -> nb::object { return kvr::g(KVR_S("json")).attr("loads")(spec_str); },
                           [](nb::python_error &) -> nb::object { return nb::dict(); });
}

nb::object parse_api_structure(nb::handle api_url) {
    nb::object parsed = kvr::g(KVR_S("urlparse"))(api_url);
    nb::object scheme = parsed.attr("scheme"), netloc = parsed.attr("netloc");
    nb::object base_url = truthy(scheme) && truthy(netloc) ? add(add(scheme, S("://")), netloc) : nb::object(S(""));
    nb::list segments = path_segments(parsed);
    Py_ssize_t api = api_position(segments);
    if (api < 0) kvr::raise(PyExc_ValueError, "The provided URL does not contain an 'api' segment.");
    nb::object prefix = S("/").attr("join")(kvr::take(PyList_GetSlice(segments.ptr(), 0, api)));
    nb::object api_version = S(""), api_name = S("");
    if (nb::object candidate = segment_at(segments, api + 1); candidate.is_valid()) {
        if (is_version(candidate)) {
            api_version = candidate;
            if (nb::object name = segment_at(segments, api + 2); name.is_valid()) api_name = name;
        } else {
            api_name = candidate;
        }
    }
    nb::dict structure;
    structure["base_url"] = base_url;
    structure["prefix"] = prefix;
    structure["api_version"] = api_version;
    structure["api_name"] = api_name;
    return structure;
}

nb::object get_endpoint_from_url(nb::handle api_url) {
    nb::list segments = path_segments(kvr::g(KVR_S("urlparse"))(api_url));
    Py_ssize_t api = api_position(segments);
    if (api < 0) return endpoint_of(segments, 0);
    nb::object next = segment_at(segments, api + 1);
    return endpoint_of(segments, next.is_valid() && is_version(next) ? api + 2 : api + 1);
}

nb::object normalize_endpoint(nb::handle endpoint) {
    nb::object e = endpoint.attr("strip")();
    if (!truthy(e.attr("startswith")(S("/")))) e = add(S("/"), e);
    if (!truthy(e.attr("endswith")(S("/")))) e = add(e, S("/"));
    return e;
}

nb::object load_spec_online(nb::handle api_url, nb::handle api_token) {
    nb::object structure = helper().attr("parse_api_structure")(api_url);
    nb::object empty = S("");
    nb::object base_url = get(structure, "base_url", empty);
    nb::object prefix = get(structure, "prefix", empty);
    nb::object version = get(structure, "api_version", empty);
    nb::object spec_path = truthy(version) ? add(add(add(prefix, S("/api/")), version), S("/openapi.json"))
                                           : add(prefix, S("/api/openapi.json"));
    nb::object spec_url = kvr::g(KVR_S("urljoin"))(add(base_url, S("/")), spec_path);
    // The token goes in this request's header only: the gateway drops it
    // when a redirect leaves the origin, and nothing here logs it.
    nb::object headers = nb::none();
    if (truthy(api_token)) headers = kvr::bearer_headers(api_token);
    nb::dict kwargs;
    kwargs["headers"] = headers;
    kwargs["timeout"] = nb::make_tuple(FETCH_TIMEOUT_SEC, FETCH_TIMEOUT_SEC);
    // The body is read as it arrives and refused past the size limit
    // (counted after content decoding, so a compressed body cannot grow past
    // it), all within the two time-outs together.
    kvr::ReplyCall call{"The OpenAPI document call", false, MAX_DOCUMENT_BYTES, PyExc_ValueError,
                        "The OpenAPI document is larger than 16 MiB and was refused",
                        kvr::Redirects::Follow, "The OpenAPI document address"};
    nb::object response = kvr::bounded_request(call, kvr::g(KVR_S("requests")), "get", spec_url, kwargs);
    kvr::AtExit closer(response, "close");
    response.attr("raise_for_status")();
    return nb::make_tuple(structure, decode_document(response.attr("content")));
}

nb::object resolve_ref(nb::handle ref, nb::handle root) {
    nb::handle local = KVR_S("#/");
    if (!truthy(ref.attr(KVR_S("startswith"))(local))) kvr::raise(PyExc_ValueError, "Only local refs are supported");
    nb::object parts = ref.attr(KVR_S("lstrip"))(local).attr(KVR_S("split"))(KVR_S("/"));
    nb::object value = nb::borrow(root);
    nb::object it = kvr::take(PyObject_GetIter(parts.ptr()));
    while (PyObject *raw = PyIter_Next(it.ptr())) {
        nb::object part = nb::steal(raw);
        value = value.attr(KVR_S("get"))(part);
        if (value.is_none()) kvr::raise_obj(PyExc_ValueError, fcat({S("Reference "), ref, S(" could not be resolved")}));
    }
    kvr::throw_if_error();
    return value;
}

}  // namespace museforge::openapi
