"""Checks that any two sources of each extension module can share a unity
source: no name a source keeps to itself (anonymous namespace, static) is
one that another source of the same module defines too or can reach. Put
in one unity source, such a pair either fails to compile (a redefinition)
or, worse, compiles with a call that now reaches the other file's function.

A source's own file-local names are read from its declarations with
Universal Ctags (`ctags`): what it defines at namespace scope inside an
anonymous namespace (a function, a variable, a type: the outermost name),
with `static`, or as a constant of namespace scope (a `const` or
`constexpr` variable, which has internal linkage unless `extern` or
`inline`).

A source can reach the names it (or a header of its module that it includes)
names outside comments and literals, not after `.`, `->` or `::`, and not
declared by that file itself in an inner scope: a parameter (also one of a
mere declaration), a local variable, a template parameter, a member of a
class. Such a declaration hides an outer name of the same spelling, so
another source's file-local one cannot be reached through it.

With --compile-alone, every source is also compiled alone (syntax only),
with the toolkit's headers as a precompiled header but without the build's
shared precompiled header (its standard headers): a source that includes
less than it uses fails here, which keeps each source compilable on its own,
whichever sources a unity source puts before it. That compiles every source
once more (minutes of processor time), so CI leaves it out: a source that
includes too little still compiles where it sits in its unity source, and a
later change of the sources around it shows the missing include as a build
error. Run it when you add or move includes.

Any two sources of a module may share a unity source (CMake's plain unity
build, KVR_UNITY_BATCH sources each, in CMakeLists.txt), so every clashing
pair fails the check. When it fails, give the name one home: a helper
several sources define alike moves into the module's common header, one that
really differs gets a name of its own in each source. Never keep sources
apart by a list.

Usage: python tools/unity-clashes.py [--compile-alone] [MODULE...]   (all
  modules without any; the interpreter needs nanobind, for its headers)
  JOBS=N  parallel compiles (default: the number of cores this process may use)
Prints each clash (the name and both sources) and, with --compile-alone,
each source that does not compile alone; exits 1 when there is any.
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
    # The toolkit's build id, which the build computes, only needs to be some text for a syntax check.
    return ["-std=gnu++20", "-fPIC", "-fvisibility=hidden", "-DNB_SHARED", '-DKVR_TOOLKIT_BUILD_ID="unity-check"',
            "-w", "-I" + str(ROOT / "src"),
            "-I" + sysconfig.get_paths()["include"], "-I" + nanobind.include_dir()]


def ctags(f, *options):
    """The tags of one file (Universal Ctags' JSON output), as dicts."""
    try:
        out = subprocess.run(
            ["ctags", "--language-force=C++", "--kinds-C++=+lzpZD", "--fields=+KZ", *options,
             "--output-format=json", "-o", "-", str(f)],
            check=True, capture_output=True, text=True).stdout
    except FileNotFoundError:
        sys.exit("unity-clashes: needs Universal Ctags (`ctags`) on the path")
    return [tag for tag in map(json.loads, out.splitlines()) if tag.get("_type") == "tag"]


# What a file-local name can be: what has a name at namespace scope (a
# prototype: a function declared `static` before its definition). A type
# alias is left out: declaring one again as the same type is no error.
LOCAL_KINDS = {"function", "prototype", "variable", "class", "struct", "union", "enum"}


@functools.cache
def extern_names():
    """The variables the project's headers declare `extern` (a constant
    defined after such a declaration is the module's, not the file's)."""
    names = set()
    for h in sorted((ROOT / "src").rglob("*.hpp")):
        names |= {tag["name"] for tag in ctags(h, "--kinds-C++=+x") if tag.get("kind") == "externvar"}
    return names


def constant(tag):
    """Whether a variable's tag is of a constant (`constexpr`, or `const` at
    the top level of its type: `const T`, `T *const`)."""
    if re.search(r"\bconstexpr\b", tag.get("pattern", "")):
        return True
    kind = (tag.get("typeref") or "").split(":", 1)[-1]
    top = kind.rsplit("*", 1)[-1] if "*" in kind else kind
    return bool(re.search(r"\bconst\b", top))


@functools.cache
def macros():
    """The project's function-like macros as ctags options (-D NAME(args)=body),
    so that what a macro defines in a source (a module's entry points) is read
    as if written there."""
    options = []
    for h in sorted((ROOT / "src").rglob("*.hpp")):
        for m in re.finditer(r"^[ \t]*#[ \t]*define[ \t]+(\w+\([^)]*\))((?:[^\n]*\\\n)*[^\n]*)$",
                             h.read_text(), re.M):
            options += ["-D", m.group(1) + "=" + m.group(2).replace("\\\n", " ").strip()]
    return options


def local_names(src):
    """File-local names a source defines itself (not in a header): at
    namespace scope, inside an anonymous namespace, `static`, or a constant
    (`const`/`constexpr`, neither `extern` nor `inline`, nor declared
    `extern` before)."""
    names = set()
    tags = ctags(src, "--kinds-C++=+x", "--fields=+pnt", "--fields-C++=+{properties}", *macros())
    externs = extern_names() | {tag["name"] for tag in tags if tag.get("kind") == "externvar"}
    for tag in tags:
        if tag.get("kind") not in LOCAL_KINDS or tag.get("scopeKind") not in (None, "namespace"):
            continue
        if not re.fullmatch(r"[A-Za-z_]\w*", tag["name"]):
            continue
        anonymous = any(part.startswith("__anon") for part in (tag.get("scope") or "").split("::"))
        static = "static" in (tag.get("properties") or "").split(",")
        internal = (tag["kind"] == "variable" and constant(tag) and tag["name"] not in externs
                    and not re.search(r"\b(?:extern|inline)\b", tag.get("pattern", "")))
        if anonymous or static or internal:
            names.add(tag["name"])
    return names


def compiles_alone(src, cflags):
    """The compiler's complaint when the source does not compile by itself, else None."""
    r = subprocess.run(["g++", *cflags, "-fsyntax-only", str(src)], capture_output=True, text=True)
    return None if r.returncode == 0 else r.stderr.strip()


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
    names = set()
    for tag in ctags(f):
        if tag.get("kind") in INNER_KINDS or tag.get("scopeKind") in INNER_SCOPES:
            names.add(tag["name"])
    return names


def reachable_uses(f):
    """The names a file uses that may reach another source's file-local one."""
    return unqualified_uses(f) - inner_declarations(f)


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


def not_compiling_alone(sources):
    """{source: the compiler's complaint} for each source that does not compile by itself."""
    cflags = flags()
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    with tempfile.TemporaryDirectory() as tmp, \
            concurrent.futures.ThreadPoolExecutor(int(os.environ.get("JOBS", cores))) as ex:
        # The toolkit's headers once, as a precompiled header for every compile.
        pch = Path(tmp) / "pch.hpp"
        pch.write_text("#include <kvr/kvr.hpp>\n")
        subprocess.run(["g++", *cflags, "-x", "c++-header", str(pch), "-o", str(pch) + ".gch"],
                       check=True)
        cflags = [*cflags, "-include", str(pch)]
        compiled = {s: ex.submit(compiles_alone, s, cflags) for ss in sources.values() for s in ss}
        return {s: j.result() for s, j in compiled.items() if j.result()}


def main():
    args = sys.argv[1:]
    alone = "--compile-alone" in args
    modules = [a for a in args if a != "--compile-alone"] or sorted(p.parent.name for p in PKG.glob("*/module.cpp"))
    sources = {m: sorted((PKG / m).glob("*.cpp")) for m in modules}
    defined = {s: local_names(s) for ss in sources.values() for s in ss}
    unfit = not_compiling_alone(sources) if alone else {}
    clashed = False
    for s, complaint in unfit.items():
        print(f"{s.relative_to(ROOT)} does not compile alone (it includes less than it uses):")
        print("".join(f"  {line}\n" for line in complaint.splitlines()[:40]), end="")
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
        clashed = True
        print(f"{m}:")
        for name, a, b in clashes:
            print(f"  {name}: defined in {a.name}, {'defined' if name in defined[b] else 'used'} in {b.name}")
    if clashed:
        print("file-local names shared between sources of one module: give each name one home in the "
              "module's common header, or a name of its own in each source")
    return 1 if clashed or unfit else 0


if __name__ == "__main__":
    sys.exit(main())
