"""tools/bytecode.py in a fresh environment whose site-packages holds sources
with bytecode, without it, with bytecode of an older source, and one that is
no Python this interpreter compiles: the check names exactly the sources that
could have bytecode and lack it; the pass writes theirs (where the shell
forbids writing bytecode too), leaves what has it alone, and the check then
passes."""
import importlib.util
import os
import py_compile
import subprocess
import sys
from pathlib import Path

import pytest

TOOL = Path(__file__).resolve().parents[2] / "tools" / "bytecode.py"


@pytest.fixture
def env(tmp_path):
    """A fresh environment (its interpreter, its site-packages) with a source
    of each kind."""
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(tmp_path / "env")], check=True, timeout=120)
    python = tmp_path / "env" / "bin" / "python"
    site = Path(subprocess.run([str(python), "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                               capture_output=True, text=True, check=True, timeout=60).stdout.strip())
    (site / "pkg" / "sub").mkdir(parents=True)
    sources = {
        "without": site / "pkg" / "__init__.py",
        "nested": site / "pkg" / "sub" / "mod.py",
        "with": site / "done.py",
        "older": site / "changed.py",
        "other-language": site / "pkg" / "template.py",
    }
    for name, path in sources.items():
        path.write_text('print "not this language"\n' if name == "other-language" else f"NAME = {name!r}\n")
    for name in ("with", "older"):
        py_compile.compile(str(sources[name]), doraise=True)
    sources["older"].write_text("NAME = 'changed since its bytecode'\n")
    os.utime(sources["older"], (1, 1))
    return python, sources


def run(python, *args):
    return subprocess.run([str(python), str(TOOL), *args], capture_output=True, text=True, timeout=300,
                          env={**os.environ, "PYTHONDONTWRITEBYTECODE": "1"})


def lacking(r):
    return sorted(Path(line.split("no bytecode: ", 1)[1]).name for line in r.stderr.splitlines()
                  if line.startswith("no bytecode: "))


def test_the_check_names_the_sources_without_bytecode_and_the_pass_writes_theirs(env):
    python, sources = env
    r = run(python, "--check")
    assert r.returncode == 1
    assert lacking(r) == ["__init__.py", "changed.py", "mod.py"]
    assert not Path(importlib.util.cache_from_source(str(sources["without"]))).exists()  # the check writes none

    done = Path(importlib.util.cache_from_source(str(sources["with"])))
    before = done.stat().st_mtime_ns
    r = run(python)
    assert r.returncode == 0, r.stderr
    assert run(python, "--check").returncode == 0
    assert done.stat().st_mtime_ns == before  # what had bytecode is left alone
    for name in ("without", "nested", "older"):
        assert Path(importlib.util.cache_from_source(str(sources[name]))).exists()
    assert not Path(importlib.util.cache_from_source(str(sources["other-language"]))).exists()

