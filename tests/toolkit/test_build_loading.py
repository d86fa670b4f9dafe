"""What the built files load, and from where: every module, the toolkit's
library, the binding runtime, the child starter and the test modules find
the libraries they link relative to themselves ($ORIGIN) only, never through
the current folder or a folder of the machine that built them; the package's
binding runtime is its own (a nanobind domain of the package's), so another
nanobind extension in the process keeps its runtime, its state and its leak
warnings, whichever loads first; and the toolkit's library cannot reach a
module's own state at all."""
import fcntl
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

from shared_testkit import WAIT

ROOT = Path(__file__).resolve().parents[2]
PKG = ROOT / "src" / "kelvaracore"
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
SOABI = sysconfig.get_config_var("SOABI")
COMPILER = shutil.which("c++") or shutil.which("g++")
needs_readelf = pytest.mark.skipif(shutil.which("readelf") is None, reason="readelf (binutils) is not installed")


def built_files():
    """Every file the in-place build of this interpreter placed in the package."""
    files = sorted(PKG.glob("*" + SUFFIX)) + sorted(p for p in (PKG / ".libs").iterdir() if SOABI in p.name)
    assert len(files) > 50 and {"_kvrtest" + SUFFIX, f"libkvr_toolkit.{SOABI}.so"} <= {p.name for p in files}
    return files


def dynamic(path):
    """(the DT_NEEDED entries, the RUNPATH and RPATH entries) of an ELF file."""
    out = subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True, check=True).stdout
    paths = [e for found in re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[([^\]]*)\]", out)
             for e in found.split(":")]
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out), paths


@needs_readelf
def test_every_built_file_looks_for_libraries_beside_itself_only():
    # an empty entry is the current folder to the loader, searched before the system's
    paths = {p.name: dynamic(p)[1] for p in built_files()}
    wrong = {name: found for name, found in paths.items()
             if not all(e == "$ORIGIN" or e.startswith("$ORIGIN/") for e in found)}
    assert wrong == {}


# A library planted in a working folder under the name of one the package
# links: loaded, it marks a file (its constructor), and the process maps it.
PLANTED = r"""
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
__attribute__((constructor)) static void planted(void) {
    const char *mark = getenv("KVR_TEST_PLANTED_MARK");
    int fd = mark ? open(mark, O_WRONLY | O_CREAT | O_APPEND, 0600) : -1;
    if (fd >= 0) { write(fd, "loaded\n", 7); close(fd); }
}
"""

IMPORT_EVERY_MODULE = """
import importlib, json, sys
errors = {}
for name in sys.argv[2:]:
    try:
        importlib.import_module("kelvaracore." + name)
    except BaseException as e:
        errors[name] = f"{type(e).__name__}: {e}"
folder = sys.argv[1]
mapped = sorted({line.split()[-1] for line in open("/proc/self/maps") if line.split()[-1].startswith(folder)})
with open(folder + "/result.json", "w") as f:
    json.dump({"errors": errors, "mapped": mapped}, f)
"""


@needs_readelf
@pytest.mark.skipif(COMPILER is None, reason="no C compiler to build the planted libraries")
def test_libraries_in_the_working_folder_are_never_loaded(tmp_path):
    files = built_files()
    own = {p.name for p in files if p.parent.name == ".libs"}
    names = sorted({n for p in files for n in dynamic(p)[0]} - own - {"ld-linux-x86-64.so.2", "libc.so.6"})
    assert {"libstdc++.so.6", "libz.so.1", "liblz4.so.1"} <= set(names)
    work = tmp_path / "work"
    work.mkdir()
    (tmp_path / "planted.c").write_text(PLANTED)
    subprocess.run([COMPILER, "-x", "c", "-shared", "-fPIC", "-o", str(tmp_path / "planted.so"),
                    str(tmp_path / "planted.c")], check=True)
    for n in names:
        shutil.copy(tmp_path / "planted.so", work / n)
    # the test module that fails its load on purpose stays out
    modules = [p.name[:-len(SUFFIX)] for p in files if p.parent == PKG and p.name != "_kvrtest_fail" + SUFFIX]
    env = dict(os.environ, PYTHONPATH=str(ROOT / "src"), KVR_TEST_PLANTED_MARK=str(tmp_path / "mark"))
    r = subprocess.run([sys.executable, "-c", IMPORT_EVERY_MODULE, str(work), *modules], cwd=work, env=env,
                       capture_output=True, text=True, timeout=WAIT)
    assert r.returncode == 0, r.stderr
    result = json.loads((work / "result.json").read_text())
    assert (result, (tmp_path / "mark").exists()) == ({"errors": {}, "mapped": []}, False)


# -- the binding runtime in the package's own domain --------------------------

# A nanobind extension of the default domain, as another package ships one:
# its runtime under the default domain's soname, named for the interpreter
# as the package's runtime was.
FOREIGN_SOURCE = """
#include <nanobind/nanobind.h>
namespace nb = nanobind;
struct Held { int value = 7; };
NB_MODULE(nb_foreign, m) {
    nb::class_<Held>(m, "Held").def(nb::init<>()).def_rw("value", &Held::value);
    m.def("add", [](int a, int b) { return a + b; });
}
"""
FOREIGN_CMAKE = """
cmake_minimum_required(VERSION 3.18)
project(nb_foreign LANGUAGES CXX)
find_package(Python 3.10 COMPONENTS Interpreter Development.Module REQUIRED)
find_package(nanobind CONFIG REQUIRED)
nanobind_add_module(nb_foreign NB_SHARED nb_foreign.cpp)
set_target_properties(nanobind PROPERTIES OUTPUT_NAME nanobind.${Python_SOABI})
"""


@pytest.fixture(scope="session")
def foreign_extension():
    """The folder of the built default-domain extension (built once, kept under build/)."""
    import nanobind
    if shutil.which("cmake") is None or COMPILER is None:
        pytest.skip("cmake and a C++ compiler are needed to build another nanobind extension")
    folder = ROOT / "build" / f"nb-foreign-{SOABI}-{nanobind.__version__}"
    folder.mkdir(parents=True, exist_ok=True)
    with open(folder.parent / (folder.name + ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (folder / ("nb_foreign" + SUFFIX)).is_file():
            (folder / "nb_foreign.cpp").write_text(FOREIGN_SOURCE)
            (folder / "CMakeLists.txt").write_text(FOREIGN_CMAKE)
            launcher = [f"-DCMAKE_CXX_COMPILER_LAUNCHER={shutil.which('ccache')}"] if shutil.which("ccache") else []
            subprocess.run(["cmake", "-S", str(folder), "-B", str(folder / "b"), "-DCMAKE_BUILD_TYPE=Release",
                            f"-DPython_EXECUTABLE={sys.executable}", f"-Dnanobind_ROOT={nanobind.cmake_dir()}",
                            f"-DCMAKE_LIBRARY_OUTPUT_DIRECTORY={folder}", *launcher],
                           check=True, capture_output=True)
            subprocess.run(["cmake", "--build", str(folder / "b"), "-j", "4"], check=True, capture_output=True)
    assert (folder / f"libnanobind.{SOABI}.so").is_file()
    return folder


BESIDE = """
import ctypes, importlib, json, sys
result, folder, order = sys.argv[1], sys.argv[2], sys.argv[3:]
sys.path.insert(0, folder)
loaded, errors = {}, {}
for which in order:
    try:
        loaded[which] = importlib.import_module({"foreign": "nb_foreign", "package": "kelvaracore._kvrtest"}[which])
    except BaseException as e:
        errors[which] = f"{type(e).__name__}: {e}"
out = {"errors": errors}
if not errors:
    foreign, package = loaded["foreign"], loaded["package"]
    out["sum"] = foreign.add(2, 3)
    try:
        package.runtime_call(lambda: 1 / 0)  # an error through the package's runtime's dispatch
    except ZeroDivisionError:
        out["error raised"] = True
    out["keys"] = sorted(k for k in package.interpreter_state_keys() if k.startswith("__nb_internals_"))
    # an instance of the other extension's left alive: its runtime reports it at the exit
    ctypes.pythonapi.Py_IncRef(ctypes.py_object(foreign.Held()))
with open(result, "w") as f:
    json.dump(out, f)
"""


@pytest.mark.parametrize("order", [["foreign", "package"], ["package", "foreign"]],
                         ids=["the other first", "the package first"])
def test_another_nanobind_extension_keeps_its_own_runtime(foreign_extension, order, tmp_path):
    result = tmp_path / "result.json"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "src"), str(ROOT / "tests")]))
    r = subprocess.run([sys.executable, "-c", BESIDE, str(result), str(foreign_extension), *order], env=env,
                       capture_output=True, text=True, timeout=WAIT)
    assert r.returncode == 0, r.stderr
    out = json.loads(result.read_text())
    assert out["errors"] == {} and out["sum"] == 5 and out["error raised"], out
    # one state for each runtime: the package's under its own domain, the other's under the default one
    (ours,) = [k for k in out["keys"] if k.endswith("_kelvaracore__")] or [None]
    assert ours and sorted(out["keys"]) == sorted([ours, ours[:-len("kelvaracore__")] + "__"]), out["keys"]
    # the package switched its own runtime's leak report off, not the other's
    assert "nanobind: leaked 1 instances!" in r.stderr, r.stderr


# -- what a module and the toolkit's library agree on ---------------------------

def test_the_build_id_covers_every_toolkit_header_and_the_shared_settings():
    import nanobind
    # the build folder of tools/build.sh for this interpreter
    key = sys.implementation.cache_tag + "-" + hashlib.sha1(sys.prefix.encode()).hexdigest()[:8]
    made_of = ROOT / "build" / key / "kvr_build_id.txt"
    if not (made_of.parent / "build.ninja").is_file():
        pytest.skip(f"no in-place build folder of this interpreter ({made_of.parent})")
    text = made_of.read_text()
    first, settings, kind, *headers = text.splitlines()
    toolkit = ROOT / "src" / "kvr"
    assert dict(h.split(" ") for h in headers) == {
        str(h.relative_to(toolkit)): hashlib.sha256(h.read_bytes()).hexdigest() for h in toolkit.rglob("*.hpp")}
    assert "runtime/library_visibility.hpp" in dict(h.split(" ") for h in headers)
    assert first.endswith(" " + SOABI) and kind.endswith(" C++20")
    assert settings == f"nanobind {nanobind.__version__} NB_SHARED NB_DOMAIN=kelvaracore"
    # the id the module and the library were built with is the hash of that text
    built = hashlib.sha256(text.encode()).hexdigest()[:16].encode() + b"\0"
    for p in (PKG / ("baseglyphs" + SUFFIX), PKG / ".libs" / f"libkvr_toolkit.{SOABI}.so"):
        assert built in p.read_bytes(), p


# -- the toolkit's library cannot reach a module's own state --------------------

# Never called, and never emitted: only the language can refuse it.
READS_MODULE_STATE = """
#include <kvr/function.hpp>
inline kvr::detail::ModuleState &never_called() { return kvr::detail::module_state(); }
int main() { return 0; }
"""


@pytest.mark.skipif(COMPILER is None, reason="no C++ compiler")
@pytest.mark.parametrize("defines, refused", [([], False), (["-DKVR_TOOLKIT_LIBRARY"], True)],
                         ids=["module code", "library code"])
def test_library_code_cannot_read_a_modules_state_at_any_optimisation(tmp_path, defines, refused):
    import nanobind
    (tmp_path / "reads.cpp").write_text(READS_MODULE_STATE)
    r = subprocess.run([COMPILER, "-std=c++20", "-O0", "-fsyntax-only", *defines, f"-I{ROOT / 'src'}",
                        f"-I{sysconfig.get_paths()['include']}", f"-I{nanobind.include_dir()}",
                        str(tmp_path / "reads.cpp")], capture_output=True, text=True)
    assert (r.returncode != 0, "module_state" in r.stderr and "deleted" in r.stderr) == (refused, refused), r.stderr
