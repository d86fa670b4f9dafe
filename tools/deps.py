"""Print the requirements of the project and of the named extras or
dependency groups, one per line, read from pyproject.toml (their versions are
locked in constraints.txt, which pip takes beside this list)."""
import sys
from pathlib import Path

try:
    import tomllib
except ModuleNotFoundError:  # Python 3.10
    import tomli as tomllib

pyproject = tomllib.loads((Path(__file__).parent.parent / "pyproject.toml").read_text())
project = pyproject["project"]
groups = pyproject.get("dependency-groups", {})
reqs = list(project["dependencies"])
for name in sys.argv[1:]:
    reqs += project["optional-dependencies"].get(name) or groups[name]
print("\n".join(dict.fromkeys(reqs)))
