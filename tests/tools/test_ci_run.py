""".ci/run's interpreters: a supported one the machine lacks fails the run
unless KVR_CI_SKIP_MISSING names it. The script runs from a copy of itself,
with stand-in interpreters (on PATH and through pyenv) and a `make` that only
notes what it was asked to run."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

SCRIPT = Path(__file__).resolve().parents[2] / ".ci" / "run"
SUPPORTED = ("3.10", "3.11", "3.12", "3.13")
INTERPRETER = '#!/bin/sh\ncase "$2" in *executable*) echo "$0";; esac\nexit 0\n'


def program(path, text):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    path.chmod(0o755)


def ci(tmp_path, present, skip=None):
    """Runs the copy with the interpreters `present` (3.12 through pyenv, the
    others on PATH); returns the run and the make commands it ran."""
    tree, bin_, pyenv = tmp_path / "tree", tmp_path / "bin", tmp_path / "pyenv"
    (tree / ".ci").mkdir(parents=True)
    shutil.copy(SCRIPT, tree / ".ci" / "run")
    program(tree / ".venv" / "bin" / "python", "#!/bin/sh\nexit 0\n")
    program(bin_ / "make", f'#!/bin/sh\necho "$*" >> {tmp_path}/make.log\n')
    program(bin_ / "python3", "#!/bin/sh\necho Python 3.0\n")
    for tool in ("bash", "dirname"):
        os.symlink(shutil.which(tool), bin_ / tool)
    for v in present:
        where = pyenv / "versions" / f"{v}.4" / "bin" if v == "3.12" else bin_
        program(where / f"python{v}", INTERPRETER)
    env = {"PATH": str(bin_), "HOME": str(tmp_path), "PYENV_ROOT": str(pyenv)}
    if skip is not None:
        env["KVR_CI_SKIP_MISSING"] = skip
    r = subprocess.run([str(tree / ".ci" / "run")], env=env, capture_output=True, text=True, timeout=60)
    log = tmp_path / "make.log"
    return r, [line.split(" PY=")[0] + (" " + Path(line.split(" PY=")[1]).name if " PY=" in line else "")
               for line in (log.read_text().splitlines() if log.exists() else [])]


def test_every_supported_interpreter_found_on_path_or_through_pyenv(tmp_path):
    r, made = ci(tmp_path, SUPPORTED)
    assert r.returncode == 0, r.stdout + r.stderr
    assert made == ["test python3.11", "bench-quick python3.11", "test-copy python3.13",
                    "check-copy python3.10", "check-copy python3.12"]
    assert "not on this machine" not in r.stdout


WITHOUT_310 = ["test python3.11", "bench-quick python3.11", "test-copy python3.13", "check-copy python3.12"]
# without 3.11 the whole suite runs on python3
WITHOUT_311 = ["test", "bench-quick", "test-copy python3.12", "check-copy python3.10"]


@pytest.mark.parametrize("present, skip, status, said, made_then", [
    (("3.11", "3.12", "3.13"), None, 1, ["3.10", "not on this machine: FAILED (KVR_CI_SKIP_MISSING=3.10 skips it)"],
     WITHOUT_310),
    (("3.11", "3.12", "3.13"), "3.10", 0, ["3.10", "not on this machine: skipped (KVR_CI_SKIP_MISSING)"], WITHOUT_310),
    (("3.10", "3.12"), "3.13", 1, ["3.11", "FAILED (KVR_CI_SKIP_MISSING=3.11 skips it)"], WITHOUT_311),
    (("3.10", "3.12"), "3.11,3.13", 0, ["3.11", "3.13", "skipped (KVR_CI_SKIP_MISSING)"], WITHOUT_311),
], ids=["missing", "missing-skipped", "3.11-missing", "3.11-and-3.13-skipped"])
def test_a_missing_interpreter_fails_the_run_unless_named(tmp_path, present, skip, status, said, made_then):
    r, made = ci(tmp_path, present, skip)
    assert r.returncode == status, r.stdout + r.stderr
    summary = r.stdout.split("== summary")[1]
    assert all(s in summary for s in said), summary
    assert made == made_then  # the interpreters at hand still ran their steps


def test_an_unsupported_version_to_skip_is_refused_before_any_step(tmp_path):
    r, made = ci(tmp_path, SUPPORTED, skip="3.1O")
    assert r.returncode == 2
    assert "KVR_CI_SKIP_MISSING names 3.1O, which is no supported version" in r.stderr
    assert made == []
