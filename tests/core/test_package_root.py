"""The package root: cheap to import, with its public names loaded on use."""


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
