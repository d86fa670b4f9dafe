"""Bytecode for everything installed in an environment.

Run with the environment's interpreter: `python tools/bytecode.py` compiles
every Python source of its site-packages that has no up-to-date bytecode
(those that have it are left alone, so a second pass costs only reading
their headers: about a second and a half for 26,000 sources);
`python tools/bytecode.py --check` compiles nothing and
lists the sources without it, failing when there is one. A source that is
no Python this interpreter can compile (a template, a file of another
language version a package ships as data) can have no bytecode and is not
counted.

Installers write bytecode only for what they install in the same run (and
none at all unless asked), and where the shell forbids writing it
(PYTHONDONTWRITEBYTECODE) an import does not write it either: every fresh
interpreter would then compile what it imports anew. So each environment the
make commands install ends with this pass, whichever set made it first.
"""
import compileall
import concurrent.futures
import importlib.util
import os
import sys
import sysconfig

# Sources per task when many are compiled side by side: one task per source
# costs more in passing tasks and answers between processes than the
# compiling (about 20 s of processor time for 26,000 sources with nothing
# to compile).
CHUNK = 200


def site_dirs():
    return sorted({sysconfig.get_path("purelib"), sysconfig.get_path("platlib")})


def sources(top):
    for folder, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if d != "__pycache__"]
        for name in files:
            if name.endswith(".py"):
                yield os.path.join(folder, name)


def fresh(source, cached):
    """Whether `cached` is bytecode of `source` as it is now (the header's
    source time and size, as the import system checks them)."""
    try:
        with open(cached, "rb") as f:
            header = f.read(16)
        st = os.stat(source)
    except OSError:
        return False
    if len(header) < 16 or header[:4] != importlib.util.MAGIC_NUMBER:
        return False
    flags = int.from_bytes(header[4:8], "little")
    if flags & 1:  # hash-based: checked against the source's hash, if at all
        return True
    return (int.from_bytes(header[8:12], "little") == int(st.st_mtime) & 0xFFFFFFFF
            and int.from_bytes(header[12:16], "little") == st.st_size & 0xFFFFFFFF)


def stale(top):
    """The sources under `top` without up-to-date bytecode."""
    return [s for s in sources(top) if not fresh(s, importlib.util.cache_from_source(s))]


def compilable(source):
    try:
        with open(source, "rb") as f:
            compile(f.read(), source, "exec", dont_inherit=True)
        return True
    except (SyntaxError, ValueError, OSError):
        return False


def compile_sources(sources):
    """Writes the bytecode of each source (whatever PYTHONDONTWRITEBYTECODE
    says), in processes side by side when there are many; a source that
    cannot be compiled is no Python of this interpreter and is left out."""
    if len(sources) <= CHUNK or (os.cpu_count() or 1) < 2:
        for s in sources:
            _compile_quietly(s)
        return
    with concurrent.futures.ProcessPoolExecutor() as pool:
        for _ in pool.map(_compile_quietly, sources, chunksize=CHUNK):
            pass


def _compile_quietly(source):
    return compileall.compile_file(source, quiet=2)


def main(argv):
    check = "--check" in argv
    tops = [top for top in site_dirs() if os.path.isdir(top)]
    lacking = [s for top in tops for s in stale(top)]
    if not check and lacking:
        compile_sources(lacking)
        lacking = [s for s in lacking if not fresh(s, importlib.util.cache_from_source(s))]
    lacking = [s for s in lacking if compilable(s)]
    for s in lacking:
        print(f"no bytecode: {s}", file=sys.stderr)
    if lacking:
        print(f"{len(lacking)} Python sources of {sys.prefix} have no bytecode", file=sys.stderr)
    return 1 if lacking else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
