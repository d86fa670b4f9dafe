"""The package folder as module listings see it: every module they name
imports (the shared native runtime lies in a folder of its own, out of the
package's module namespace), and the modules find that runtime from an
installed copy of the folder as well."""
import pkgutil

import kelvaracore


def test_every_module_the_package_listing_names_imports(run_py):
    # In a fresh interpreter: importing every module of the package here
    # would run their imports in the test process.
    code = """
        import importlib, pkgutil, kelvaracore
        failed = []
        for m in pkgutil.walk_packages(kelvaracore.__path__, "kelvaracore.", onerror=failed.append):
            if m.name.startswith("kelvaracore._kvrtest"):
                continue  # the toolkit's test modules (a development build's), one failing on purpose
            try:
                importlib.import_module(m.name)
            except ImportError as e:
                failed.append(f"{m.name}: {e}")
        print(repr(failed))
    """
    done = run_py(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


def test_the_listing_names_no_runtime():
    names = {m.name for m in pkgutil.iter_modules(kelvaracore.__path__)}
    assert "chronwarden" in names
    assert not {n for n in names if n.startswith("lib") or n.startswith(".")}
