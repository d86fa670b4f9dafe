"""The package's record classes (pydantic models built on first use) give
before their build what the same models built at their definition give:
their signature (`inspect.signature`, `help()`), their JSON schema (their
own, a TypeAdapter's, a user's model holding one) and their validation."""
import importlib
import json

import pytest

from kelvaracore._records import Record

MODULES = ("kelvaracore.api_base", "kelvaracore.api_def", "kelvaracore.api_k8s", "kelvaracore.conf_model",
           "kelvaracore.sampling")


def record_classes():
    """(module, name) of every record class the package's modules export."""
    found = []
    for module in MODULES:
        for name, v in vars(importlib.import_module(module)).items():
            if not name.startswith("_") and isinstance(v, type) and issubclass(v, Record) and v.__module__ == module:
                found.append((module, name))
    return found


# What a fresh interpreter sees of every record class, as JSON. PLAIN: every
# record class built at its definition, as a plain pydantic model is.
REPORT = """
import importlib, inspect, json, pydoc
from typing import Optional
import pydantic
if {plain}:
    made = pydantic.ConfigDict
    pydantic.ConfigDict = lambda **kw: made(**dict(kw, defer_build=False))
from kelvaracore._records import Record

def outcome(f):
    try:
        return f()
    except Exception as e:
        return type(e).__name__ + ": " + str(e)

def help_line(cls):
    text = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    return next(line.strip(" |") for line in text.splitlines() if line.strip(" |").startswith(cls.__name__ + "("))

out = {{}}
# Last defined first: a class is met before the classes it holds are built.
for module, name in reversed({classes!r}):
    cls = getattr(importlib.import_module(module), name)
    class User(pydantic.BaseModel):
        held: Optional[cls] = None
    checks = {{
        "user's model schema": lambda: User.model_json_schema(),
        "TypeAdapter schema": lambda: pydantic.TypeAdapter(list[cls]).json_schema(),
        "schema": lambda: cls.model_json_schema(),
        "validates": lambda: repr(pydantic.TypeAdapter(cls).validate_python({{}})),
        "signature": lambda: str(inspect.signature(cls)),
        "help": lambda: help_line(cls),
    }}
    out[module + "." + name] = {{check: outcome(checks[check]) for check in {checks!r}}}
print(json.dumps(out))
"""

CLASSES = record_classes()


SCHEMAS = ("user's model schema", "TypeAdapter schema", "schema", "validates")
SIGNATURES = ("signature", "help")


_REPORTS = []  # made once for the module's rows (run_py is a fixture of each test)


@pytest.fixture
def reports(run_py):
    """{class: {check: outcome}} of the records as they are (each check met
    before anything built the class: the schemas and the signatures read in
    two interpreters), and of the records built at their definition."""
    def report(plain, checks):
        r = run_py(REPORT.format(plain=plain, classes=CLASSES, checks=checks))
        assert r.returncode == 0, r.stderr
        return json.loads(r.stdout)
    if not _REPORTS:
        deferred = report(False, SCHEMAS)
        for k, v in report(False, SIGNATURES).items():
            deferred[k].update(v)
        _REPORTS.extend([deferred, report(True, SCHEMAS + SIGNATURES)])
    return _REPORTS


def test_every_record_class_is_listed():
    assert len(CLASSES) > 40 and ("kelvaracore.api_base", "ChatCompletionResponse") in CLASSES


@pytest.mark.parametrize("module, name", CLASSES, ids=[n for _, n in CLASSES])
def test_a_record_class_before_its_build_is_a_plain_model(reports, module, name):
    deferred, plain = (report[f"{module}.{name}"] for report in reports)
    assert deferred == plain
    assert "(**data" not in deferred["signature"] and deferred["help"].startswith(f"{name}(")


# The first thing a fresh interpreter does with the chat records: the
# message default (made with model_construct of a class not built yet) is in
# every schema as the plain model writes it.
@pytest.mark.parametrize("code", [
    "ChatCompletionResponse.model_json_schema()",
    "ChatCompletionResponseChoice.model_json_schema()",
    "TypeAdapter(ChatCompletionResponseChoice).json_schema()",
    "TypeAdapter(list[ChatCompletionResponse]).json_schema()",
    "create_model('Mine', reply=(ChatCompletionResponse, None)).model_json_schema()",
    "create_model('Mine', choice=(ChatCompletionResponseChoice, None)).model_json_schema()",
])
def test_the_chat_records_first_schema(run_py, code):
    r = run_py(f"""
        import json
        from pydantic import TypeAdapter, create_model
        from kelvaracore.api_base import ChatCompletionResponse, ChatCompletionResponseChoice
        schema = {code}
        print(json.dumps(schema["$defs"]["ChatCompletionResponseChoice"]["properties"]["message"]["default"]
                         if "$defs" in schema and "ChatCompletionResponseChoice" in schema["$defs"]
                         else schema["properties"]["message"]["default"]))
        """)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == {"role": "assistant", "content": None}
