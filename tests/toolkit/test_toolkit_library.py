"""The toolkit as one shared library: every module links the one library
beside the binding runtime (named for its interpreter), a process maps it
once, and a module's load refuses what would make it unsound: a library
built from another toolkit than the module, or an exception personality of
the package's that cannot find the C++ runtime's (every C++ exception there
would end the process)."""
import re
import shutil
import subprocess
import sysconfig
from pathlib import Path

import pytest

PKG = Path(__file__).resolve().parents[2] / "src" / "kelvaracore"
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
SOABI = sysconfig.get_config_var("SOABI")
LIBRARY = f"libkvr_toolkit.{SOABI}.so"
MODULES = sorted(PKG.glob("*" + SUFFIX))


def needed(path):
    """The DT_NEEDED entries of a shared object."""
    out = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


@pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf (binutils) is not installed")
def test_every_module_links_the_one_toolkit_library():
    assert len(MODULES) > 50
    assert (PKG / ".libs" / LIBRARY).is_file()
    assert {p.name: LIBRARY in needed(p) for p in MODULES} == {p.name: True for p in MODULES}
    assert f"libnanobind-kelvaracore.{SOABI}.so" in needed(PKG / ".libs" / LIBRARY)


MAPPED = """
import importlib, pkgutil, kelvaracore
for m in pkgutil.iter_modules(kelvaracore.__path__):
    if not m.name.startswith("_"):
        importlib.import_module("kelvaracore." + m.name)
print(*sorted({line.split()[-1] for line in open("/proc/self/maps") if "kvr_toolkit" in line}))
"""


def test_a_process_importing_every_module_maps_the_library_once(run_py):
    r = run_py(MAPPED)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == [str(PKG / ".libs" / LIBRARY)]


# A stand-in for a C++ runtime that the lookups of the package's exception
# personalities cannot find: the one dlsym of the process (preloaded), which
# finds no __gxx_personality_v0 for a caller whose file name holds
# KVR_TEST_HIDE_FROM, and finds libstdc++'s for every other caller.
NO_PERSONALITY = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

typedef void *(*lookup)(void *, const char *);

void *dlsym(void *handle, const char *name) {
    static lookup real;
    if (!real) real = (lookup)dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.34");
    if (!real) real = (lookup)dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.2.5");  /* before 2.34, x86-64 */
    if (!real) real = (lookup)dlvsym(RTLD_NEXT, "dlsym", "GLIBC_2.17");   /* before 2.34, aarch64 */
    if (strcmp(name, "__gxx_personality_v0") != 0) return real(handle, name);
    Dl_info caller;
    const char *hide = getenv("KVR_TEST_HIDE_FROM");
    if (dladdr(__builtin_return_address(0), &caller) && caller.dli_fname && hide && strstr(caller.dli_fname, hide))
        return NULL;
    return real(dlopen("libstdc++.so.6", RTLD_LAZY | RTLD_NOLOAD), name);
}
"""


@pytest.fixture(scope="module")
def no_personality(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the stand-in")
    folder = tmp_path_factory.mktemp("no_personality")
    (folder / "shim.c").write_text(NO_PERSONALITY)
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", str(folder / "shim.so"), str(folder / "shim.c"),
                    "-ldl"], check=True)
    return folder / "shim.so"


LOAD = """
try:
    import kelvaracore.baseglyphs
    print("imported")
except ImportError as e:
    print(e)
"""


# (whose lookup finds nothing, what the message names)
@pytest.mark.parametrize("hide, where", [
    ("/baseglyphs.", "the module"),
    ("/libkvr_toolkit.", "the toolkit's library"),
    ("/libnanobind-kelvaracore.", "the binding runtime"),
])
def test_a_personality_that_finds_no_cpp_runtime_fails_the_import_by_name(no_personality, hide, where, run_py):
    r = run_py(LOAD, env={"LD_PRELOAD": str(no_personality), "KVR_TEST_HIDE_FROM": hide})
    assert r.returncode == 0, r.stderr
    assert re.fullmatch(r"kelvaracore\.\w+ cannot be loaded: the C\+\+ runtime's exception personality "
                        rf"\(__gxx_personality_v0\) was not found from {where}, so every C\+\+ exception there "
                        r"would end the process\n", r.stdout), r.stdout


def test_the_stand_in_leaves_a_sound_load_alone(no_personality, run_py):
    r = run_py(LOAD, env={"LD_PRELOAD": str(no_personality), "KVR_TEST_HIDE_FROM": "/no such library/"})
    assert (r.returncode, r.stdout) == (0, "imported\n"), r.stderr


def build_id(*paths):
    """The one 16-digit hexadecimal text (NUL-ended) that every file holds."""
    found = [set(re.findall(rb"(?<![0-9a-f])([0-9a-f]{16})\0", p.read_bytes())) for p in paths]
    common = set.intersection(*found)
    assert len(common) == 1, common
    return common.pop()


def test_a_module_built_from_another_toolkit_is_refused_by_its_load(tmp_path, run_py):
    # a module left from an earlier build beside a library built since (or the other way round)
    module = PKG / ("baseglyphs" + SUFFIX)
    mine = build_id(module, PKG / ".libs" / LIBRARY)
    other = b"0123456789abcdef" if mine != b"0123456789abcdef" else b"fedcba9876543210"
    (tmp_path / module.name).write_bytes(module.read_bytes().replace(mine + b"\0", other + b"\0"))
    (tmp_path / ".libs").symlink_to(PKG / ".libs")
    r = run_py(f"""
import sys
sys.path.insert(0, {str(tmp_path)!r})
try:
    import baseglyphs
except ImportError as e:
    print(e)
""")
    assert r.returncode == 0, r.stderr
    assert r.stdout == (f"baseglyphs was built with another toolkit (build {other.decode()}) than the toolkit's "
                        f"library beside it (build {mine.decode()}): build the package's modules and its library "
                        "together\n"), r.stdout
