#!/usr/bin/env bash
# Incremental native build with the given interpreter; modules land in
# src/kelvaracore. Usage: tools/build.sh PYTHON JOBS [TARGET...]
#
# The build folder is keyed by the interpreter (its version and its
# installation), so a folder configured for one interpreter is never reused
# for another; BUILD=<dir> picks one explicitly. Every file a build places in
# src/kelvaracore carries its interpreter's tag (the modules'
# .cpython-311-x86_64-linux-gnu.so, and the shared runtime's and the
# toolkit library's too, which lie in src/kelvaracore/.libs, out of the
# package's module namespace), so the
# builds of several interpreters lie side by side there, and each
# interpreter imports its own. A build of every module removes what earlier
# builds of its interpreter placed where nothing looks for it any more: the
# runtime and the child starter beside the modules (where the package's
# module listings named the runtime), and the runtime of nanobind's default
# domain in .libs (libnanobind.<tag>.so; the package's runtime is
# libnanobind-kelvaracore.<tag>.so). The lock of a build folder lets several shells
# build at once without stepping on each other; builds for different
# interpreters run side by side.
#
# KVR_OPT=<flag> builds at another optimisation level than the release
# build's -O2 (the Makefile's OPT; CI's interpreter checks build at -O0); a
# folder configured at another level is configured again, and recompiled.
# KVR_CXX=<compiler> builds with that C++ compiler instead of CMake's choice
# (the Makefile's COMPILER: the interpreter checks build with clang++); a
# folder configured with another compiler is configured afresh.
set -euo pipefail
py=$1 jobs=$2
shift 2
cd "$(dirname "$0")/.."

{ read -r exe; read -r key; read -r scripts; read -r soabi; } < <("$py" -c '
import hashlib, sys, sysconfig
print(sys.executable)
print(sys.implementation.cache_tag + "-" + hashlib.sha1(sys.prefix.encode()).hexdigest()[:8])
print(sysconfig.get_path("scripts"))
print(sysconfig.get_config_var("SOABI"))')
build=${BUILD:-build/$key}
# cmake and ninja may come with the interpreter's packages (a virtual environment).
export PATH="$scripts:$PATH"
# ccache keys paths inside the tree relative to it, so another checkout of
# the same sources (a CI clone, say) reuses its work.
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD} CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}

mkdir -p "$(dirname "$build")"
targets=()
for t in "$@"; do targets+=(--target "$t"); done
opt=${KVR_OPT:--O2} cxx=${KVR_CXX:-}
exec flock "$build.lock" bash -c '
  set -e
  if [ ! -f "$1/build.ninja" ] || ! grep -qxF -- "KVR_CXX:STRING=$6" "$1/CMakeCache.txt"; then
    cmake --fresh -S . -B "$1" -G Ninja -DKVR_INPLACE=ON -DKVR_TEST_MODULES=ON \
      -DPython_EXECUTABLE="$2" -DKVR_OPT="$4" -DKVR_CXX="$6" ${6:+-DCMAKE_CXX_COMPILER="$6"} >/dev/null
  elif ! grep -qxF -- "KVR_OPT:STRING=$4" "$1/CMakeCache.txt"; then
    cmake -S . -B "$1" -DKVR_OPT="$4" >/dev/null
  fi
  cmake --build "$1" -j "$3" "${@:7}"
  if [ $# -eq 6 ]; then rm -f "src/kelvaracore/libnanobind.$5.so" "src/kelvaracore/kvr-child-start.$5" \
    "src/kelvaracore/.libs/libnanobind.$5.so"; fi' \
  _ "$build" "$exe" "$jobs" "$opt" "$soabi" "$cxx" "${targets[@]}"
