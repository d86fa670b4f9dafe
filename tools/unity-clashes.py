"""Lists the sources of each extension module that must stay out of its
unity sources (CMakeLists.txt, KVR_UNITY_SKIP): the names a source keeps to
itself (anonymous namespace, static) that another source of the same module
defines too or uses unqualified. Put in one unity source, such a pair either
fails to compile (a redefinition) or, worse, compiles with a call that now
reaches the other file's function. Sources are compiled without
optimisation, their file-local symbols read with nm; a source's uses are its
identifiers outside comments and literals, not after `.`, `->` or `::`.

Usage: python tools/unity-clashes.py [MODULE...]   (all modules without any)
  JOBS=N  parallel compiles (default: the number of cores)
Prints, per module with a clash, the clashing names and the sources to skip;
exits 1 when the skip list of CMakeLists.txt misses one of them.
"""
import concurrent.futures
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
    return ["-std=gnu++20", "-fPIC", "-fvisibility=hidden", "-DNB_SHARED", "-O0", "-g1", "-w",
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
    names = set()
    for line in out.splitlines():
        m = re.match(r"^[0-9a-f]+ ([a-z]) (.*?)(?:\t(.*):\d+)?$", line)
        if not m or m.group(1) not in "tdbr" or not m.group(3):
            continue
        if Path(m.group(3)).resolve() != src.resolve():
            continue
        sym = m.group(2)
        if sym.startswith(("guard variable", "typeinfo", "vtable", "VTT")):
            continue
        parts = split_top(sym)
        if "(anonymous namespace)" in parts:
            rest = parts[parts.index("(anonymous namespace)") + 1:]
        else:
            rest = parts[-1:]
        # A name inside a function (a lambda, a local static) is no clash.
        if not rest or any("(" in strip_args(p) or "{" in p for p in rest[:1]):
            continue
        name = strip_args(rest[0])
        if re.fullmatch(r"[A-Za-z_]\w*", name):
            names.add(name)
    return names


TOKEN = re.compile(r"""
    //[^\n]*                                  # line comment
  | /\*.*?\*/                                 # block comment
  | R"([^(]*)\(.*?\)\1"                        # raw string
  | "(?:\\.|[^"\\])*"                         # string
  | '(?:\\.|[^'\\])*'                         # character
  | (?P<prefix>\.|->|::)?\s*(?P<id>[A-Za-z_]\w*)
""", re.S | re.X)


def unqualified_uses(src):
    uses = set()
    for m in TOKEN.finditer(src.read_text()):
        if m.group("id") and not m.group("prefix"):
            uses.add(m.group("id"))
    return uses


def skip_list():
    """The sources CMakeLists.txt keeps out of the unity sources."""
    text = (ROOT / "CMakeLists.txt").read_text()
    m = re.search(r"set\(KVR_UNITY_SKIP(.*?)\)", text, re.S)
    return set(re.findall(r"[\w]+/[\w]+\.cpp", m.group(1))) if m else set()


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
    skipped = skip_list()
    missing = []
    for m, srcs in sources.items():
        uses = {s: unqualified_uses(s) for s in srcs}
        clashes = []  # (name, source defining it, other source)
        for a in srcs:
            for b in srcs:
                if a != b:
                    for name in sorted(defined[a] & (defined[b] | uses[b])):
                        clashes.append((name, a, b))
        if not clashes:
            continue
        # Skip sources until no clashing pair is left with both in the unity
        # sources: always the one in the most remaining pairs.
        pairs = {frozenset((a, b)) for _, a, b in clashes}
        skip = set()
        while pairs:
            count = {}
            for p in pairs:
                for s in p:
                    count[s] = count.get(s, 0) + 1
            worst = max(sorted(count), key=lambda s: count[s])
            skip.add(worst)
            pairs = {p for p in pairs if worst not in p}
        print(f"{m}:")
        for name, a, b in clashes:
            print(f"  {name}: defined in {a.name}, {'defined' if name in defined[b] else 'used'} in {b.name}")
        rel = sorted(f"{m}/{s.name}" for s in skip)
        print("  skip: " + " ".join(rel))
        # The list is good when every clashing pair has a skipped source.
        for name, a, b in clashes:
            if f"{m}/{a.name}" not in skipped and f"{m}/{b.name}" not in skipped:
                missing.append(f"{m}: {name} ({a.name}, {b.name})")
    if missing:
        print("clashing pairs with neither source in KVR_UNITY_SKIP of CMakeLists.txt:")
        print("\n".join("  " + x for x in sorted(set(missing))))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
