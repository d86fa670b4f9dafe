#!/usr/bin/env bash
# Times a cold build of every extension module (and the test-only ones, as
# tools/build.sh builds them) for one interpreter: a fresh temporary build
# folder, the compiler cache off, pinned to two cores. Prints the seconds the
# configure step, the build and both together took, and the processor time
# the compilers used. The modules stay in the
# temporary folder, which is removed afterwards; the in-place modules of the
# tree are never touched.
#
# Usage: tools/cold-build.sh [PYTHON]   (default: the project's .venv python,
#        else python3)
#   CORES=0,1   the cores the build runs on (taskset -c); its job count is
#               their number
#   JOBS=N      another job count
#   CMAKE_ARGS  more configure arguments (e.g. -DKVR_PCH=OFF -DKVR_UNITY=OFF
#               to time the build without the precompiled header and the
#               unity sources)
#   KEEP=1      keep the build folder (its path is printed)
set -euo pipefail
cd "$(dirname "$0")/.."
py=${1:-}
if [ -z "$py" ]; then
  if [ -x .venv/bin/python ]; then py=.venv/bin/python; else py=python3; fi
fi
cores=${CORES:-0,1}
# The job count is the number of cores in the list (ranges such as 4-7 count whole).
ncores=$(python3 -c '
import sys
n = 0
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    n += int(b or a) - int(a) + 1
print(n)' "$cores")
jobs=${JOBS:-$ncores}

exe=$("$py" -c 'import sys; print(sys.executable)')
scripts=$("$py" -c 'import sysconfig; print(sysconfig.get_path("scripts"))')
# cmake and ninja may come with the interpreter's packages (a virtual environment).
export PATH="$scripts:$PATH"
export CCACHE_DISABLE=1

dir=$(mktemp -d "${TMPDIR:-/tmp}/kvr-cold-build.XXXXXX")
[ "${KEEP:-}" = 1 ] || trap 'rm -rf "$dir"' EXIT

echo "cold build: $("$exe" -c 'import sys; print(sys.version.split()[0])') ($exe)," \
     "cores $cores, $jobs jobs, in $dir"
echo "load before: $(uptime | sed 's/.*load average/load average/')"
# Wall-clock and processor seconds (user + system of the compilers, which
# tell the work apart from waiting when other jobs share the cores).
TIMEFORMAT='%R %U %S'
exec 3>&2  # the error output, while the timings go to files
{ time taskset -c "$cores" cmake -S . -B "$dir" -G Ninja -DKVR_TEST_MODULES=ON \
    -DPython_EXECUTABLE="$exe" ${CMAKE_ARGS:-} >"$dir/configure.log" 2>&1 \
  || { cat "$dir/configure.log" >&3; exit 1; }; } 2>"$dir/configure.time"
{ time taskset -c "$cores" cmake --build "$dir" -j "$jobs" >"$dir/build.log" 2>&1 \
  || { tail -n 60 "$dir/build.log" >&3; exit 1; }; } 2>"$dir/build.time"
echo "load after:  $(uptime | sed 's/.*load average/load average/')"
# A precompiled header the compiler turns down is read as plain text again:
# the build works, only slower. Say so.
rejected=$(grep -c 'Winvalid-pch' "$dir/build.log" || true)
[ "$rejected" = 0 ] || echo "warning: the precompiled header was turned down $rejected times (see -Winvalid-pch in $dir/build.log)"
# The modules lie in the folder itself, the shared runtime and the
# toolkit's library in its .libs.
echo "modules built: $(find "$dir" -maxdepth 1 -name '*.so' | wc -l)"
read -r cr cu cs < "$dir/configure.time"
read -r br bu bs < "$dir/build.time"
python3 -c '
import sys
cr, cu, cs, br, bu, bs = map(float, sys.argv[1:])
print(f"configure {cr:.1f} s, build {br:.1f} s; processor time {cu + cs + bu + bs:.0f} s")
print(f"cold build: {cr + br:.1f} s")' "$cr" "$cu" "$cs" "$br" "$bu" "$bs"
