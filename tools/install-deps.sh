#!/usr/bin/env bash
# Installs what the project needs on a fresh machine: system packages (when
# missing) and the Python packages pyproject.toml names, at the versions
# locked in constraints.txt (the set the tests run against), or for the
# floors set at the lowest versions pyproject.toml's ranges allow, or for the
# tops set at the newest.
#
# Usage: tools/install-deps.sh PYTHON SET [VENV]
#   SET  run:    the runtime dependencies and the build tools (make demo)
#        test:   those and the test extra (make test)
#        check:  those and the check group (make check: what the tests of
#                the interpreter check need)
#        floors: the runtime dependencies, the optional extras (engines,
#                distributed, mq, async), the build tools and the ranges
#                group (the test extra but for what needs more than the
#                floors), with the runtime dependencies and the extras at
#                the lowest versions their ranges allow (uv's lowest-direct
#                resolution), the build tools and the rest of the ranges
#                group at their locked versions (make check
#                CHECK_SET=floors: the check's tests and the module tests
#                of the ranged dependencies prove the floors; give it an
#                environment of its own, since another set's higher
#                versions would satisfy the ranges too).
#        tops:   the same packages with the runtime dependencies and the
#                extras at the newest versions their ranges allow, and the
#                ranges group at the newest versions they admit (uv's
#                highest resolution, constraints.txt left aside), the build
#                tools alone at their locked versions (make check
#                CHECK_SET=tops: what a plain `pip install` takes today).
#   VENV a virtual environment, made from PYTHON when missing, that receives
#        the packages; without it they go to PYTHON's own environment (for a
#        caller that already is in a virtual environment).
set -euo pipefail
PY=${1:-python3}
SET=${2:-test}
VENV=${3:-}
case $SET in run|test|check|floors|tops) ;; *) echo "unknown set $SET (run, test, check, floors or tops)" >&2; exit 2;; esac
cd "$(dirname "$0")/.."

# stop STEP: an install step failed (its installer's own messages are above):
# the road stops here, naming the step, with the installer's exit status.
stop() {
  local rc=$?
  [ "$rc" -ne 0 ] || rc=1
  echo "error: $1 failed (exit status $rc); its messages are above" >&2
  exit "$rc"
}

need_apt=()
# A Debian interpreter needs its venv module and its headers as packages.
pyver=$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
if [ -n "$VENV" ] && [ ! -x "$VENV/bin/python" ] && ! "$PY" -c 'import ensurepip' >/dev/null 2>&1; then
  need_apt+=("python$pyver-venv")
fi
"$PY" -c 'import os, sysconfig; assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))' \
  >/dev/null 2>&1 || need_apt+=("python$pyver-dev")
command -v g++ >/dev/null || need_apt+=(g++)
command -v ccache >/dev/null || need_apt+=(ccache)
command -v ninja >/dev/null || need_apt+=(ninja-build)
# The interpreter checks build with clang++ (the Makefile's CHECK_COMPILER).
case $SET in check|floors|tops) command -v clang++ >/dev/null || need_apt+=(clang);; esac
# The unity sources check (tools/unity-clashes.py) reads declarations with Universal Ctags.
if [ "$SET" = test ] && ! command -v ctags >/dev/null; then need_apt+=(universal-ctags); fi
# Spark sessions (motorkit) run on a Java runtime (17 on Debian 12, 21 on 13).
if [ "$SET" != run ] && ! command -v java >/dev/null; then need_apt+=(default-jre-headless); fi
# The worker websocket client links the system LZ4 library.
pkg-config --exists liblz4 2>/dev/null || need_apt+=(liblz4-dev pkg-config)
# Replies are inflated by the system zlib.
pkg-config --exists zlib 2>/dev/null || need_apt+=(zlib1g-dev pkg-config)
# The tunnel tests run a real sshd on loopback and the ssh client against it.
if [ "$SET" = test ] && [ ! -x /usr/sbin/sshd ]; then need_apt+=(openssh-server openssh-client); fi
# The message queue tests run a real RabbitMQ broker on loopback (the floors
# and tops sets run them too).
if { [ "$SET" = test ] || [ "$SET" = floors ] || [ "$SET" = tops ]; } && [ ! -x /usr/lib/rabbitmq/bin/rabbitmq-server ]; then need_apt+=(rabbitmq-server); fi
# The app page tests drive a headless browser over its DevTools protocol.
if [ "$SET" = test ] && ! command -v chromium-headless-shell >/dev/null && [ ! -x /usr/lib/chromium/chromium-headless-shell ]; then
  need_apt+=(chromium-headless-shell)
fi
# Git synchronisation runs the git client; its tests serve repositories with git http-backend.
command -v git >/dev/null || need_apt+=(git)
if [ ${#need_apt[@]} -gt 0 ]; then
  if command -v apt-get >/dev/null && [ "$(id -u)" = 0 ]; then
    # Waits for the package lock; stops with what to do when it cannot install.
    bash tools/install-system-packages.sh "${need_apt[@]}" || exit
  else
    echo "warning: missing system packages (Debian names): ${need_apt[*]}; install them as root, e.g. apt-get install -y ${need_apt[*]}" >&2
  fi
fi

if [ -n "$VENV" ]; then
  # An environment made from another interpreter (an earlier PY=) is made anew.
  base() { "$1" -c 'import sys; print(sys.base_prefix, sys.version)'; }
  if [ -x "$VENV/bin/python" ] && [ "$(base "$VENV/bin/python" 2>/dev/null)" != "$(base "$PY")" ]; then
    echo "$VENV was made from another interpreter: making it again from $PY" >&2
    rm -rf "$VENV"
  fi
  [ -x "$VENV/bin/python" ] || "$PY" -m venv "$VENV" || stop "making the virtual environment $VENV"
  PY=$VENV/bin/python
fi

# pip_run COMMAND ARGS...: a quiet pip command, without two notices that
# mean nothing here. Its status is pip's own: the filter succeeds whatever it
# drops, so a failure that printed nothing, or only dropped lines, is still a
# failure. `pip ARGS...` is pip install. pip installs uv itself, builds the
# pyspark wheel and installs torch from a local wheel folder (below); uv
# installs the rest.
pip_run() {
  local command=$1
  shift
  "$PY" -m pip "$command" -q --disable-pip-version-check "$@" 2>&1 |
    { grep -v -e "Running pip as the 'root' user" -e "is neither a file nor a directory" || true; }
  return "${PIPESTATUS[0]}"
}
pip() { pip_run install "$@"; }
# The dependency groups and extras of pyproject.toml the set installs (the
# distributed extra: the distributed job tests connect Ray clients to a real
# Ray cluster).
selected=(--group build)
case $SET in
  test) selected+=(--extra test --extra distributed) ;;
  check) selected+=(--group check) ;;
  floors|tops) selected+=(--group ranges) ;;
esac

# uv, at the version locked in constraints.txt, installs the packages.
uv_pin=$(grep -m1 -o '^uv==[^ ;]*' constraints.txt)
"$PY" -m uv --version >/dev/null 2>&1 || pip "$uv_pin" || stop "pip install $uv_pin (the installer)"
uv() { "$PY" -m uv "$@"; }
# pyspark (a test dependency) is published only as a source distribution,
# and uv builds it anew for each environment whenever it finds its download
# stale (a minute of processor time and almost 2 GB of its cache each time).
# Its wheel is pure Python, so it is built once into build/wheels (under a
# lock: CI installs several environments at once), and every interpreter's
# environment installs that file (the floors set's own version too).
# spark_wheel PIN (pyspark==<version>): builds that wheel once.
spark_wheels=build/wheels
spark_wheel() {
  mkdir -p "$spark_wheels"
  if ! (
    flock 9
    ls "$spark_wheels"/pyspark-"${1#pyspark==}"-*.whl >/dev/null 2>&1 && exit
    pip_run wheel --use-pep517 --no-deps -w "$spark_wheels" "$1"
  ) 9> "$spark_wheels.lock"; then
    echo "note: could not build the $1 wheel once; each environment builds its own" >&2
  fi
}
# The file in an environment that says which set this script installed there
# (a line: the set's name, and for the floors and tops sets the extras they
# took), so its tests know what to check it against; an environment without
# it was filled by someone else.
set_mark=$("$PY" -c 'import sys; print(sys.prefix)')/kvr-deps-set
rm -f "$set_mark"
find_links=()
if [ "$SET" != run ]; then
  spark_wheel "$(grep -m1 -o '^pyspark==[^ ;]*' constraints.txt)"
  find_links=(--find-links "$spark_wheels")
fi
extra_names=(engines distributed mq async) extras=()
for e in "${extra_names[@]}"; do extras+=(--extra "$e"); done
if [ "$SET" = floors ] || [ "$SET" = tops ]; then
  # The runtime dependencies and the optional extras (the users' ranges) at
  # one end of their ranges, each held at that version (uv's lowest-direct
  # resolution alone may settle on a higher one where another package's
  # requirement makes it backtrack, and a newest release another package
  # refuses would otherwise be passed over unseen: the resolution fails
  # naming both); beside them the build tools (and for the floors set the
  # ranges group) at their locked versions (their own entries only: what
  # they need comes with the resolution), and for the tops set the ranges
  # group at the newest versions the held ones admit. The set is printed,
  # and installed at exactly its versions (a version left from an earlier
  # set is replaced).
  if [ "$SET" = floors ]; then
    resolution=(--resolution lowest-direct) locked_groups=("${selected[@]}") end="lowest versions"
  else
    resolution=(--resolution highest) locked_groups=(--group build) end="newest versions"
  fi
  ends=$(mktemp) pins=$(mktemp) chosen=$(mktemp)
  trap 'rm -f "$ends" "$pins" "$pins.tools" "$chosen"' EXIT
  uv pip compile -q --python "$PY" --no-deps --no-header --no-annotate "${resolution[@]}" pyproject.toml \
    "${extras[@]}" "${find_links[@]}" -o "$ends" ||
    stop "uv pip compile of the $end of the ranges of pyproject.toml"
  uv pip compile -q --python "$PY" --no-deps --no-header --no-annotate "${locked_groups[@]}" -c constraints.txt \
    "${find_links[@]}" -o "$pins" ||
    stop "uv pip compile of the locked versions of the $([ "$SET" = floors ] && echo "build tools and the ranges group" || echo "build tools")"
  # what pyproject.toml gives a range for is held at its end, not at its
  # locked version (a whole name matches: ray's floor leaves a package whose
  # name ends in "ray" locked)
  grep -v -i -f <(sed -n 's/^\([^=; ]*\)==.*/^\1==/p' "$ends" | sed 's/\./\\./g') "$pins" > "$pins.tools" || true
  cat "$pins.tools" "$ends" > "$pins"
  uv pip compile -q --python "$PY" "${resolution[@]}" --no-header pyproject.toml "${extras[@]}" \
    "${selected[@]}" -c "$pins" "${find_links[@]}" -o "$chosen" ||
    stop "uv pip compile of the $SET set (the ranges of pyproject.toml at their $end)"
  echo "the $SET set:" $(grep -o '^[^ ]*==[^ ;]*' "$chosen")
  spark_end=$(grep -m1 -o '^pyspark==[^ ;]*' "$chosen" || true)
  [ -z "$spark_end" ] || spark_wheel "$spark_end"
  uv pip install -q --python "$PY" -r "$chosen" "${find_links[@]}" || stop "uv pip install of the $SET set"
  # A floor no resolution reaches would be claimed and never tested.
  if [ "$SET" = floors ]; then
    "$PY" tools/floors.py floors "${extra_names[@]}" ||
      stop "the check that the floors set holds every floor of pyproject.toml (tools/floors.py)"
  fi
  echo "$SET ${extra_names[*]}" > "$set_mark"
else
  uv pip install -q --python "$PY" -r pyproject.toml "${selected[@]}" "${find_links[@]}" -c constraints.txt ||
    stop "uv pip install of the packages of pyproject.toml at the versions of constraints.txt"
  echo "$SET" > "$set_mark"
fi

# The Torch and DeepSpeed training job tests want a CPU build of torch. It
# is installed only when pip's own configuration offers it without reaching
# an index (`pip download --no-index`: a wheel folder pip is set up to find
# links in; uv does not read that configuration), since the pin from an
# index is a CUDA build of several GB; then DeepSpeed, whose build imports
# torch. Without it those tests skip, so a failure here only warns.
if [ "$SET" = test ]; then
  wheels=$(mktemp -d)
  if "$PY" -m pip download -q --disable-pip-version-check --no-index --no-deps -d "$wheels" torch==2.13.0 \
      >/dev/null 2>&1; then
    { pip torch==2.13.0 && pip --no-build-isolation deepspeed==0.19.8; } || \
      echo "warning: could not install torch and deepspeed" >&2
  fi
  rm -rf "$wheels"
fi

# The tests start thousands of interpreters (fresh-interpreter checks, the
# sweep's children, engine and notebook workers), and `make demo` one. uv
# writes bytecode only for what it installs in the same run, if asked, and
# where the shell forbids writing it (PYTHONDONTWRITEBYTECODE) each of them
# would compile pandas, numpy and the rest again: seconds of processor time
# every time. So every set ends with the bytecode of everything in the
# environment, whichever set installed it (what has it already is left
# alone).
"$PY" tools/bytecode.py || stop "compiling the environment's bytecode (tools/bytecode.py)"
