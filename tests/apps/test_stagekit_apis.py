"""App API functions: the decorator and registry, loading an app folder,
local calls and the payload analysis of one function."""
import __future__
import asyncio
import sys

import pytest

from kelvaracore.api_base import APISpec
from kelvaracore.stagekit import ApiFuncMeta, ApiModuleHelper, apps

ORDERS = '''
from pydantic import BaseModel
from kelvaracore.stagekit import apps

class Order(BaseModel):
    n: int

@apps.api("/orders/create")
async def create(payload: Order, requestor: dict, **kwargs):
    return {"n": payload["n"] * 2, "who": requestor, "request": kwargs["request"]}
'''
TRAP = "raise SystemExit('this file must never run')\n"


# -- the decorator and the registry --------------------------------------------------

@pytest.mark.parametrize("path, message", [
    ("hello", "API path 'hello' must start with forward slash (/) E.g. '/hello'"),
    ("/", "API path '/' definition cannot end with forward slash."),
    ("/hello/", "API path '/hello/' definition cannot end with forward slash."),
])
def test_api_refuses_bad_paths(path, message):
    with pytest.raises(ValueError) as e:
        apps.api(path)
    assert str(e.value).startswith(message)


def test_api_marks_the_same_function_and_keeps_an_inner_spec():
    spec = APISpec(read_only=True)

    async def f():
        pass
    assert apps.api("/a//b")(f) is f and f.__kvr_api_path__ == "/a//b"
    assert not hasattr(f, "__kvr_api_spec__")
    outer = apps.api("/Hello World")(apps.api("/inner", spec)(f))
    assert outer is f and f.__kvr_api_path__ == "/Hello World" and f.__kvr_api_spec__ is spec
    record = ApiFuncMeta("m.py", "/x", f)
    assert str(record) == "f() for API path /x"
    assert (record.api_spec, record.payload_pydantic_type) == (None, None)


# -- loading an app folder ------------------------------------------------------------

def test_loading_walks_sorted_skips_the_ui_and_registers_in_order(write_app, apps_log):
    def api(path):
        return f"from kelvaracore.stagekit import apps\n@apps.api('{path}')\nasync def f(payload): pass\n"
    root = write_app({
        "Home.py": TRAP, "pages/p.py": TRAP, "db/models.py": TRAP, ".venv/x.py": TRAP,
        "sub/Home.py": TRAP, "sub/pages/q.py": TRAP, "sub/Pages/c.py": api("/c"), "sub/home.py": api("/home"),
        "b.py": api("/b"), "B.py": api("/B"), "a.py": api("/a"), "notes.txt": TRAP,
        "plain.py": "x = 1\n",
    })
    registry = ApiModuleHelper.load_api_modules(str(root))
    assert registry is ApiModuleHelper.registry
    assert list(registry) == ["/B", "/a", "/b", "/home", "/c"]
    assert registry["/c"].module_path == str(root / "sub" / "Pages" / "c.py")
    skips = [m for m in apps_log.messages("DEBUG") if m.startswith("Skipping")]
    assert sorted(skips) == sorted([
        "Skipping 'db' to analyze for APIs.", "Skipping 'pages' to analyze for APIs.",
        "Skipping 'pages' to analyze for APIs.",
        f"Skipping directory '{root / 'Home.py'}' to analyze for APIs.",
        f"Skipping directory '{root / 'sub' / 'Home.py'}' to analyze for APIs."])
    assert f"No APIs found in {root / 'plain.py'}" in apps_log.messages("DEBUG")
    assert not apps_log.messages("INFO")
    assert ApiModuleHelper.has_apis()
    assert ApiModuleHelper.get_api_handler("/a") is registry["/a"]
    assert ApiModuleHelper.get_api_handler("/a/") is None
    # A later load replaces everything, also with nothing.
    empty = write_app({"readme.md": "x"}, name="empty")
    assert ApiModuleHelper.load_api_modules(str(empty)) == {} and not ApiModuleHelper.has_apis()


DUPLICATE = {
    "a.py": "from kelvaracore.stagekit import apps\n@apps.api('/x')\nasync def one(payload): return 1\n",
    "b.py": "from kelvaracore.stagekit import apps\n@apps.api('/x')\ndef two(payload): return 2\n",
}


def test_strict_loading_stops_at_a_duplicate_path(write_app):
    root = write_app(DUPLICATE)
    with pytest.raises(SystemError, match=r"^API path '/x' in file '.*b\.py' is a duplicate\. Please change"):
        ApiModuleHelper.load_api_modules(str(root))
    assert list(ApiModuleHelper.registry) == ["/x"]


def test_lenient_loading_logs_and_keeps_the_first_async_function(write_app, apps_log):
    root = write_app(DUPLICATE)
    registry = ApiModuleHelper.load_api_modules(str(root), strict=False)
    assert registry["/x"].api_function.__name__ == "one"
    assert apps_log.messages("WARNING")[0].endswith(
        " Overriding the previous binding. This can cause unexpected behaviour.")
    assert apps_log.messages("ERROR") == [
        f"Function for API path '/x' in file '{root / 'b.py'}' is not async. Please define function async, "
        "e.g. 'async def two():' instead of 'def two():' This function will be ignored."]
    assert not any(m.startswith("No APIs found") for m in apps_log.messages())


def test_a_broken_file_costs_only_its_own_apis(write_app, apps_log):
    root = write_app({"a.py": "import no_such_module_here\n", "b.py": DUPLICATE["a.py"],
                      "c.py": "from kelvaracore.stagekit import apps\n@apps.api('bad')\nasync def f(): pass\n"})
    assert list(ApiModuleHelper.load_api_modules(str(root))) == ["/x"]
    errors = [r for r in apps_log.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == [
        f"API search: could not load module 'a' from '{root / 'a.py'}'.",
        f"API search: could not load module 'c' from '{root / 'c.py'}'."]
    assert all(r.exc_info for r in errors)


def test_same_named_files_are_separate_modules_outside_the_module_table(write_app):
    src = "from kelvaracore.stagekit import apps\nWHERE = __file__\n@apps.api('{p}')\nasync def f(): return WHERE\n"
    root = write_app({"one/util.py": src.format(p="/one"), "two/util.py": src.format(p="/two")})
    registry = ApiModuleHelper.load_api_modules(str(root))
    assert asyncio.run(registry["/one"].api_function()).endswith("one/util.py")
    assert asyncio.run(registry["/two"].api_function()).endswith("two/util.py")
    assert "util" not in sys.modules or not getattr(sys.modules["util"], "__file__", "").startswith(str(root))


def test_refresh_reloads_a_known_module_of_the_same_file_only(write_app, monkeypatch):
    root = write_app({"appmod_x.py": "from kelvaracore.stagekit import apps\nimport appmod_x_dep\n"
                                     "@apps.api('/v')\nasync def v(): return appmod_x_dep.V\n",
                      "appmod_x_dep.py": "V = 1\n"})
    monkeypatch.syspath_prepend(str(root))
    import appmod_x_dep
    monkeypatch.setitem(sys.modules, "appmod_x_dep", appmod_x_dep)
    (root / "appmod_x_dep.py").write_text("V = 2\n")
    ApiModuleHelper.load_api_modules(str(root), refresh=True)
    # the dependency file, known to the module table, held no API: its entry is gone,
    # so the API module's own import read the file as it is now
    assert asyncio.run(ApiModuleHelper.registry["/v"].api_function()) == 2


def test_refresh_drops_an_api_deleted_from_a_known_module(write_app, monkeypatch):
    api = "@apps.api('/{0}')\nasync def {0}(): return '{0}'\n"
    head = "from kelvaracore.stagekit import apps\n"
    root = write_app({"appmod_gone.py": head + api.format("new") + api.format("old")})
    monkeypatch.syspath_prepend(str(root))
    import appmod_gone
    monkeypatch.setitem(sys.modules, "appmod_gone", appmod_gone)
    (root / "appmod_gone.py").write_text(head + api.format("new"))
    assert list(ApiModuleHelper.load_api_modules(str(root), refresh=True)) == ["/new"]
    # the module known to the interpreter was reloaded: its new function is the one registered
    assert ApiModuleHelper.registry["/new"].api_function is appmod_gone.new
    with pytest.raises(ValueError, match="^No API handler found for path: /old$"):
        apps.test_api("/old", None, requestor={}, api_folder=str(root))


# -- local calls --------------------------------------------------------------------

def test_test_api_calls_the_function_without_running_the_ui(write_app, monkeypatch):
    root = write_app({"orders.py": ORDERS, "Home.py": TRAP, "pages/p.py": TRAP})
    result = apps.test_api("/orders/create/", {"n": 1}, requestor={}, api_folder=str(root))
    assert result == {"n": 2, "who": {}, "request": None}
    assert ApiModuleHelper.get_api_handler("/orders/create").payload_pydantic_type.__name__ == "Order"
    monkeypatch.chdir(root)
    monkeypatch.setenv("KVR_USER_EMAIL", "ada@example.com")
    monkeypatch.setenv("KVR_USER_ID", "7")
    monkeypatch.delenv("KVR_USERNAME", raising=False)
    assert apps.test_api("/orders/create", {"n": 2}, api_folder="")["who"] == {
        "username": "ada", "email": "ada@example.com", "user_id": 7, "admin": True}


def test_test_api_errors(write_app, apps_log, monkeypatch):
    monkeypatch.delenv("KVR_USER_EMAIL", raising=False)
    import threading
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(args.exc_value))
    root = write_app({"a.py": "from kelvaracore.stagekit import apps\n"
                              "@apps.api('/boom')\nasync def boom(**kw): raise RuntimeError('inside')\n"
                              "@apps.api('/who')\nasync def who(requestor, **kw): return requestor\n"})
    with pytest.raises(ValueError, match=r"^No API handler found for path: /nothing/$"):
        apps.test_api("/nothing//", None, api_folder=str(root))
    assert apps.test_api("/boom", None, api_folder=str(root)) is None
    assert [str(e) for e in seen] == ["inside"]  # reported by the thread's hook, not raised
    assert apps.test_api("/who", None, api_folder=str(root)) == {}
    assert set(apps_log.messages("WARNING")) == {
        "No requestor param was provided and could not auto-populate it either. Will use empty dictionary."}


def test_test_api_inside_a_running_event_loop(write_app):
    root = write_app({"orders.py": ORDERS})

    async def caller():
        return apps.test_api("/orders/create", {"n": 5}, requestor={"u": 1}, api_folder=str(root))
    assert asyncio.run(caller())["n"] == 10


# -- payload analysis ------------------------------------------------------------------

MODELS = '''
from typing import Any, List, Optional, Union
from pydantic import BaseModel
import types
class A(BaseModel):
    x: int = 0
class B(BaseModel):
    y: int = 0
schemas = types.SimpleNamespace(A=A)
'''


@pytest.mark.parametrize("annotation, result, levels", [
    ("A", "A", ["INFO"]),
    ("A | None", "A", ["DEBUG", "INFO"]),
    ("None | A", None, ["INFO", "WARNING"]),
    ("Optional[A]", "A", ["INFO", "INFO"]),
    ("Union[A, B]", "B", ["INFO", "INFO", "INFO"]),
    ("Optional[schemas.A]", None, ["INFO", "WARNING"]),
    ("schemas.A", "A", ["DEBUG", "INFO"]),
    ("List[A]", None, ["INFO", "WARNING"]),
    ("'A'", None, ["INFO", "WARNING"]),
    ("dict", None, []),
    ("str", None, ["WARNING"]),
    ("BaseModel", "BaseModel", ["INFO"]),
    ("Undefined", None, ["WARNING", "WARNING"]),
])
def test_payload_model_from_the_annotation(annotation, result, levels, apps_log):
    ns = {}
    exec(MODELS, ns)
    ns["__name__"] = "app_models"
    code = f"async def f(request, payload: {annotation}, **kwargs):\n    pass\n"
    exec(compile(code, "<api>", "exec", flags=__future__.annotations.compiler_flag), ns)
    found = _analyze(ns, code, ns["f"], apps_log)
    assert (found.__name__ if found else None) == result
    assert [lv for lv, _ in apps_log.pairs()] == levels


def _analyze(ns, code, func, apps_log, log_info=True):
    import inspect
    import linecache
    linecache.cache["<api>"] = (len(code), None, code.splitlines(True), "<api>")
    assert inspect.getsource(func)
    return ApiModuleHelper.analyze_function("/p", func, "m.py", ns, log_info=log_info)


def test_payload_messages_and_missing_forms(apps_log):
    ns = {}
    exec(MODELS, ns)
    for code in ("async def f(request, **kwargs):\n    pass\n", "async def f(*, payload):\n    pass\n"):
        exec(compile(code, "<api>", "exec"), ns)
        assert _analyze(ns, code, ns["f"], apps_log, log_info=False) is None
    code = "async def f(payload):\n    pass\n"
    exec(compile(code, "<api>", "exec"), ns)
    assert _analyze(ns, code, ns["f"], apps_log, log_info=False) is None
    assert [lv for lv, _ in apps_log.pairs()] == ["DEBUG"] * 3
    assert apps_log.messages()[0].startswith("API '/p f()' does not have a payload param defined.")
    assert apps_log.messages()[2].startswith("API '/p f()' (in m.py) has payload param defined, but without")
    code = "def f(payload):\n    pass\n"
    exec(compile(code, "<api>", "exec"), ns)
    with pytest.raises(ValueError, match=r"^Could not load API '/p f\(\)' \(in m\.py\)\.$"):
        _analyze(ns, code, ns["f"], apps_log)


# -- the app analysis --------------------------------------------------------------------

CONSUMER = '''
from kelvaracore.api_base import MQConfig
async def on_order(message):
    pass
on_order.__mq_config__ = MQConfig(queue="orders")
'''


def test_analyze_reports_apis_consumers_and_pages(write_app, apps_log):
    root = write_app({"orders.py": ORDERS, "consumers.py": CONSUMER, "Home.py": TRAP,
                      "pages/b.py": TRAP, "pages/A.py": TRAP, "pages/notes.txt": "", "pages/extra/c.py": TRAP})
    assert apps.analyze(str(root)) is None
    info = apps_log.messages("INFO")
    assert "Located a total of 1 API endpoints." in info
    assert "Located a total of 1 MQ consumers." in info
    assert [m for m in info if m.startswith("App has a UI page")] == [
        "App has a UI page in 'A.py'", "App has a UI page in 'b.py'"]
    assert info[-1] == "App Summary:\n\u2022 API Endpoints: 1\n\u2022 MQ Consumers : 1\n\u2022 UI Available : Yes"
    assert ApiModuleHelper.get_api_handler("/orders/create") is not None


@pytest.mark.parametrize("where", ["cwd", "missing"])
def test_analyze_of_a_folder_without_app_elements_raises(where, write_app, apps_log, monkeypatch, tmp_path):
    if where == "cwd":
        folder = write_app({"pages/p.py": TRAP, "notes.md": ""})
        monkeypatch.chdir(folder)
        arg = ""
    else:
        folder = arg = str(tmp_path / "nowhere")
    with pytest.raises(FileNotFoundError) as e:
        apps.analyze(arg)
    assert str(e.value) == (f"The specified App folder {folder} does not have any recognized App element "
                            "such as APIs, MQ consumers or UI pages.")
    own = [m for m in apps_log.messages("INFO") if m.startswith(("App ", "Analyzing "))]
    assert own == ["Analyzing API Endpoints..", "App does not have any API endpoints.",
                   "Analyzing MQ consumers..", "App does not have any MQ consumers.",
                   "Analyzing App UI elements..", "App does not have a UI (No Home.py found)",
                   "App Summary:\n\u2022 API Endpoints: 0\n\u2022 MQ Consumers : 0\n\u2022 UI Available : No"]


def test_analyze_goes_on_after_a_failed_step(write_app, apps_log):
    root = write_app({**DUPLICATE, "b.py": DUPLICATE["a.py"].replace("one", "two"), "Home.py": TRAP})
    apps.analyze(str(root))
    errors = [r for r in apps_log.records if r.levelname == "ERROR"]
    assert [r.getMessage() for r in errors] == ["Could not analyze APIs. Please fix the issue and try again."]
    assert errors[0].exc_info[0] is SystemError
    assert apps_log.messages("INFO")[-1].endswith("API Endpoints: 0\n\u2022 MQ Consumers : 0\n\u2022 UI Available : Yes")
