"""OpenAPI operations turned into tool metadata: request and reply metadata,
the property summary, the "x-kvr-" traits as an APISpec, the tool triple,
and the whole chain from an API URL against the chat stand-in."""
import copy

import pytest

from kelvaracore.api_base import APIExecutionTarget, APIRiskProfile, APIScope, APISpec
from kelvaracore.museforge import OpenAPISpecHelper as H

COLOR = {"type": "string", "enum": ["red", "green"], "examples": ["red"]}


def shop():
    """A document with one greeting operation under /my/hello/ and a few
    neighbours for the path look-up."""
    return {
        "openapi": "3.0.0",
        "paths": {
            "/my/hello/": {"post": {
                "summary": "Say hello!",
                "description": "Greets",
                "x-kvr-read-only": True,
                "x-kvr-owner-team": "data",
                "requestBody": {"content": {"application/json": {
                    "schema": {"$ref": "#/components/schemas/Hello"}}}},
                "responses": {"200": {"description": "The greeting", "content": {"application/json": {
                    "schema": {"type": "object", "examples": {"a": {"text": "hi"}, "b": {"text": "yo"}}},
                    "examples": {"ignored": {"value": 1}}}}}},
            }},
            "/orders": {"post": {"summary": "no trailing slash"}},
            "/a/orders/": {"get": {"summary": "first suffix"}},
            "/b/orders/": {"get": {"summary": "second suffix"}},
            "/b/": {"get": {"summary": "exact"}},
            "/x/b/": {"get": {"summary": "suffix of exact"}},
            "/empty/": {},
            "/z/empty/": {"post": {"summary": "after empty"}},
        },
        "components": {"schemas": {
            "Hello": {"type": "object", "examples": [{"name": "Ann"}],
                      "properties": {"name": {"type": "string", "examples": ["Ann", "Bo"]},
                                     "color": {"$ref": "#/components/schemas/Color"},
                                     "size": {"type": "integer", "enum": [1, 2]},
                                     "plain": {"type": "string"}}},
            "Color": COLOR,
        }},
    }


@pytest.mark.parametrize("endpoint, method, summary", [
    ("/b/", "get", "exact"),
    ("b", "GET", "exact"),
    ("  orders ", "get", "first-suffix"),
    ("hello", "POST", "Say-hello"),
])
def test_path_lookup(endpoint, method, summary):
    assert H.generate_tool_args_metadata(shop(), endpoint, method)["summary"] == summary


@pytest.mark.parametrize("spec, endpoint", [
    ({"paths": {"/orders": {"post": {}}}}, "/orders"),  # looked up as /orders/
    (shop(), "/empty/"),              # an empty exact item meets itself in the walk and ends it
    ({"openapi": "3.0.0"}, "/b/"),
    ({"paths": {"/b/": None}}, "/b/"),
])
def test_endpoints_not_found(spec, endpoint):
    expected = {"schema": {}, "description": "", "examples": []}
    assert H.generate_tool_args_metadata(spec, endpoint) == expected
    assert list(H.generate_tool_args_metadata(spec, endpoint)) == ["schema", "description", "examples"]
    assert H.generate_api_return_meta(spec, endpoint) == expected
    assert H.extract_api_spec_from_openapi(spec, endpoint) is None


def test_tool_args_of_the_greeting():
    doc = shop()
    before = copy.deepcopy(doc)
    meta = H.generate_tool_args_metadata(doc, "/my/hello/")
    assert list(meta) == ["schema", "summary", "description", "examples"]
    hello = doc["components"]["schemas"]["Hello"]
    assert meta["schema"] == {**hello, "properties": {**hello["properties"], "color": COLOR}}
    assert meta["schema"] is not hello
    assert meta["summary"] == "Say-hello" and meta["description"] == "Greets"
    assert meta["examples"] == [{"name": "Ann"}]
    assert doc == before


@pytest.mark.parametrize("operation, summary, description", [
    ({"summary": "List all\torders, now!", "description": ""}, "List-allorders-now", "List-allorders-now"),
    ({"summary": "Größe  prüfen_2"}, "Gre--prfen_2", "Gre--prfen_2"),
    ({"description": "only text"}, "", "only text"),
    ({}, "", ""),
])
def test_summary_becomes_a_tool_name(operation, summary, description):
    meta = H.generate_tool_args_metadata({"paths": {"/t/": {"post": operation}}}, "t")
    assert (meta["summary"], meta["description"]) == (summary, description)


def test_a_missing_operation_gives_all_four_keys_empty():
    assert H.generate_tool_args_metadata({"paths": {"/t/": {"get": {}}}}, "t") == {
        "schema": {}, "summary": "", "description": "", "examples": []}


def test_a_schema_without_top_level_reference_is_the_documents_own():
    schema = {"type": "object", "properties": {"c": {"$ref": "#/components/schemas/Color"}}}
    doc = {"paths": {"/t/": {"post": {"requestBody": {"content": {"application/json": {"schema": schema}}}}}}}
    assert H.generate_tool_args_metadata(doc, "t")["schema"] is schema


@pytest.mark.parametrize("media, examples", [
    ({"examples": {"one": {"value": {"a": 1}}, "two": {"value": {"a": 2}}}, "schema": {"examples": ["s"]}},
     [{"value": {"a": 1}}, {"value": {"a": 2}}]),
    ({"examples": [{"a": 1}], "schema": {"examples": ["s"]}}, [{"a": 1}]),
    ({"examples": "neither", "schema": {"examples": ["s"]}}, []),
    ({"schema": {"examples": ["s"]}}, ["s"]),
    ({"schema": {"examples": {"k": "v"}}}, ["v"]),
    ({"schema": {"type": "string"}}, []),
])
def test_request_examples(media, examples):
    doc = {"paths": {"/t/": {"post": {"requestBody": {"content": {"application/json": media}}}}}}
    got = H.generate_tool_args_metadata(doc, "t")["examples"]
    assert got == examples
    if isinstance(media.get("examples"), list):
        assert got is media["examples"]


@pytest.mark.parametrize("responses, expected", [
    ({"200": {"description": "ok", "content": {"application/json": {
        "schema": {"examples": [1, 2]}, "examples": {"x": {"value": 3}}}}}},
     {"schema": {"examples": [1, 2]}, "description": "ok", "examples": [1, 2]}),
    ({"200": {"content": {"application/json": {"schema": {"$ref": "#/c"}}}}},
     {"schema": {"examples": {"k": 4}}, "description": "", "examples": [4]}),
    ({"201": {"description": "made", "content": {"application/json": {"schema": {"type": "object"}}}}},
     {"schema": {}, "description": "", "examples": []}),
])
def test_reply_metadata_reads_examples_from_the_schema_only(responses, expected):
    doc = {"paths": {"/t/": {"post": {"responses": responses}}}, "c": {"examples": {"k": 4}}}
    assert H.generate_api_return_meta(doc, "/t/", "post") == expected


def test_additional_metadata_and_its_summary():
    doc = shop()
    hello = doc["components"]["schemas"]["Hello"]
    meta = H.extract_additional_metadata(hello, doc)
    assert meta == {"properties": {"name": {"examples": ["Ann", "Bo"]},
                                   "color": {"enum": ["red", "green"], "examples": ["red"]},
                                   "size": {"enum": [1, 2]}}}
    assert meta["properties"]["color"]["enum"] is doc["components"]["schemas"]["Color"]["enum"]
    assert H.metadata_summary_to_str(meta) == (
        "Property metadata:\n- name:\n    examples: Ann; Bo\n- color:\n    enum: red; green\n    examples: red\n"
        "- size:\n    enum: 1; 2")


@pytest.mark.parametrize("schema, root, expected", [
    ({"properties": {"a": {"$ref": "#/missing"}, "b": {"$ref": "#/C", "enum": ["beside"]}}}, {"C": {"type": "x"}}, {}),
    ({"C": {"enum": [1]}, "properties": {"a": {"$ref": "#/C"}}}, None, {"properties": {"a": {"enum": [1]}}}),
    ({"properties": {"a": {"$ref": "#/C"}}}, {"C": {"$ref": "#/D"}, "D": {"enum": [1]}}, {}),  # one step only
    ({"enum": [1], "properties": {}}, None, {}),
    ({}, None, {}),
])
def test_additional_metadata_through_references(schema, root, expected):
    assert H.extract_additional_metadata(schema, root) == expected


def test_summary_text():
    # the six-line example: one property with an enumeration and examples, one with an enumeration
    assert H.metadata_summary_to_str({"properties": {"color": {"enum": ["red", "green"], "examples": ["red"]},
                                                     "size": {"enum": [1, 2]}}}).split("\n") == [
        "Property metadata:", "- color:", "    enum: red; green", "    examples: red", "- size:", "    enum: 1; 2"]
    assert H.metadata_summary_to_str({}) == ""
    assert H.metadata_summary_to_str({"properties": {}}) == "Property metadata:"
    assert H.metadata_summary_to_str({"properties": {"p": {"enum": "abc", "x": {"k": [1]}}}}) == (
        "Property metadata:\n- p:\n    enum: abc\n    x: {'k': [1]}")
    with pytest.raises(TypeError):
        H.metadata_summary_to_str(None)


# --- operational traits -----------------------------------------------------------------------------

def traits(**extensions):
    op = {"summary": "t", **{k.replace("_", "-"): v for k, v in extensions.items()}}
    return H.extract_api_spec_from_openapi({"paths": {"/t/": {"post": op}}}, "t")


@pytest.mark.parametrize("key, value, attribute, stored", [
    ("x-kvr-read-only", "false", "read_only", True),
    ("x-kvr-read-only", False, "read_only", False),
    ("x-kvr-human-gated", [0], "human_gated", True),
    ("x-kvr-deterministic", 0, "deterministic", False),
    ("x-kvr-idempotent", {}, "idempotent", False),
    ("x-kvr-stateful", 1, "stateful", True),
    ("x-kvr-asynchronous", "yes", "asynchronous", True),
    ("x-kvr-disable-authentication", None, "disable_authentication", False),
    ("x-kvr-maturity-level", "3", "maturity_level", 3),
    ("x-kvr-maturity-level", 2.9, "maturity_level", 2),
    ("x-kvr-maturity-level", True, "maturity_level", 1),
    ("x-kvr-execution-target", "worker", "execution_target", APIExecutionTarget.worker),
    ("x-kvr-scope", "region", "scope", APIScope.region),
    ("x-kvr-risk-profile", "high", "risk_profile", APIRiskProfile.high),
    ("x-kvr-owner-team", "data", "custom_attributes", {"owner-team": "data"}),
    ("x-kvr-", [1], "custom_attributes", {"": [1]}),
    ("x-kvr-Read-Only", "x", "custom_attributes", {"Read-Only": "x"}),
])
def test_extensions_become_traits(key, value, attribute, stored):
    spec = H.extract_api_spec_from_openapi({"paths": {"/t/": {"post": {key: value}}}}, "t")
    assert isinstance(spec, APISpec)
    got = getattr(spec, attribute)
    assert got == stored and type(got) is type(stored)
    others = APISpec().model_dump()
    del others[attribute]
    assert {k: v for k, v in spec.model_dump().items() if k != attribute} == others


@pytest.mark.parametrize("name, value", [("execution-target", "moon"), ("scope", 3), ("risk-profile", None)])
def test_a_refused_enumeration_value_is_logged_and_skipped(records, name, value):
    spec = H.extract_api_spec_from_openapi({"paths": {"/t/": {"post": {"x-kvr-" + name: value}}}}, "t")
    assert spec.model_dump() == APISpec().model_dump()
    attribute = name.replace("-", "_")
    assert [(r.levelname, r.getMessage()) for r in records] == [("WARNING", f"Invalid {attribute} value: {value}")]


@pytest.mark.parametrize("value, error", [("high", ValueError), (None, TypeError), ([3], TypeError)])
def test_a_maturity_level_that_is_no_whole_number_ends_the_call(value, error):
    doc = {"paths": {"/t/": {"post": {"x-kvr-maturity-level": value}}}}
    with pytest.raises(error):
        H.extract_api_spec_from_openapi(doc, "t")
    with pytest.raises(error):
        H.generate_langchain_tool_metadata({}, doc, "t")


@pytest.mark.parametrize("operation", [{"summary": "no traits"}, {"X-KVR-read-only": True}, {"x-kv-scope": "user"}])
def test_an_operation_without_extensions_has_no_traits(operation):
    assert H.extract_api_spec_from_openapi({"paths": {"/t/": {"post": operation}}}, "/t/", "POST") is None


# --- full metadata and the tool triple -------------------------------------------------------------

def test_full_metadata_of_the_greeting():
    doc = shop()
    full = H.generate_full_api_metadata(doc, "hello")
    assert list(full) == ["request", "response", "additional_metadata_summary", "api_spec"]
    assert list(full["request"]) == ["schema", "summary", "description", "examples"]
    assert full["request"]["summary"] == "Say-hello" and full["request"]["examples"] == [{"name": "Ann"}]
    assert full["response"] == {"schema": {"type": "object", "examples": {"a": {"text": "hi"}, "b": {"text": "yo"}}},
                                "description": "The greeting", "examples": [{"text": "hi"}, {"text": "yo"}]}
    assert full["additional_metadata_summary"].startswith("Property metadata:\n- name:\n")
    assert full["api_spec"].read_only is True
    bare = H.generate_full_api_metadata(doc, "/nowhere/")
    assert bare == {"request": {"schema": {}, "summary": "", "description": "", "examples": []},
                    "response": {"schema": {}, "description": "", "examples": []},
                    "additional_metadata_summary": "", "api_spec": None}


def test_tool_metadata_twice_on_one_document():
    doc = {"paths": {"/t/": {"post": {"summary": "Do it", "requestBody": {"content": {"application/json": {
        "schema": {"type": "object", "examples": [{"a": 1}],
                   "properties": {"a": {"type": "integer", "examples": [1]}}}}}}}}}}
    before = copy.deepcopy(doc)
    first = H.generate_langchain_tool_metadata({"api_name": "t"}, doc, "t")
    second = H.generate_langchain_tool_metadata({"api_name": "t"}, doc, "t")
    assert first == second == ("Do-it", "Request:\nDescription: Do-it",
                               {"type": "object", "properties": {"a": {"type": "integer", "examples": [1]}}})
    assert doc == before
    assert H.generate_full_api_metadata(doc, "t")["request"]["examples"] == [{"a": 1}]


@pytest.mark.parametrize("structure, name", [({"api_name": "orders"}, "orders"), ({}, "")])
def test_a_request_without_summary_is_named_after_the_url(records, structure, name):
    doc = {"paths": {"/t/": {"post": {}}}}
    assert H.generate_langchain_tool_metadata(structure, doc, " t ") == (name, "Request:", {})
    assert [r.getMessage() for r in records if r.levelname == "WARNING"] == [
        "Could not receive summary information of API endpoint ' t '\n"
        "Please make sure that the endpoint is correct and it is documented in OpenAPI (Swagger) spec."]


def test_tool_metadata_from_the_url(chat_api):
    chat_api.reply("/apps/shop/api/v2/openapi.json", body=shop())
    name, context, schema, spec = H.generate_langchain_tool_metadata_from_url(
        chat_api.url + "/apps/shop/api/v2/hello", "T")
    assert (name, context) == ("Say-hello", "Request:\nDescription: Greets")
    assert "examples" not in schema and schema["properties"]["color"] == COLOR
    assert isinstance(spec, APISpec) and spec.read_only is True and spec.custom_attributes == {"owner-team": "data"}
    (req,) = chat_api.requests
    assert req.path == "/apps/shop/api/v2/openapi.json" and req.headers["authorization"] == "Bearer T"


def test_members_reach_each_other_through_the_class(monkeypatch):
    calls = []
    real = H.normalize_endpoint
    monkeypatch.setattr(H, "normalize_endpoint", staticmethod(lambda e: calls.append(e) or real(e)))
    H.generate_langchain_tool_metadata({}, shop(), "hello")
    assert calls == ["hello"] * 3
