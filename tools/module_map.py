#!/usr/bin/env python3
"""The map from the package root to the code: each name `kelvaracore`
exports, the module that defines it, the module's source files (by stem:
`region` is region.cpp and region.hpp where both are there) and the
toolkit headers (with the pieces of each) the module calls.

The README holds the map between two marker lines; this script makes it
from the sources (the package root's export table, the module folders and
the `kvr::` names their sources call, each found in the toolkit header
that declares it), so it cannot drift from the code:

    python tools/module_map.py            # print the map
    python tools/module_map.py --write    # rewrite it in README.md
    python tools/module_map.py --check    # fail when README.md's map is stale

Headers every module leans on (the class and function builders, the C-API
edge, the made-once objects) are left out of the last column: it names what
sets a module apart.
"""
import ast
import collections
import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
BEGIN = "<!-- module map: made by tools/module_map.py -->"
END = "<!-- end of module map -->"
# The toolkit's base, which every module includes through kvr.hpp.
BASE = {"kvr.hpp", "module.hpp", "owned.hpp", "py.hpp", "util.hpp", "classes.hpp", "function.hpp",
        "lifecycle.hpp", "cpython.hpp", "context.hpp", "library.hpp", "threads.hpp"}
MOST_PIECES = 4  # pieces named for each header, those a module calls most first

DECLARATION = re.compile(
    r"^\s*(?:template\s*<.*?>\s*)?(?:(?:inline|static|constexpr|extern|const|\[\[[^\]]*\]\])\s+)*"
    r"(?:(?:struct|class|enum class|enum|using)\s+(\w+)"
    r"|(?!return\b)(?!else\b)[\w:<>,*& ]+?[\s*&](\w+)\s*(?:\(|=|\[|;|\{))")


def exports():
    """The package root's table: root name -> module (the uncompiled ones included)."""
    tree = ast.parse((ROOT / "src/kelvaracore/__init__.py").read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", "") == "_EXPORTS" for t in node.targets):
            return {k: v.partition(":")[0] for k, v in ast.literal_eval(node.value).items()}
    raise SystemExit("src/kelvaracore/__init__.py keeps no _EXPORTS table")


def declarations():
    """Toolkit name -> the headers that declare it."""
    found = collections.defaultdict(set)
    for header in sorted((ROOT / "src/kvr").glob("*.hpp")):
        for line in header.read_text(encoding="utf-8").splitlines():
            m = DECLARATION.match(line)
            if m:
                found[m.group(1) or m.group(2)].add(header.name)
    return found


def pieces(folder, declared):
    """Header -> the toolkit names the module's sources call from it, most called first."""
    used = collections.Counter()
    for source in sorted(folder.glob("*.[ch]pp")):
        used.update(re.findall(r"kvr::(?:detail::)?(\w+)", source.read_text(encoding="utf-8")))
    by_header = collections.defaultdict(list)
    for name, _ in sorted(used.items(), key=lambda item: (-item[1], item[0])):
        headers = declared.get(name, set())
        if len(headers) == 1 and not headers <= BASE:
            by_header[next(iter(headers))].append(name)
    return by_header


def table():
    declared = declarations()
    by_module = collections.defaultdict(list)
    for name, module in exports().items():
        by_module[module].append(name)
    rows = ["| `kvr.` name | module | its files | toolkit headers it leans on (pieces) |", "|---|---|---|---|"]
    for module, names in sorted(by_module.items(), key=lambda item: sorted(item[1])[0].lower()):
        folder = ROOT / "src/kelvaracore" / module
        shown = ", ".join(f"`{n}`" for n in sorted(names, key=str.lower))
        if folder.is_dir():
            files = ", ".join(dict.fromkeys(p.stem for p in sorted(folder.glob("*.[ch]pp"))))
            used = pieces(folder, declared)
            leans = "; ".join(f"`{h}` ({', '.join(v[:MOST_PIECES])})" for h, v in
                              sorted(used.items(), key=lambda item: -len(item[1]))) or "the base only"
            rows.append(f"| {shown} | `kelvaracore.{module}` | `src/kelvaracore/{module}/`: {files} | {leans} |")
        else:
            rows.append(f"| {shown} | `kelvaracore.{module}` (uncompiled) | `src/kelvaracore/{module}.py` | — |")
    return "\n".join(rows) + "\n"


def main(argv):
    text = README.read_text(encoding="utf-8")
    head, begin, rest = text.partition(BEGIN + "\n")
    old, end, tail = rest.partition(END)
    if not begin or not end:
        raise SystemExit(f"{README.name} has no map between {BEGIN!r} and {END!r}")
    new = table()
    if argv[1:] == ["--check"]:
        if old != new:
            raise SystemExit(f"{README.name}'s module map is stale: run python tools/module_map.py --write")
    elif argv[1:] == ["--write"]:
        README.write_text(head + begin + new + end + tail, encoding="utf-8")
    elif argv[1:]:
        raise SystemExit(__doc__)
    else:
        sys.stdout.write(new)


if __name__ == "__main__":
    main(sys.argv)
