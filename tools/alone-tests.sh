#!/usr/bin/env bash
# Prints the test files among the given pytest paths that hold tests marked
# `alone` (one per line, sorted), leaving out those an --ignore=PATH names:
# the runs of the `alone` tests collect those files only, not every test of
# the paths only to deselect them.
#
# Usage: tools/alone-tests.sh PATH... [--ignore=PATH]...
set -uo pipefail
paths=() ignored=()
for a in "$@"; do
  case $a in
    --ignore=*) ignored+=("${a#--ignore=}");;
    -*) ;;
    *) paths+=("$a");;
  esac
done
[ ${#paths[@]} -gt 0 ] || exit 0
# grep's 1 is "none found"; its 2 a path it could not read
found=$(grep -rl --include='test_*.py' -e 'pytest.mark.alone' "${paths[@]}")
rc=$?
[ $rc -le 1 ] || exit $rc
[ -n "$found" ] || exit 0
sort -u <<< "$found" | while read -r f; do
  keep=yes
  for i in "${ignored[@]}"; do
    case $f in "$i"|"${i%/}"/*) keep=no;; esac
  done
  [ $keep = no ] || echo "$f"
done
