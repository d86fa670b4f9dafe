#!/usr/bin/env bash
# Installs what building and testing need on a fresh machine: system
# packages (when missing) and the Python dependencies pinned in pyproject.toml.
set -euo pipefail
PY=${1:-python3}
cd "$(dirname "$0")/.."

need_apt=()
command -v ccache >/dev/null || need_apt+=(ccache)
command -v ninja >/dev/null || need_apt+=(ninja-build)
# Spark sessions (motorkit) run on a Java runtime (17 on Debian 12, 21 on 13).
command -v java >/dev/null || need_apt+=(default-jre-headless)
if [ ${#need_apt[@]} -gt 0 ] && command -v apt-get >/dev/null && [ "$(id -u)" = 0 ]; then
  apt-get update -qq >/dev/null 2>&1 || true
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need_apt[@]}" >/dev/null 2>&1 || \
    echo "warning: could not install ${need_apt[*]}" >&2
fi

"$PY" -c "import tomllib" 2>/dev/null || "$PY" -m pip install -q --disable-pip-version-check tomli
"$PY" tools/deps.py test > build-requirements.txt.tmp
"$PY" -m pip install -q --disable-pip-version-check -r build-requirements.txt.tmp \
  scikit-build-core ninja cmake 2>&1 | grep -v "Running pip as the 'root' user" || true
rm -f build-requirements.txt.tmp
