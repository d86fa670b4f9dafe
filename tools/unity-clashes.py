"""Checks that any two sources of each extension module can share a unity
source: no name a source keeps to itself (anonymous namespace, static) is
one that another source of the same module defines too or can reach. Put
in one unity source, such a pair either fails to compile (a redefinition)
or, worse, compiles with a call that now reaches the other file's function.
Sources are compiled without optimisation, their file-local symbols read
with nm.

A source can reach the names it (or a header of its module that it includes)
names outside comments and literals, not after `.`, `->` or `::`, and not
declared by that file itself in an inner scope: a parameter (also one of a
mere declaration), a local variable, a template parameter, a member of a
class. Such a declaration hides an outer name of the same spelling, so
another source's file-local one cannot be reached through it. Declarations
are read with Universal Ctags (`ctags`).

Every source is compiled alone, with the toolkit's headers as a precompiled
header but without the build's shared precompiled header (its standard
headers): a source that includes less than it uses fails here, which keeps
each source compilable on its own.

Any two sources of a module may share a unity source (CMake's plain unity
build, KVR_UNITY_BATCH sources each, in CMakeLists.txt), so every clashing
pair fails the check. When it fails, give the name one home: a helper
several sources define alike moves into the module's common header, one that
really differs gets a name of its own in each source. Never keep sources
apart by a list.

Usage: python tools/unity-clashes.py [MODULE...]   (all modules without any)
  JOBS=N  parallel compiles (default: the number of cores)
Prints each clash (the name and both sources) per module; exits 1 when
there is any.
"""
import concurrent.futures
import functools
import json
import os
import re
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PKG = ROOT / "src" / "kelvaracore"


def flags():
    import nanobind
    return ["-std=gnu++20", "-fPIC", "-fvisibility=hidden", "-DNB_SHARED", "-O0", "-g", "-w",
            "-fkeep-static-functions", "-I" + str(ROOT / "src"),
            "-I" + sysconfig.get_paths()["include"], "-I" + nanobind.include_dir()]


def split_top(name, sep="::"):
    """Splits at `sep` outside (), <>, {}."""
    parts, depth, cur, i = [], 0, "", 0
    while i < len(name):
        c = name[i]
        if c in "(<{[":
            depth += 1
        elif c in ")>}]":
            depth -= 1
        if depth == 0 and name.startswith(sep, i):
            parts.append(cur)
            cur = ""
            i += len(sep)
            continue
        cur += c
        i += 1
    parts.append(cur)
    return parts


def strip_args(part):
    """`f(int) const` -> `f`, `T<int>` -> `T`."""
    for opener in "(<":
        depth = 0
        for i, c in enumerate(part):
            if c == opener:
                if depth == 0 and i > 0 and not part.startswith("operator"):
                    part = part[:i]
                    break
                depth += 1
    return part.strip()


def local_names(src, cflags, tmp):
    """File-local names a source defines itself (not in a header)."""
    obj = Path(tmp) / (src.parent.name + "_" + src.stem + ".o")
    subprocess.run(["g++", *cflags, "-c", str(src), "-o", str(obj)], check=True)
    out = subprocess.run(["nm", "-C", "-l", "--defined-only", str(obj)],
                         check=True, capture_output=True, text=True).stdout
    own = unqualified_uses(src) - header_names()
    names = set()
    for line in out.splitlines():
        m = re.match(r"^[0-9a-f]+ ([a-z]) (.*?)(?:\t(.*):\d+)?$", line)
        if not m or m.group(1) not in "tdbr":
            continue
        sym = m.group(2)
        if sym.startswith(("guard variable", "typeinfo", "vtable", "VTT")):
            continue
        parts = split_top(sym)
        # The outermost file-local name: the first inside an anonymous
        # namespace, else the symbol's own (a static). A name inside a
        # function (a lambda, a local static) is no clash of its own.
        if "(anonymous namespace)" in parts:
            rest = parts[parts.index("(anonymous namespace)") + 1:]
        else:
            rest = parts[-1:]
            if any("(" in p or "{" in p for p in parts[:-1]):
                continue
        if not rest or "(" in strip_args(rest[0]) or "{" in rest[0]:
            continue
        name = strip_args(rest[0])
        if not re.fullmatch(r"[A-Za-z_]\w*", name):
            continue
        # A constant has no place in the debug information: it is the
        # source's own when the source names it and no header of ours does.
        where = m.group(3)
        if where and Path(where).resolve() == src.resolve() or not where and name in own:
            names.add(name)
    return names


TOKEN = re.compile(r"""
    //[^\n]*                                  # line comment
  | /\*.*?\*/                                 # block comment
  | ^[ \t]*\#[ \t]*include[^\n]*              # an include names no identifier
  | (?:\b[uUL]|\bu8)?R"([^(]*)\(.*?\)\1"        # raw string
  | (?:\b[uUL]|\bu8)?"(?:\\.|[^"\\])*"         # string
  | (?<![\w'])'(?:\\.|[^'\\])*'              # character (not a digit separator)
  | (?:(?P<prefix>\.|->|::)\s*)?(?P<id>[A-Za-z_]\w*)
""", re.S | re.X | re.M)


def unqualified_uses(src):
    uses = set()
    for m in TOKEN.finditer(src.read_text()):
        if m.group("id") and not m.group("prefix"):
            uses.add(m.group("id"))
    return uses


# Declarations that hide an outer name inside their scope.
INNER_KINDS = {"parameter", "local", "tparam", "macroparam", "label"}
INNER_SCOPES = {"class", "struct", "union", "function"}


@functools.cache
def inner_declarations(f):
    """Names a file declares in an inner scope: parameters (of a definition
    or a mere declaration), local variables, template parameters, members."""
    try:
        out = subprocess.run(
            ["ctags", "--language-force=C++", "--kinds-C++=+lzpZD", "--fields=+KZ",
             "--output-format=json", "-o", "-", str(f)],
            check=True, capture_output=True, text=True).stdout
    except FileNotFoundError:
        sys.exit("unity-clashes: needs Universal Ctags (`ctags`) on the path")
    names = set()
    for line in out.splitlines():
        tag = json.loads(line)
        if tag.get("_type") == "tag" and (tag.get("kind") in INNER_KINDS
                                          or tag.get("scopeKind") in INNER_SCOPES):
            names.add(tag["name"])
    return names


def reachable_uses(f):
    """The names a file uses that may reach another source's file-local one."""
    return unqualified_uses(f) - inner_declarations(f)


@functools.cache
def header_names():
    """Every identifier the project's own headers name."""
    names = set()
    for h in (ROOT / "src").rglob("*.hpp"):
        names |= unqualified_uses(h)
    return names


def seen_names(src):
    """The names a source can reach, and those of the module's own headers
    it includes (directly or through another): a unity source that includes
    the source brings them to the sources after it. The toolkit's headers
    are in every compile already (the precompiled header)."""
    names, todo, done = reachable_uses(src), [src], set()
    while todo:
        f = todo.pop()
        for inc in re.findall(r'^\s*#\s*include\s*"([^"]+)"', f.read_text(), re.M):
            h = (f.parent / inc).resolve()
            if h.parent == src.parent.resolve() and h.exists() and h not in done:
                done.add(h)
                names |= reachable_uses(h)
                todo.append(h)
    return names


def main():
    modules = sys.argv[1:] or sorted(p.parent.name for p in PKG.glob("*/module.cpp"))
    cflags = flags()
    sources = {m: sorted((PKG / m).glob("*.cpp")) for m in modules}
    with tempfile.TemporaryDirectory() as tmp, \
            concurrent.futures.ThreadPoolExecutor(int(os.environ.get("JOBS", os.cpu_count()))) as ex:
        # The toolkit's headers once, as a precompiled header for every compile.
        pch = Path(tmp) / "pch.hpp"
        pch.write_text("#include <kvr/kvr.hpp>\n")
        subprocess.run(["g++", *cflags, "-x", "c++-header", str(pch), "-o", str(pch) + ".gch"],
                       check=True)
        cflags = [*cflags, "-include", str(pch)]
        jobs = {s: ex.submit(local_names, s, cflags, tmp) for ss in sources.values() for s in ss}
        defined = {s: j.result() for s, j in jobs.items()}
    found = False
    for m, srcs in sources.items():
        uses = {s: seen_names(s) for s in srcs}
        clashes = []  # (name, source defining it, other source)
        for a in srcs:
            for b in srcs:
                if a != b:
                    for name in sorted(defined[a] & (defined[b] | uses[b])):
                        clashes.append((name, a, b))
        if not clashes:
            continue
        found = True
        print(f"{m}:")
        for name, a, b in clashes:
            print(f"  {name}: defined in {a.name}, {'defined' if name in defined[b] else 'used'} in {b.name}")
    if found:
        print("file-local names shared between sources of one module: give each name one home in the "
              "module's common header, or a name of its own in each source")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
