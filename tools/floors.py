"""Checks that the floors set holds every floor pyproject.toml names.

Run with the interpreter of an environment the floors set was installed in
(tools/install-deps.sh does, after installing it), naming the extras the set
took: `python tools/floors.py engines distributed mq`. Every requirement of
the package and of those extras that has a floor (`>=`) must be installed at
exactly that version: a floor no resolution reaches (a release that does not
exist, or that conflicts with another floor) would otherwise be claimed
without ever being installed or tested. Each one that differs is named with
the version installed, and the check fails.
"""
import sys
from importlib import metadata
from pathlib import Path

from packaging.requirements import Requirement
from packaging.version import Version

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10 (tomli comes with pytest there)
    import tomli as tomllib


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


def main(extras):
    pyproject = tomllib.loads((Path(__file__).resolve().parent.parent / "pyproject.toml").read_text())
    found = mismatches(pyproject, extras, metadata.version)
    for req, floor, version in found:
        print(f"{req}: the floor is {floor}, but the floors set holds {version or 'no version of it'}; "
              f"raise the floor to the version the set holds (and see that its tests pass)", file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
