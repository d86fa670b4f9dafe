#!/usr/bin/env bash
# Runs the whole suite as a few pytest processes side by side, each over its
# own test folders (most tests wait on peers, processes and sockets rather
# than on the processor, so a few lanes finish much sooner than one, even on two
# cores). Folders that share a heavy peer (the Spark session, the Ray ports,
# the broker) stay in one lane, so each peer still starts once.
#
# Usage: tools/run-suite.sh PYTHON [LANES]   (LANES: 1 to 3; by default 3,
# or 1 on a one-core machine). Each lane's output goes to
# build/test-lanes/<lane>.log; its failures and summary are printed at the end.
# Tests marked `alone` run after the lanes, by themselves: a peer whose own
# start-up has fixed time limits (two Ray nodes registering with their head
# within Ray's 30 s) cannot be given more time, only a quiet machine.
# KVR_SUITE_ALONE=no leaves them out, for a caller that runs them once the
# machine is quiet (CI, beside which other steps run: make test-alone);
# KVR_SUITE_ALONE=only runs them alone, without the lanes.
set -uo pipefail
PY=$1
ALONE=${KVR_SUITE_ALONE:-yes}
case $ALONE in yes|no|only) ;; *) echo "KVR_SUITE_ALONE is yes, no or only, not $ALONE" >&2; exit 2;; esac
cores=$(nproc 2>/dev/null || echo 1)
LANES=${2:-$([ "$cores" -ge 2 ] && echo 3 || echo 1)}
cd "$(dirname "$0")/.."

# Lane 1: everything that takes a fixed port of this machine (the Spark
# session's and the Spark pods' UI on 4040, Ray's 10001 and 8265). Lane 2:
# the native sweep and the local data and worksheet modules. Lane 3: the
# rest (workers, regions, apps, models and their peers). With two lanes the
# worker peers join lane 1.
first="fanrunner engines engine core logging steps"
second="processes toolkit formulas wire files transfers assistants worksheet worksheet_files worksheet_manager nodes snippets"
worker_peers="regions appdb mq notebooks workers gitsync tunnels containers"
# With three lanes, the hostile-phase table (a lane-2 file that mostly waits
# out time-outs, a fifth of lane 2's time) runs in lane 1, the shortest, so
# the three end closer together.
moved="toolkit/test_hostile_phases.py"

areas=$(cd tests && ls -d */ | sed 's#/$##' | grep -v -x -e standins -e __pycache__)
in_list() { case " $2 " in *" $1 "*) return 0;; esac; return 1; }
declare -a lane=("" "" "")
for a in $areas; do
  if [ "$LANES" -eq 1 ] || in_list "$a" "$first"; then lane[0]+=" tests/$a"
  elif [ "$LANES" -eq 2 ] && in_list "$a" "$worker_peers"; then lane[0]+=" tests/$a"
  elif [ "$LANES" -eq 2 ] || in_list "$a" "$second"; then lane[1]+=" tests/$a"
  else lane[2]+=" tests/$a"
  fi
done
if [ "$LANES" -eq 3 ]; then
  for f in $moved; do
    [ -f "tests/$f" ] || continue
    lane[0]+=" tests/$f"
    lane[1]+=" --ignore=tests/$f"
  done
fi

out=build/test-lanes
mkdir -p "$out"
pids=()
for i in $(seq 0 $((LANES - 1))); do
  [ -n "${lane[$i]}" ] && [ "$ALONE" != only ] || continue
  echo "== lane $((i + 1)):${lane[$i]}"
  "$PY" -m pytest -q -m "not alone" ${lane[$i]} > "$out/lane$((i + 1)).log" 2>&1 &
  pids[$i]=$!
done
status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
done
alone=$(bash tools/alone-tests.sh tests) || status=1
logs=()
for i in "${!pids[@]}"; do logs+=("$out/lane$((i + 1)).log"); done
if [ -n "$alone" ] && [ "$ALONE" != no ]; then
  echo "== alone:" $alone
  "$PY" -m pytest -q -m alone $alone > "$out/alone.log" 2>&1 || status=1
  logs+=("$out/alone.log")
fi
for log in "${logs[@]}"; do
  echo "== $(basename "$log" .log) ($log)"
  # The failures in full (up to the warnings), then the summary lines.
  sed -n '/^=\+ \(FAILURES\|ERRORS\) =\+$/,/^=\+ \(warnings summary\|short test summary info\) =\+$/p' "$log" | head -600
  grep -E '^(FAILED|ERROR) ' "$log"
  # pytest's summary line; processes that log on their way out (a worker's
  # heartbeat) may write after it. With none (pytest itself died), the last line.
  summary=$(grep -E ' in [0-9.]+s( \([0-9:]+\))?( =+)?$' "$log" | tail -n 1)
  [ -n "$summary" ] && echo "$summary" || tail -n 1 "$log"
done
exit $status
