"""OpenAPI documents: API URLs taken apart, the document fetched from beside
the API (against the chat stand-in serving documents), and references
followed and expanded, cycles and blow-ups included."""
import copy
import json
import time

import pytest
import requests

from kelvaracore.museforge import OpenAPISpecHelper as H
from standins.chat_api import SILENT, ChatAPI

BASE = "http://user:pw@h.example:8080"


@pytest.mark.parametrize("url, structure, endpoint", [
    (BASE + "/apps/shop/api/v2/orders/", (BASE, "apps/shop", "v2", "orders"), "/orders/"),
    (BASE + "/apps/shop/api/orders/items", (BASE, "apps/shop", "", "orders"), "/orders/items/"),
    ("/api/V10/orders/42/lines", ("", "", "V10", "orders"), "/orders/42/lines/"),
    (BASE + "//apps//shop/api/v1beta/orders", (BASE, "apps/shop", "v1beta", "orders"), "/orders/"),
    (BASE + "/api/vision/", (BASE, "", "", "vision"), "/vision/"),
    (BASE + "/x/api/v3", (BASE, "x", "v3", ""), "//"),
    (BASE + "/x/api/", (BASE, "x", "", ""), "//"),
    (BASE + "/api/x/api/v1/y", (BASE, "", "", "x"), "/x/api/v1/y/"),
    (BASE + "/apps/shop/orders", None, "/apps/shop/orders/"),
    (BASE + "/API/v1/orders", None, "/API/v1/orders/"),
    # the query, fragment and ";" parameters are not part of the path
    ("https://h:1/api/v2/o/p?x=/api/v9#f/g", ("https://h:1", "", "v2", "o"), "/o/p/"),
    ("https://h/api/o/p;v=1", ("https://h", "", "", "o"), "/o/p/"),
    ("http:///api/o", ("", "", "", "o"), "/o/"),          # scheme without authority
    ("//h/api/o", ("", "", "", "o"), "/o/"),              # authority without scheme
    ("/api/v\u0663/o", ("", "", "v\u0663", "o"), "/o/"),    # any decimal digit makes a version
])
def test_api_url_structure_and_endpoint(url, structure, endpoint):
    assert H.get_endpoint_from_url(url) == endpoint
    if structure is None:
        with pytest.raises(ValueError, match=r"^The provided URL does not contain an 'api' segment\.$"):
            H.parse_api_structure(url)
        return
    got = H.parse_api_structure(url)
    assert list(got) == ["base_url", "prefix", "api_version", "api_name"]
    assert tuple(got.values()) == structure


@pytest.mark.parametrize("raw, expected", [
    ("orders", "/orders/"), ("  shop/orders \t", "/shop/orders/"), ("/orders/", "/orders/"),
    ("", "/"), ("   ", "/"), ("/", "/"), ("//", "//"), ("a//b", "/a//b/"),
])
def test_normalize_endpoint(raw, expected):
    assert H.normalize_endpoint(raw) == expected


@pytest.mark.parametrize("text, expected", [
    ('{"openapi": "3.0.0", "paths": {}}', {"openapi": "3.0.0", "paths": {}}),
    ("[1, 2]", [1, 2]),
    ("{not json", {}),
    (None, {}),
    (b"\xff", {}),
])
def test_parse_spec(text, expected):
    assert H.parse_spec(text) == expected


# --- fetching the document ----------------------------------------------------------------

@pytest.mark.parametrize("path, doc_path", [
    ("/apps/shop/api/v2/orders/", "/apps/shop/api/v2/openapi.json"),
    ("/api/orders", "/api/openapi.json"),
    ("/api", "/api/openapi.json"),
])
@pytest.mark.parametrize("token, sent", [(None, None), ("", None), ("T", "Bearer T"), (42, "Bearer 42")])
def test_load_fetches_the_document_beside_the_api(chat_api, log_records, path, doc_path, token, sent):
    logged = log_records("")
    doc = {"openapi": "3.0.0", "paths": {"/orders/": {}}}
    chat_api.reply(doc_path, body=doc)
    structure, got = H.load_spec_online(chat_api.url + path, token)
    assert structure == H.parse_api_structure(chat_api.url + path)
    assert got == doc
    (req,) = chat_api.requests
    assert (req.method, req.path) == ("GET", doc_path)
    assert req.headers.get("authorization") == sent
    assert not any(str(token) in r.getMessage() for r in logged if token)


def test_the_token_stays_with_the_documents_host(chat_api):
    with ChatAPI() as other:
        other.reply("/moved.json", body={"paths": {}})
        chat_api.reply("/api/openapi.json", status=302, body="",
                       headers={"Location": other.url.replace("127.0.0.1", "localhost") + "/moved.json"})
        assert H.load_spec_online(chat_api.url + "/api/o", "T")[1] == {"paths": {}}
    assert chat_api.requests[0].headers["authorization"] == "Bearer T"
    assert [r.path for r in other.requests] == ["/moved.json"]
    assert "authorization" not in other.requests[0].headers


def test_load_returns_any_json_value_second(chat_api):
    chat_api.reply("/api/openapi.json", body=[1, "two"])
    assert H.load_spec_online(api_url=chat_api.url + "/api/x", api_token="t") == (
        {"base_url": chat_api.url, "prefix": "", "api_version": "", "api_name": "x"}, [1, "two"])


def test_load_refuses_urls_before_sending_anything(chat_api):
    with pytest.raises(ValueError, match="'api' segment"):
        H.load_spec_online(chat_api.url + "/apps/shop/orders")
    with pytest.raises(requests.exceptions.MissingSchema):
        H.load_spec_online("/apps/shop/api/v2/orders/", "T")
    assert chat_api.requests == []


def test_load_passes_on_the_clients_errors(chat_api):
    chat_api.reply("/api/openapi.json", status=403, body={"detail": "no"})
    with pytest.raises(requests.HTTPError, match="403"):
        H.load_spec_online(chat_api.url + "/api/o", "T")
    chat_api.reply("/api/openapi.json", body="<html>not json</html>")
    with pytest.raises(requests.exceptions.JSONDecodeError) as e:
        H.load_spec_online(chat_api.url + "/api/o", "T")
    assert isinstance(e.value, json.JSONDecodeError) and e.value.pos == 0


MIB = 1 << 20


def test_load_refuses_a_document_over_16_mib_as_it_arrives(chat_api):
    chat_api.reply("/api/openapi.json", pieces=[b"[" + b" " * (MIB - 1)] + [b" " * MIB] * 16 + [b"]"])
    with pytest.raises(ValueError) as e:
        H.load_spec_online("http://user:secret@" + chat_api.url.split("//")[1] + "/api/o", "T")
    assert "16 MiB" in str(e.value) and "secret" not in str(e.value) and "/api" not in str(e.value)
    # exactly 16 MiB is a document
    chat_api.reply("/api/openapi.json", pieces=[b'"' + b"a" * (MIB - 1)] + [b"a" * MIB] * 14 + [b"a" * (MIB - 1) + b'"'])
    assert len(H.load_spec_online(chat_api.url + "/api/o")[1]) == 16 * MIB - 2


def test_load_gives_up_on_a_silent_server(chat_api):
    chat_api.reply("/api/openapi.json", body=SILENT)
    start = time.monotonic()
    with pytest.raises(requests.exceptions.Timeout):
        H.load_spec_online(chat_api.url + "/api/o", "T")
    assert 9 <= time.monotonic() - start < 20


# --- references -------------------------------------------------------------------------------

ROOT = {
    "components": {"schemas": {"A": {"type": "string"}, "E": {}, "Z": 0, "F": False, "S": "", "N": None,
                               "L": [{"x": 1}]}},
    "": {"empty": "key"},
}


@pytest.mark.parametrize("ref, expected", [
    ("#/components/schemas/A", {"type": "string"}),
    ("#///components/schemas/A", {"type": "string"}),
    ("#/", {"empty": "key"}),
    ("#/components/schemas/E", {}),
    ("#/components/schemas/Z", 0),
    ("#/components/schemas/F", False),
    ("#/components/schemas/S", ""),
])
def test_resolve_ref_returns_the_target_itself(ref, expected):
    got = H.resolve_ref(ref, ROOT)
    assert got == expected and type(got) is type(expected)
    if isinstance(expected, dict):
        assert any(got is v for v in [*ROOT["components"]["schemas"].values(), ROOT[""]])


@pytest.mark.parametrize("ref, root, error, message", [
    ("other.json#/A", ROOT, ValueError, "^Only local refs are supported$"),
    ("#components/A", ROOT, ValueError, "^Only local refs are supported$"),
    ("#/components/schemas/missing", ROOT, ValueError,
     "^Reference #/components/schemas/missing could not be resolved$"),
    ("#/components/schemas/N", ROOT, ValueError, "could not be resolved"),
    ("#/", {}, ValueError, "^Reference #/ could not be resolved$"),
    ("#/components/schemas/L/0", ROOT, AttributeError, "list"),
])
def test_resolve_ref_errors(ref, root, error, message):
    with pytest.raises(error, match=message):
        H.resolve_ref(ref, root)


DOC = {
    "components": {"schemas": {
        "Pet": {"type": "object", "description": "a pet", "required": ["name"],
                "properties": {"name": {"$ref": "#/components/schemas/Name"}}},
        "Alias": {"$ref": "#/components/schemas/Pet", "description": "alias"},
        "Name": {"type": "string", "maxLength": 9},
        "Node": {"type": "object", "properties": {"child": {"$ref": "#/components/schemas/Node"},
                                                  "label": {"$ref": "#/components/schemas/Name"}}},
        "Ping": {"type": "object", "properties": {"pong": {"$ref": "#/components/schemas/Pong"}}},
        "Pong": {"type": "object", "properties": {"ping": {"$ref": "#/components/schemas/Ping"}}},
        "Self": {"$ref": "#/components/schemas/Self", "title": "self"},
        "List": [],
    }},
}
NAME = {"type": "string", "maxLength": 9}
PET = {"type": "object", "description": "a pet", "required": ["name"], "properties": {"name": NAME}}


def resolve(schema, root=DOC):
    """resolve_all_refs, checking that the inputs are left unchanged and that
    every dict and list of the result is a new object."""
    before = copy.deepcopy((schema, root))
    got = H.resolve_all_refs(schema, root)
    assert (schema, root) == before

    def inputs(v, seen):
        if isinstance(v, (dict, list)):
            seen.add(id(v))
            for x in (v.values() if isinstance(v, dict) else v):
                inputs(x, seen)
        return seen

    old = inputs(root, inputs(schema, set()))

    def fresh(v):
        if isinstance(v, (dict, list)):
            assert id(v) not in old
            for x in (v.values() if isinstance(v, dict) else v):
                fresh(x)

    fresh(got)
    return got


def test_resolve_all_follows_chains_and_siblings_win_in_the_targets_key_order():
    got = resolve({"$ref": "#/components/schemas/Alias", "required": [], "example": {"name": "rex"}})
    assert got == {"type": "object", "description": "alias", "required": [], "properties": {"name": NAME},
                   "example": {"name": "rex"}}
    assert list(got) == ["type", "description", "required", "properties", "example"]
    # references nested anywhere, also in lists and among siblings
    got = resolve({"anyOf": [{"$ref": "#/components/schemas/Name"}, {"type": "null"}],
                   "items": {"$ref": "#/components/schemas/Name", "x": {"$ref": "#/components/schemas/Name"}}})
    assert got == {"anyOf": [NAME, {"type": "null"}], "items": {**NAME, "x": NAME}}


@pytest.mark.parametrize("ref", ["#/components/schemas/Missing", "http://elsewhere/x.json#/A",
                                 "#/components/schemas/List/0", 7, None])
def test_resolve_all_drops_broken_references_keeping_their_siblings(ref):
    assert resolve({"$ref": ref}) == {}
    assert resolve({"a": {"$ref": ref, "description": "kept"}, "b": [{"$ref": ref}]}) == {
        "a": {"description": "kept"}, "b": [{}]}


def test_resolve_all_keeps_a_self_reference_as_a_reference():
    node = resolve({"$ref": "#/components/schemas/Node"})
    assert node == {"type": "object", "properties": {"child": {"$ref": "#/components/schemas/Node"},
                                                     "label": NAME}}
    # through another schema, and a reference to itself with a sibling
    assert resolve({"$ref": "#/components/schemas/Ping"}) == {"type": "object", "properties": {"pong": {
        "type": "object", "properties": {"ping": {"$ref": "#/components/schemas/Ping"}}}}}
    assert resolve({"$ref": "#/components/schemas/Self", "description": {"$ref": "#/components/schemas/Name"}}) == {
        "$ref": "#/components/schemas/Self", "title": "self", "description": NAME}
    # the whole document, with each cycle kept once
    whole = resolve(DOC, None)
    assert whole["components"]["schemas"]["Node"]["properties"]["child"]["properties"]["child"] == {
        "$ref": "#/components/schemas/Node"}
    # the same target twice side by side is no cycle
    assert resolve({"a": {"$ref": "#/components/schemas/Name"}, "b": {"$ref": "#/components/schemas/Name"}}) == {
        "a": NAME, "b": NAME}


def test_resolve_all_refuses_a_document_that_expands_past_a_million_values():
    levels = {f"L{i}": {"a": {"$ref": f"#/L{i + 1}"}, "b": {"$ref": f"#/L{i + 1}"}} for i in range(30)}
    levels["L30"] = {"type": "string"}
    with pytest.raises(ValueError, match="1000000"):
        H.resolve_all_refs({"$ref": "#/L0"}, levels)
    levels["L15"] = {"type": "string"}  # 2**15 copies stay under the cap
    assert H.resolve_all_refs({"$ref": "#/L0"}, levels)["a"]["b"]["a"]["a"]["b"]


def test_resolve_all_walks_a_deep_document_without_recursion():
    deep = leaf = {}
    for _ in range(100_000):
        leaf["n"] = [{"$ref": "#/t"}, {}]
        leaf = leaf["n"][1]
    root = {"t": {"k": 1}, "d": deep}
    got = H.resolve_all_refs(deep, root)
    assert got["n"][0] == {"k": 1} and got["n"][1]["n"][1]["n"][0] == {"k": 1}


@pytest.mark.parametrize("target", [[], [1], "text", 3, True])
def test_resolve_all_raises_for_a_target_that_is_no_mapping(target):
    with pytest.raises(TypeError, match="is not a mapping"):
        H.resolve_all_refs({"$ref": "#/t"}, {"t": target})


@pytest.mark.parametrize("value", ["text", 3, None, (1, {"$ref": "#/x"})])
def test_resolve_all_returns_other_values_as_they_are(value):
    assert H.resolve_all_refs(value) is value


def test_resolve_all_without_root_resolves_against_the_schema():
    schema = {"defs": {"X": {"type": "integer"}}, "p": {"$ref": "#/defs/X", "minimum": 1}}
    assert resolve(schema, None) == {"defs": {"X": {"type": "integer"}}, "p": {"type": "integer", "minimum": 1}}
