"""The build stops at configure time with one clear message where the modules
cannot run: not Linux, a C library that is not glibc, or a C++ standard
library that is not libstdc++ (each made to look so to this machine's
compiler)."""
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
CMAKE = shutil.which("cmake")
NINJA = shutil.which("ninja")


@pytest.mark.skipif(not (CMAKE and NINJA), reason="cmake and ninja are needed")
@pytest.mark.parametrize("options, found", [
    (["-DCMAKE_SYSTEM_NAME=FreeBSD"], "this is FreeBSD"),
    (["-DCMAKE_CXX_FLAGS=-include {tmp}/no-glibc.h"], "this C library is not glibc"),
    (["-DCMAKE_CXX_FLAGS=-D_LIBCPP_VERSION=170000"], "this C++ standard library is not libstdc++"),
], ids=["not-linux", "not-glibc", "libcxx"])
def test_configure_stops_with_the_platform_message(tmp_path, options, found):
    # Included before everything else, this header leaves glibc's own macro
    # undefined for good: <features.h> is not read a second time.
    (tmp_path / "no-glibc.h").write_text("#include <features.h>\n#undef __GLIBC__\n")
    r = subprocess.run([CMAKE, "-S", str(ROOT), "-B", str(tmp_path / "build"), "-G", "Ninja",
                        f"-DCMAKE_MAKE_PROGRAM={NINJA}",
                        *[o.format(tmp=tmp_path) for o in options]],
                       capture_output=True, text=True)
    assert r.returncode != 0
    said = " ".join(r.stderr.split())
    assert "builds and runs only on Linux with glibc and libstdc++" in said
    assert found in said
