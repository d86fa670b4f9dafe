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
import importlib.machinery, pathlib, kelvaracore
folder = pathlib.Path(kelvaracore.__file__).parent
for suffix in importlib.machinery.EXTENSION_SUFFIXES:
    for so in sorted(folder.glob("*" + suffix)):
        name = so.name[: -len(suffix)]
        if name.isidentifier() and not name.startswith(("_", "lib")):
            importlib.import_module("kelvaracore." + name)
"""
HEAVY = ("pandas", "pyarrow", "numpy", "dask", "asyncio", "requests")


@pytest.mark.parametrize("road", ["import kelvaracore as kvr; kvr.regions; kvr.auth", EVERY_MODULE],
                         ids=["regions", "every-module"])
def test_loading_imports_no_heavy_package(run_py, road):
    out = run_py(road + """
import json, sys
print(json.dumps([m for m in %r + ("kelvaracore.zonewarden",) if m in sys.modules]))
""" % (HEAVY,))
    assert out.returncode == 0, out.stderr
    assert json.loads(out.stdout.splitlines()[-1]) == ["kelvaracore.zonewarden"]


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
