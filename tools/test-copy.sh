#!/usr/bin/env bash
# Runs `make test` with another interpreter in a copy of the tree
# (build/copy-<interpreter>/), which keeps its own virtual environment and
# build folder between runs, so rebuilds there stay incremental and the
# in-place modules of the main tree are never replaced.
# Usage: tools/test-copy.sh PYTHON [TEST...]  (tests as pytest takes them;
# the whole suite without any)
set -euo pipefail
PY=$1
shift
cd "$(dirname "$0")/.."
tag=$("$PY" -c 'import sys; print(sys.implementation.cache_tag)')
dest=build/copy-$tag
mkdir -p "$dest"
# Fresh sources each run; the environment and the build folder stay.
find "$dest" -mindepth 1 -maxdepth 1 ! -name .venv ! -name build -exec rm -rf {} +
tar -cf - --exclude=./build --exclude=./.venv --exclude=./.git --exclude='*.so' \
    --exclude=__pycache__ . | tar -C "$dest" -xf -
env -u VIRTUAL_ENV make -C "$dest" --no-print-directory test PY="$PY" TESTS="$*"
