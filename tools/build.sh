#!/usr/bin/env bash
# Incremental native build with the given interpreter; modules land in
# src/kelvaracore. Usage: tools/build.sh PYTHON JOBS [TARGET...]
#
# The build folder is keyed by the interpreter (its version and its
# installation), so a folder configured for one interpreter is never reused
# for another; BUILD=<dir> picks one explicitly. The lock lets several shells
# build at once without stepping on each other.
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
# the same sources (a CI clone, the copy of make test-copy) reuses its work.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

# All in-place modules share one runtime (libnanobind.so), built for one
# interpreter: refuse to replace it under modules built for another.
suffix=$("$py" -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))')
for so in src/kelvaracore/*.so; do
  case $so in
    *"$suffix" | */libnanobind.so | "src/kelvaracore/*.so") ;;
    *) echo "error: $so was built for another interpreter; run \`make clean\` first, or use" \
            "\`make test-copy PY=$py\` to test with this one in a copy of the tree" >&2
       exit 1 ;;
  esac
done

mkdir -p build
targets=()
for t in "$@"; do targets+=(--target "$t"); done
exec flock build/.lock bash -c '
  set -e
  [ -f "$1/build.ninja" ] || cmake -S . -B "$1" -G Ninja \
      -DKVR_INPLACE=ON -DKVR_TEST_MODULES=ON -DPython_EXECUTABLE="$2" >/dev/null
  cmake --build "$1" -j "$3" "${@:4}"' _ "$build" "$exe" "$jobs" "${targets[@]}"
