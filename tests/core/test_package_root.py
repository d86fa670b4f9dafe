"""The package root: cheap to import, with its public names loaded on use."""
import importlib
import json

import pytest


def test_root_import_loads_no_module_and_names_resolve_lazily(run_py):
    out = run_py("""
        import sys
        import kelvaracore as kvr
        print(sorted(m for m in sys.modules if m.startswith("kelvaracore.")))
        from kelvaracore import get_logger, Log
        print(get_logger(Log.SDK).name, kvr.engines.__name__, "engines" in dir(kvr))
        try:
            kvr.nothing_here
        except AttributeError as e:
            print(e)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == [
        "[]",
        "kelvara.core.sdk engines True",
        "module 'kelvaracore' has no attribute 'nothing_here'",
    ]


# What loading costs: the login and worker road, and every module together,
# load no data frame, event loop or HTTP package; each is bound by the first
# call that needs it.
EVERY_MODULE = """
import importlib, importlib.machinery, pathlib, kelvaracore
folder = pathlib.Path(kelvaracore.__file__).parent
modules = []
for suffix in importlib.machinery.EXTENSION_SUFFIXES:
    for so in sorted(folder.glob("*" + suffix)):
        name = so.name[: -len(suffix)]
        if name.isidentifier() and not name.startswith(("_", "lib")):
            modules.append(importlib.import_module("kelvaracore." + name))
"""
HEAVY = ("pandas", "pyarrow", "numpy", "dask", "asyncio", "requests")


# The login road loads the region module alone: the models, the console and
# worker clients and the other roads' modules are imported by the calls that
# use them.
LOGIN_ROAD_LATER = ("pydantic", "kelvaracore.api_k8s", "kelvaracore.api_base", "kelvaracore.skyframe",
                    "kelvaracore.stagecaller", "kelvaracore.crewwarden", "kelvaracore.deckcaller")


# Every module together loads none of the console records and configuration
# models (nor their validation library) and none of the standard-library
# modules only their calls use.
EVERY_MODULE_LATER = ("pydantic", "kelvaracore.api_k8s", "kelvaracore.api_base", "kelvaracore.api_def",
                      "kelvaracore.conf_model", "kelvaracore.sampling", "inspect", "html.parser", "uuid",
                      "hashlib")


@pytest.mark.parametrize("road, heavy", [("import kelvaracore as kvr; kvr.regions; kvr.auth", HEAVY + LOGIN_ROAD_LATER),
                                         (EVERY_MODULE, HEAVY + EVERY_MODULE_LATER)],
                         ids=["regions", "every-module"])
def test_loading_imports_no_heavy_package(run_py, road, heavy):
    out = run_py(road + """
import json, sys
print(json.dumps([m for m in %r + ("kelvaracore.zonewarden",) if m in sys.modules]))
""" % (heavy,))
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout.splitlines()[-1]) == ["kelvaracore.zonewarden"]


# The data models are defined without building their validators (a build
# makes the model's whole schema and reads every installed package's entry
# points): the first validation builds one, so loading every module builds none.
def test_loading_every_module_builds_no_model_validator(run_py):
    out = run_py(EVERY_MODULE + """
import json, sys
built = sorted(f"{m}.{n}" for m, mod in list(sys.modules.items()) if m.startswith("kelvaracore.")
               for n, v in vars(mod).items()
               if isinstance(v, type) and v.__module__ == m and v.__dict__.get("__pydantic_complete__"))
print(json.dumps([built, "pydantic.plugin._loader" in sys.modules]))
""")
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout.splitlines()[-1]) == [[], False]


# Names the modules bind on first read are listed as bound names are: dir()
# and tab completion show them without importing what they stand for, and
# `import *` binds them. A module's lazy names are those dir() lists that its
# namespace does not hold yet; every module stays a plain module object.
def test_every_lazy_name_is_listed_completed_and_star_imported(run_py):
    out = run_py(EVERY_MODULE + """
import json, rlcompleter, sys, types

def lazy_names(m):
    return set(dir(m)) - set(vars(m)) - {"__all__"}

def completions(m):
    completer, found = rlcompleter.Completer({"m": m}), []
    while (c := completer.complete("m.", len(found))) is not None:
        found.append(c)
    return {c[2:].rstrip("(") for c in found}

faults, lazy_count, with_lazy = [], 0, set()
for m in modules:
    lazy = lazy_names(m)
    lazy_count += len(lazy)
    if lazy:
        with_lazy.add(m.__name__)
    if type(m) is not types.ModuleType:
        faults.append([m.__name__, "type", type(m).__qualname__])
    if {n for n in lazy if not n.startswith("_")} - completions(m):
        faults.append([m.__name__, "completion", sorted(lazy - completions(m))])
heavy = [h for h in %r if h in sys.modules]
for m in modules:
    public, star = [n for n in dir(m) if not n.startswith("_")], {}
    named = getattr(m, "__all__", None)  # before import *: a plain attribute, not the statement's
    exec("from " + m.__name__ + " import *", star)
    if sorted(set(star) - {"__builtins__"}) != public:
        faults.append([m.__name__, "import *", sorted(set(public) - set(star))])
    if m.__name__ in with_lazy and (named is None or sorted(named) != public):
        faults.append([m.__name__, "__all__", named and sorted(set(public) ^ set(named))])
print(json.dumps([lazy_count, heavy, faults]))
""" % (HEAVY,))
    assert out.returncode == 0, out.stderr
    lazy_count, heavy, faults = json.loads(out.stdout.splitlines()[-1])
    assert lazy_count > 0 and heavy == [] and faults == []


# help() lists a module's names as for a plain module with its __all__: a
# lazy value among its data, and the classes __all__ names.
def test_help_lists_what_it_lists_for_a_plain_module():
    import pydoc
    from kelvaracore import motorkit
    text = pydoc.render_doc(motorkit, renderer=pydoc.plaintext)
    assert "AllEngineTypes = typing.Union[pandas.core.frame.DataFrame" in text
    assert "class Motorkit(" in text and "ConnConf" in motorkit.__all__ and "class ConnConf(" in text


# typing.get_type_hints of every function and method resolves in a fresh
# interpreter whatever it resolves once every lazy name has been read: the
# names an annotation reads are bound when its function's namespace is read.
def test_annotations_resolve_without_a_read_first(run_py):
    out = run_py(EVERY_MODULE + """
import inspect, json, typing

def unresolved():
    out = []
    for m in modules:
        for n, v in list(vars(m).items()):
            found = [(n, v)] if inspect.isfunction(v) else []
            if isinstance(v, type) and v.__module__ == m.__name__:
                found += [(n + "." + a, getattr(w, "__func__", w)) for a, w in vars(v).items()]
            for q, f in found:
                if inspect.isfunction(f) and f.__module__ == m.__name__:
                    try:
                        typing.get_type_hints(f)
                    except Exception as e:  # what it gives apart from the names bound
                        out.append(f"{m.__name__}.{q}: {type(e).__name__}: {e}")
    return out

fresh = unresolved()
for m in modules:
    for n in set(dir(m)) - set(vars(m)):
        try:
            getattr(m, n)
        except ImportError:
            pass
print(json.dumps(sorted(set(fresh) - set(unresolved()))))
""")
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout.splitlines()[-1]) == []


# Names the modules bind on first read: each is what the import it stands for
# gives, reached through the module as before.
@pytest.mark.parametrize("module, name, source, attr", [
    ("taskwarden", "pd", "pandas", None),
    ("taskwarden", "Worksheet", "kelvaracore.leafbook", "Worksheet"),
    ("taskwarden", "ActivityState", "kelvaracore.leafbook", "ActivityState"),
    ("taskwarden", "WorksheetManager", "kelvaracore.leafwarden", "WorksheetManager"),
    ("leafwarden", "np", "numpy", None),
    ("leafwarden", "pd", "pandas", None),
    ("leafbook", "pd", "pandas", None),
    ("homeshelf", "pd", "pandas", None),
    ("motorkit", "pd", "pandas", None),
    ("seerkit", "pd", "pandas", None),
    ("shapewright", "pd", "pandas", None),
    ("shapewright", "AllEngineTypes", "kelvaracore.motorkit", "AllEngineTypes"),
    ("shapewright2", "pd", "pandas", None),
    ("shapewright2", "AllEngineTypes", "kelvaracore.motorkit", "AllEngineTypes"),
    ("courierkit", "asyncio", "asyncio", None),
])
def test_names_bound_on_first_read_are_the_imported_ones(module, name, source, attr):
    m = importlib.import_module("kelvaracore." + module)
    expected = importlib.import_module(source)
    if attr:
        expected = getattr(expected, attr)
    assert getattr(m, name) is expected
    assert vars(m)[name] is expected


# A user's function that uses the modules travels to Dask and Spark workers
# pickled by cloudpickle (Spark's own copy for Spark), which pickles a module
# it refers to by name only when it is a plain module object. The function
# refers to every module with lazy names.
SHIPPED = EVERY_MODULE + """
lazy = [m for m in modules if set(dir(m)) - set(vars(m))]
assert lazy
for i, m in enumerate(lazy):
    globals()[f"m{i}"] = m
exec("def used(_=None):\\n    return [" + ", ".join(f"m{i}.__name__" for i in range(len(lazy))) + "]")
names = [m.__name__ for m in lazy]
"""


@pytest.mark.parametrize("pickler", ["cloudpickle", "pyspark.cloudpickle"])
def test_a_function_using_the_modules_is_pickled_with_them_by_name(run_py, pickler):
    out = run_py(SHIPPED + f"""
import pickle, pickletools
from {pickler} import dumps
data = dumps(used)
referred = {{a for op, a, _ in pickletools.genops(data) if op.name in ("SHORT_BINUNICODE", "BINUNICODE")}}
assert set(names) <= referred, sorted(set(names) - referred)
assert pickle.loads(data)() == names
print("ok")
""")
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.split()[-1] == "ok"


def test_a_function_using_the_modules_runs_on_a_dask_worker_process(run_py):
    pytest.importorskip("distributed")
    out = run_py(SHIPPED + """
from distributed import Client, LocalCluster
if __name__ == "__main__":
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None) as cluster, Client(cluster) as client:
        assert client.submit(used).result(timeout=300) == names
    print("ok")
""", timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.split()[-1] == "ok"


def test_a_function_using_the_modules_runs_in_a_spark_udf(run_py, spark_python):
    pytest.importorskip("pyspark")
    out = run_py(SHIPPED + """
import json, os
from pyspark.sql import SparkSession
from pyspark.sql.functions import udf
spark = (SparkSession.builder.master("local[1]").appName("kelvaracore-shipping")
         .config("spark.ui.enabled", "false")
         .config("spark.executorEnv.PYTHONPATH", os.environ["PYTHONPATH"]).getOrCreate())
try:
    row = spark.range(1).select(udf(lambda _: json.dumps(used()))("id").alias("names")).collect()[0]
    assert json.loads(row["names"]) == names
finally:
    spark.stop()
print("ok")
""", timeout=600)
    assert out.returncode == 0, out.stderr[-3000:]
    assert out.stdout.split()[-1] == "ok"
