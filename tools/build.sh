#!/usr/bin/env bash
# Incremental native build with the given interpreter; modules land in
# src/kelvaracore. Usage: tools/build.sh PYTHON JOBS [TARGET...]
#
# The build folder is keyed by the interpreter (its version and its
# installation), so a folder configured for one interpreter is never reused
# for another; BUILD=<dir> picks one explicitly. Every file a build places in
# src/kelvaracore carries its interpreter's tag (the modules'
# .cpython-311-x86_64-linux-gnu.so, and the shared runtime's too), so the
# builds of several interpreters lie side by side there, and each
# interpreter imports its own. The lock of a build folder lets several shells
# build at once without stepping on each other; builds for different
# interpreters run side by side.
set -euo pipefail
py=$1 jobs=$2
shift 2
cd "$(dirname "$0")/.."

{ read -r exe; read -r key; read -r scripts; } < <("$py" -c '
import hashlib, sys, sysconfig
print(sys.executable)
print(sys.implementation.cache_tag + "-" + hashlib.sha1(sys.prefix.encode()).hexdigest()[:8])
print(sysconfig.get_path("scripts"))')
build=${BUILD:-build/$key}
# cmake and ninja may come with the interpreter's packages (a virtual environment).
export PATH="$scripts:$PATH"
# ccache keys paths inside the tree relative to it, so another checkout of
# the same sources (a CI clone, say) reuses its work.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

mkdir -p "$(dirname "$build")"
targets=()
for t in "$@"; do targets+=(--target "$t"); done
exec flock "$build.lock" bash -c '
  set -e
  [ -f "$1/build.ninja" ] || cmake -S . -B "$1" -G Ninja \
      -DKVR_INPLACE=ON -DKVR_TEST_MODULES=ON -DPython_EXECUTABLE="$2" >/dev/null
  cmake --build "$1" -j "$3" "${@:4}"' _ "$build" "$exe" "$jobs" "${targets[@]}"
