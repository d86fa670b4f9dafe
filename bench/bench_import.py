"""Import time of the package, each against a fresh interpreter importing
pandas alone (wall time, median of 10 runs each, taken in turns):
- a fresh interpreter importing every extension module of kelvaracore that is
  built for this interpreter;
- the README's first line, `import kelvaracore as kvr; kvr.regions`: the
  login and worker road, which needs no data frame.

Both sides run with bytecode, as after a user's `pip install`: every child
reads and writes its compiled files in a folder of this run's own
(PYTHONPYCACHEPREFIX), whatever the environment says about writing
bytecode, and each side is imported once before the timed runs, so no run
compiles a source. The condition is printed with the figures."""
import importlib.machinery
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from benchkit import size  # noqa: E402

SRC = Path(__file__).resolve().parent.parent / "src"
RUNS = size(10, 1)


def modules():
    pkg = SRC / "kelvaracore"
    found = set()
    for suffix in importlib.machinery.EXTENSION_SUFFIXES:
        for so in pkg.glob("*" + suffix):
            name = so.name[: -len(suffix)]
            # Skip other interpreters' modules, the shared runtime and the
            # test-only modules.
            if name.isidentifier() and not name.startswith(("_", "lib")):
                found.add(name)
    return sorted(found)


def bytecode_env(folder):
    """The children's environment: bytecode read from and written to
    `folder` alone."""
    env = dict(os.environ, PYTHONPYCACHEPREFIX=folder)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    return env


def run(code, env):
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True, cwd=SRC, env=env)
    return time.perf_counter() - start


def main():
    names = modules()
    codes = {
        "import every module": "\n".join(f"import kelvaracore.{n}" for n in names),
        "kvr.regions": "import kelvaracore as kvr; kvr.regions",
        "import pandas": "import pandas",
    }
    with tempfile.TemporaryDirectory(prefix="kvr-bench-pyc-") as folder:
        env = bytecode_env(folder)
        for code in codes.values():  # compile each side, warm the file cache
            run(code, env)
        times = {label: [] for label in codes}
        for _ in range(RUNS):  # in turns, so a busy machine slows all alike
            for label, code in codes.items():
                times[label].append(run(code, env))
    median = {label: statistics.median(t) for label, t in times.items()}
    pandas = median.pop("import pandas")
    print(f"{len(names)} modules: {' '.join(names)}")
    print("condition: bytecode on both sides (compiled once into a folder of this run, then read), "
          f"median of {RUNS} runs in turns")
    for label, t in median.items():
        print(f"{label:<20} {t * 1e3:7.1f} ms  import pandas {pandas * 1e3:7.1f} ms  ratio {t / pandas:5.2f}")


if __name__ == "__main__":
    main()
