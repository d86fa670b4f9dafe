"""The package's extension modules in a sub-interpreter: each one refuses
with an ImportError that says so, and none blocks the process (the binding
library's runtime takes the GIL through the interpreter's GIL-state calls,
which in a sub-interpreter wait for the main interpreter's GIL for good).

Every module is imported in a sub-interpreter of a child process with a
time limit: a sub-interpreter of the interpreter's default kind, and on 3.12
on also one of the legacy kind, which shares the main interpreter's GIL and
does not check the modules' declared support (the module's own check at
load refuses it there)."""
import json
import re
import sys
import sysconfig
from pathlib import Path

import pytest

PKG = Path(__file__).resolve().parents[2] / "src" / "kelvaracore"
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
MODULES = sorted("kelvaracore." + p.name[:-len(SUFFIX)] for p in PKG.glob("*" + SUFFIX))

try:
    import _interpreters as interpreters  # 3.13 on
except ImportError:
    try:
        import _xxsubinterpreters as interpreters
    except ImportError:
        interpreters = None

pytestmark = pytest.mark.skipif(interpreters is None, reason="this interpreter has no sub-interpreters")

# Imports every module given in a sub-interpreter and writes what each did.
CHILD = """
import json, sys
try:
    import _interpreters as xi
    def make(kind):
        return xi.create(kind)
except ImportError:
    import _xxsubinterpreters as xi
    def make(kind):
        return xi.create() if kind == "isolated" else xi.create(isolated=False)

kind, out, names = sys.argv[1], sys.argv[2], sys.argv[3:]
i = make(kind)
xi.run_string(i, f'''
import json
found = {{}}
for name in {names!r}:
    try:
        __import__(name)
        found[name] = "imported"
    except ImportError as e:
        found[name] = "ImportError: " + str(e)
    except BaseException as e:
        found[name] = type(e).__name__ + ": " + str(e)
with open({out!r}, "w") as f:
    json.dump(found, f)
''')
xi.destroy(i)
"""

KINDS = ["isolated"] + (["legacy"] if sys.version_info >= (3, 12) else [])


@pytest.mark.parametrize("kind", KINDS)
def test_every_module_refuses_a_sub_interpreter_without_blocking(run_py, tmp_path, kind):
    assert MODULES, "no extension modules built for this interpreter"
    out = tmp_path / "found.json"
    code = "import sys\nsys.argv[1:] = " + repr([kind, str(out)] + MODULES) + "\n" + CHILD
    done = run_py(code, timeout=120)  # a blocked import ends as a time-out
    assert done.returncode == 0, done.stderr
    found = json.loads(out.read_text())
    assert sorted(found) == MODULES
    wrong = {name: what for name, what in found.items()
             if not re.fullmatch(r"ImportError: .*\bsub-?interpreters?\b.*", what)}
    assert not wrong


def test_the_main_interpreter_imports_a_module_a_sub_interpreter_refused(run_py, tmp_path):
    out = tmp_path / "found.json"
    code = ("import sys\nsys.argv[1:] = " + repr(["isolated", str(out), "kelvaracore.chronwarden"]) + "\n"
            + CHILD + "\nimport kelvaracore.chronwarden\nprint('loaded')\n")
    done = run_py(code, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["loaded"]
    assert json.loads(out.read_text())["kelvaracore.chronwarden"].startswith("ImportError: ")
