"""Import time of the package: a fresh interpreter importing every extension
module of kelvaracore that is built for this interpreter, against a fresh
interpreter importing pandas alone (wall time, median of 10 runs each)."""
import importlib.machinery
import statistics
import subprocess
import sys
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


def run(code):
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", code], check=True, cwd=SRC)
    return time.perf_counter() - start


def main():
    names = modules()
    package = "\n".join(f"import kelvaracore.{n}" for n in names)
    run(package)  # warm the file cache
    run("import pandas")
    ours, pandas = [], []
    for _ in range(RUNS):  # alternating, so a busy machine slows both alike
        ours.append(run(package))
        pandas.append(run("import pandas"))
    ours, pandas = statistics.median(ours), statistics.median(pandas)
    print(f"{len(names)} modules: {' '.join(names)}")
    print(f"import every module  {ours * 1e3:7.1f} ms  import pandas {pandas * 1e3:7.1f} ms  ratio {ours / pandas:5.2f}")


if __name__ == "__main__":
    main()
