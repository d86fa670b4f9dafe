"""The ends of pyproject.toml's ranges: what the floors set must hold, and
which tests prove the ranged dependencies.

`python tools/floors.py floors EXTRAS...`, with the interpreter of an
environment the floors set was installed in (tools/install-deps.sh does, after
installing it), naming the extras the set took: every requirement of the
package and of those extras that has a floor (`>=`) must be installed at
exactly that version: a floor no resolution reaches (a release that does not
exist, or that conflicts with another floor) would otherwise be claimed
without ever being installed or tested. Each one that differs is named with
the version installed, and the check fails.

`python tools/floors.py tests` prints the module tests of the ranged
dependencies (the runtime dependencies, the optional extras, and the test
extra's entries with a range), which the floors and tops sets run beside the interpreter check's
(make check CHECK_SET=floors or tops): every test folder with a test file
that imports one of them itself (it builds or reads that dependency's own
objects: frames, sessions, tokens, messages), and, for a ranged dependency no
test imports, every folder with a test file that imports a package module
whose sources call it. So a new user of a ranged dependency is among them
without anyone adding it. The HTTP client stack the toolkit's gateway is
built on (GATEWAY) is left out: the modules reach it through the gateway,
whose own tests the interpreter check runs in every set, and the tests use it
to reach their peers, which would make every folder a user of it.
"""
import re
import sys
from importlib import metadata
from pathlib import Path

from packaging.requirements import Requirement
from packaging.utils import canonicalize_name
from packaging.version import Version

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10 (tomli comes with pytest there)
    import tomli as tomllib

ROOT = Path(__file__).resolve().parent.parent
# The distributions the toolkit's HTTP gateway is made of (see the module text).
GATEWAY = {"requests", "urllib3", "certifi"}


def mismatches(pyproject, extras, installed):
    """(requirement, floor, installed version or None) for each requirement
    of the package and `extras` in `pyproject` (its parsed form) whose floor
    is not the version `installed(name)` gives."""
    project = pyproject["project"]
    reqs = list(project["dependencies"])
    for extra in extras:
        reqs += project["optional-dependencies"][extra]
    found = []
    for req in map(Requirement, dict.fromkeys(reqs)):
        if req.marker is not None and not req.marker.evaluate():
            continue
        floors = [Version(s.version) for s in req.specifier if s.operator == ">="]
        if not floors:
            continue
        try:
            version = installed(req.name)
        except metadata.PackageNotFoundError:
            version = None
        if version is None or Version(version) != max(floors):
            found.append((str(req), str(max(floors)), version))
    return found


def ranged_names(pyproject):
    """The distributions (canonical names) of the package's runtime
    dependencies and optional extras, and of the test extra's entries that
    have a range (what the package's modules call but need not install, as
    the app database's migration tool), the gateway's left out."""
    project = pyproject["project"]
    reqs = list(project["dependencies"])
    for extra, entries in project["optional-dependencies"].items():
        reqs += [r for r in entries if extra != "test" or _ranged(Requirement(r))]
    return sorted({canonicalize_name(Requirement(r).name) for r in reqs} - GATEWAY)


def _ranged(req):
    return bool(req.specifier) and all(s.operator not in ("==", "===") for s in req.specifier)


def import_names(dists, installed=None):
    """distribution -> the top-level modules it installs, as the running
    environment knows them (`installed`: importlib.metadata's
    packages_distributions()); one it lacks is taken to be importable by its
    own name."""
    if installed is None:
        installed = metadata.packages_distributions()
    found = {d: set() for d in dists}
    for module, owners in installed.items():
        for owner in owners:
            name = canonicalize_name(owner)
            if name in found and not module.startswith("_") and module.isidentifier():
                found[name].add(module)
    for dist, modules in found.items():
        if not modules:
            modules.add(dist.replace("-", "_"))
    return found


def _imports(text):
    """The top-level modules a test file imports (or asks pytest to)."""
    return set(re.findall(r"^[ \t]*(?:import|from)[ \t]+(\w+)", text, re.M)) | \
        set(re.findall(r"importorskip\(\s*['\"](\w+)", text))


def _calls(text):
    """The top-level modules a package module's sources call: a C++ source
    passes one's name to a call (import_attr("duckdb", ...),
    g(KVR_S("httpx")), a command line's append("alembic")) or imports it in
    the Python it runs ("lazy import httpx"), a Python source imports it. (A
    name in a list, as a logger's, is no call of it.)"""
    return set(re.findall(r"\(\s*(?:KVR_S\(\s*)?['\"](\w+)['\".]", text)) | \
        set(re.findall(r"\b(?:import|from)[ \t]+(\w+)", text))


def _package_modules(root):
    """package module name -> the text of its own sources."""
    package = root / "src" / "kelvaracore"
    found = {}
    for path in sorted(package.iterdir()):
        if path.is_dir() and path.name.isidentifier() and not path.name.startswith("_"):
            found[path.name] = "\n".join(f.read_text(errors="replace") for f in sorted(path.rglob("*"))
                                         if f.suffix in (".cpp", ".hpp", ".py"))
        elif path.suffix == ".py" and path.stem != "__init__":
            found[path.stem] = path.read_text(errors="replace")
    return found


def module_tests(root, modules_of):
    """{test folder (relative to root): sorted distributions it uses} for the
    test folders under root/tests that use a distribution of `modules_of`
    (distribution -> its top-level modules), as the module text says."""
    tests = {}
    for path in sorted((root / "tests").rglob("test_*.py")):
        rel = path.relative_to(root)
        if len(rel.parts) > 2:  # tests/<area>/...: its area's folder
            tests[path] = (Path(*rel.parts[:2]).as_posix(), path.read_text(errors="replace"))
    own = {path: _imports(text) for path, (_, text) in tests.items()}
    imported = {dist for dist, mods in modules_of.items() if any(mods & names for names in own.values())}
    package = {name: _calls(text) for name, text in _package_modules(root).items()}
    callers = {dist: {name for name, called in package.items() if mods & called}
               for dist, mods in modules_of.items() if dist not in imported}
    found = {}
    for path, (folder, text) in tests.items():
        used = {dist for dist in imported if modules_of[dist] & own[path]}
        named = set(re.findall(r"\bkelvaracore\.(\w+)", text))
        for names in re.findall(r"^[ \t]*from[ \t]+kelvaracore[ \t]+import[ \t]+\(?([\w \t,\n]+)\)?", text, re.M):
            named.update(n for n in re.split(r"[\s,]+", names) if n)
        used |= {dist for dist, modules in callers.items() if named & modules}
        if used:
            found.setdefault(folder, set()).update(used)
    return {folder: sorted(dists) for folder, dists in sorted(found.items())}


def _pyproject():
    return tomllib.loads((ROOT / "pyproject.toml").read_text())


def main(args):
    if args[:1] == ["tests"]:
        pyproject = _pyproject()
        print(" ".join(module_tests(ROOT, import_names(ranged_names(pyproject)))))
        return 0
    if args[:1] == ["floors"]:
        found = mismatches(_pyproject(), args[1:], metadata.version)
        for req, floor, version in found:
            print(f"{req}: the floor is {floor}, but the floors set holds {version or 'no version of it'}; "
                  f"raise the floor to the version the set holds (and see that its tests pass)", file=sys.stderr)
        return 1 if found else 0
    print("usage: floors.py floors EXTRAS... | floors.py tests", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
