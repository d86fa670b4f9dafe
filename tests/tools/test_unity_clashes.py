"""tools/unity-clashes.py on a small tree of its own: a module whose two
sources share a file-local name, or whose source does not compile alone,
fails the check, naming both; names a source only hides (a parameter, a
member, a constant declared `extern` in the module's header) do not."""
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

TOOL = Path(__file__).resolve().parents[2] / "tools" / "unity-clashes.py"

pytestmark = pytest.mark.skipif(not shutil.which("ctags") or not shutil.which("g++"),
                                reason="needs Universal Ctags and g++")

HEADER = """
#pragma once
extern const int shared_limit;
"""


def check(tmp_path, a, b, *options):
    """Runs a copy of the tool over module m of sources a.cpp and b.cpp (the
    toolkit's headers: kvr.hpp, and made.hpp with a macro that defines a
    function)."""
    (tmp_path / "tools").mkdir(parents=True)
    shutil.copy(TOOL, tmp_path / "tools" / TOOL.name)
    (tmp_path / "src" / "kvr").mkdir(parents=True)
    (tmp_path / "src" / "kvr" / "kvr.hpp").write_text("#pragma once\n")
    (tmp_path / "src" / "kvr" / "made.hpp").write_text("#define MAKE(name) static int name() { return 1; }\n")
    m = tmp_path / "src" / "kelvaracore" / "m"
    m.mkdir(parents=True)
    (m / "common.hpp").write_text(textwrap.dedent(HEADER))
    (m / "module.cpp").write_text('#include "common.hpp"\n')
    (m / "a.cpp").write_text(textwrap.dedent(a))
    (m / "b.cpp").write_text(textwrap.dedent(b))
    return subprocess.run([sys.executable, str(tmp_path / "tools" / TOOL.name), *options], capture_output=True,
                          text=True, timeout=300)


@pytest.mark.parametrize("a, b, said", [
    ("static int helper() { return 1; }\n", "static int helper() { return 2; }\n",
     "helper: defined in a.cpp, defined in b.cpp"),
    ("namespace { int helper() { return 1; } }\n", "int helper();\nint use() { return helper(); }\n",
     "helper: defined in a.cpp, used in b.cpp"),
    ("namespace { struct Row { int f() { return 1; } }; }\n", "struct Row;\nRow *last;\n",
     "Row: defined in a.cpp, used in b.cpp"),
    ("const int limit = 3;\n", "int limit_of() { return limit; }\n", "limit: defined in a.cpp, used in b.cpp"),
    ("#include <kvr/made.hpp>\nMAKE(made)\n", "int made();\nint f() { return made(); }\n",
     "made: defined in a.cpp, used in b.cpp"),
], ids=["static-twice", "anonymous-used", "type", "constant", "through-a-macro"])
def test_a_name_two_sources_share_fails_the_check(tmp_path, a, b, said):
    r = check(tmp_path, a, b)
    assert r.returncode == 1, r.stdout + r.stderr
    assert said in r.stdout


def test_hidden_and_shared_names_pass(tmp_path):
    r = check(tmp_path, """
        #include "common.hpp"
        static int helper(int limit) { return limit; }
        const int shared_limit = 4;
        int api() { return helper(shared_limit); }
        """, """
        #include "common.hpp"
        struct S { int helper; };
        int other(int helper) { return helper + shared_limit; }
        """)
    assert r.returncode == 0, r.stdout + r.stderr


def test_a_source_that_does_not_compile_alone_fails_the_check_that_compiles(tmp_path):
    a, b = "std::string name() { return {}; }\n", "int f() { return 1; }\n"
    r = check(tmp_path, a, b, "--compile-alone")
    assert r.returncode == 1
    assert "src/kelvaracore/m/a.cpp does not compile alone" in r.stdout
    # without the option (CI's check) only the names are read
    assert check(tmp_path / "names", a, b).returncode == 0
