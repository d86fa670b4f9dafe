""".ci/run's interpreters: a supported one the machine lacks fails the run
unless KVR_CI_SKIP_MISSING names it; each one there gets its environment,
its build and its tests (the whole suite on 3.11, the interpreter check on
the others, 3.10's in the floors set and 3.13's in the tops set), and a
failed step fails the run
while the others still run; the steps beside the suite run below its
priority, not at the lowest. The script runs from a copy of itself, with
stand-in interpreters (on PATH and through pyenv) and a `make` that only
notes what it was asked to run, and at what priority (and fails when asked
to)."""
import os
import re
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


def ci(tmp_path, present, skip=None, failing=None):
    """Runs the copy with the interpreters `present` (3.12 through pyenv, the
    others on PATH); returns the run and the make commands it ran, in order
    (their order between interpreters, which run side by side, aside), the
    interpreter named by its file name. The make command that matches the
    shell pattern `failing` fails."""
    tree, bin_, pyenv = tmp_path / "tree", tmp_path / "bin", tmp_path / "pyenv"
    (tree / ".ci").mkdir(parents=True)
    shutil.copy(SCRIPT, tree / ".ci" / "run")
    program(tree / ".venv" / "bin" / "python", "#!/bin/sh\nexit 0\n")
    fail = f'case "$*" in {failing}) exit 1;; esac\n' if failing else ""
    program(bin_ / "make", f'#!/bin/sh\necho "$*" >> {tmp_path}/make.log\necho "made $*"\n'
                           f'echo "$(nice) $*" >> {tmp_path}/nice.log\n{fail}')
    program(bin_ / "python3", "#!/bin/sh\necho Python 3.0\n")
    for tool in ("bash", "dirname", "rm", "mkdir", "cat", "ls", "basename", "nice", "readlink", "grep"):
        os.symlink(shutil.which(tool), bin_ / tool)
    for v in present:
        where = pyenv / "versions" / f"{v}.4" / "bin" if v == "3.12" else bin_
        program(where / f"python{v}", INTERPRETER)
    env = {"PATH": str(bin_), "HOME": str(tmp_path), "PYENV_ROOT": str(pyenv)}
    if skip is not None:
        env["KVR_CI_SKIP_MISSING"] = skip
    r = subprocess.run([str(tree / ".ci" / "run")], env=env, capture_output=True, text=True, timeout=60)
    log = tmp_path / "make.log"
    made = [re.sub(r"PY=\S*/", "PY=", line) for line in (log.read_text().splitlines() if log.exists() else [])]
    return r, made


def niceness(tmp_path):
    """Each make command of the last run, with how far below the run's own
    priority it ran."""
    base = os.nice(0)
    lines = (tmp_path / "nice.log").read_text().splitlines()
    return {re.sub(r"PY=\S*/", "PY=", cmd): int(n) - base for n, cmd in (line.split(" ", 1) for line in lines)}


def of(made, version):
    """The make commands of one interpreter (of python3 for None), in order."""
    py = f"PY=python{version}" if version else "PY=python3"
    return [m for m in made if py == m.split()[-1] or f"{py} " in m]


SETS = {"python3.10": "floors", "python3.13": "tops"}


def steps(interpreter):
    """What .ci/run asks of an interpreter other than 3.11 (its build and
    check at the check's own optimisation level, in its own environment of
    the check's packages; 3.10's with the runtime dependencies at their
    floors, 3.13's at their tops, their tests marked `alone` on their own,
    last; the check in the environment its first step installed, not
    installed again)."""
    if interpreter not in SETS:
        return [f"deps-check PY={interpreter}", f"check-build PY={interpreter}", f"check PY={interpreter} DEPS=no"]
    set_ = f" CHECK_SET={SETS[interpreter]}"
    return [f"deps-check PY={interpreter}{set_}", f"check-build PY={interpreter}{set_}",
            f"check PY={interpreter}{set_} CHECK_ALONE=no DEPS=no", f"check-alone PY={interpreter}{set_}"]


WHOLE_311 = ["deps PY=python3.11", "build PY=python3.11", "bench-quick PY=python3.11",
             "test PY=python3.11 SUITE_ALONE=no DEPS=no", "test-alone PY=python3.11"]


def test_every_supported_interpreter_found_on_path_or_through_pyenv(tmp_path):
    r, made = ci(tmp_path, SUPPORTED)
    assert r.returncode == 0, r.stdout + r.stderr
    assert sorted(of(made, "3.11")) == sorted(WHOLE_311)
    assert of(made, "3.11")[:2] == WHOLE_311[:2]  # the environment, then the build, then its users
    for v in ("3.10", "3.12", "3.13"):
        assert of(made, v) == steps(f"python{v}")
    assert len(made) == 5 + 3 * 3 + 2
    # the tests marked `alone` once everything else has ended: the suite's, then the floors and tops checks'
    assert made[-3:] == ["test-alone PY=python3.11", steps("python3.10")[-1], steps("python3.13")[-1]]
    assert "not on this machine" not in r.stdout
    summary = r.stdout.split("== summary")[1]
    for label in ["3.10 environment (floors)", "3.10 build (floors)", "3.10 interpreter check (floors)",
                  "3.10 alone tests (floors)", "3.13 environment (tops)", "3.13 interpreter check (tops)",
                  "3.13 alone tests (tops)", "3.11 environment", "3.11 build", "unity sources check", "3.11 benchmarks, quick form",
                  "3.11 whole suite", "3.11 alone tests", "3.12 environment", "3.12 interpreter check"]:
        assert re.search(rf"^{re.escape(label)} +ok +\d+ s$", summary, re.M), summary


def test_the_steps_beside_the_suite_run_below_it_but_not_at_the_lowest_priority(tmp_path):
    r, made = ci(tmp_path, SUPPORTED)
    assert r.returncode == 0, r.stdout + r.stderr
    below = min(10, 19 - os.nice(0))
    expected = {"deps PY=python3.11": 0, "build PY=python3.11": 0, "test PY=python3.11 SUITE_ALONE=no DEPS=no": 0,
                "test-alone PY=python3.11": 0, "bench-quick PY=python3.11": below}
    for v in ("3.10", "3.12", "3.13"):
        env, build, *checks = steps(f"python{v}")
        expected.update({env: below, build: below, **{check: 0 for check in checks}})
    assert niceness(tmp_path) == expected


def test_a_failed_step_fails_the_run_and_the_others_still_run(tmp_path):
    r, made = ci(tmp_path, SUPPORTED, failing='"check-build PY="*python3.12*')
    assert r.returncode == 1
    summary = r.stdout.split("== summary")[1]
    assert re.search(r"^3\.12 build +FAILED +\d+ s$", summary, re.M), summary
    assert re.search(r"^3\.12 interpreter check +ok", summary, re.M), summary
    assert len(made) == 5 + 3 * 3 + 2
    # the failed step's output last, next to the summary; every other log before it
    outputs = re.findall(r"^== output of (\S+)", r.stdout, re.M)
    assert outputs[-1] == "3.12-build" and len(outputs) == len(set(outputs)) > 9, outputs
    assert re.search(r"== output of 3\.12-build .*\n== 3\.12 build: .*\nmade check-build PY=\S+python3\.12\n== summary",
                     r.stdout), r.stdout


@pytest.mark.parametrize("present, skip, status, said, absent", [
    (("3.11", "3.12", "3.13"), None, 1, ["3.10", "not on this machine: FAILED (KVR_CI_SKIP_MISSING=3.10 skips it)"],
     ["3.10"]),
    (("3.11", "3.12", "3.13"), "3.10", 0, ["3.10", "not on this machine: skipped (KVR_CI_SKIP_MISSING)"], ["3.10"]),
    (("3.10", "3.12"), "3.13", 1, ["3.11", "FAILED (KVR_CI_SKIP_MISSING=3.11 skips it)"], ["3.11", "3.13"]),
    (("3.10", "3.12"), "3.11,3.13", 0, ["3.11", "3.13", "skipped (KVR_CI_SKIP_MISSING)"], ["3.11", "3.13"]),
], ids=["missing", "missing-skipped", "3.11-missing", "3.11-and-3.13-skipped"])
def test_a_missing_interpreter_fails_the_run_unless_named(tmp_path, present, skip, status, said, absent):
    r, made = ci(tmp_path, present, skip)
    assert r.returncode == status, r.stdout + r.stderr
    summary = r.stdout.split("== summary")[1]
    assert all(s in summary for s in said), summary
    # the interpreters at hand still ran their steps; without 3.11 the whole suite runs on python3
    for v in SUPPORTED:
        if v in absent:
            assert not of(made, v)
        elif v != "3.11":
            assert of(made, v) == steps(f"python{v}")
    whole = [w.replace("python3.11", "python3") for w in WHOLE_311] if "3.11" in absent else WHOLE_311
    assert sorted(of(made, None if "3.11" in absent else "3.11")) == sorted(whole)


def test_an_unsupported_version_to_skip_is_refused_before_any_step(tmp_path):
    r, made = ci(tmp_path, SUPPORTED, skip="3.1O")
    assert r.returncode == 2
    assert "KVR_CI_SKIP_MISSING names 3.1O, which is no supported version" in r.stderr
    assert made == []
