#!/usr/bin/env bash
# Installs Debian packages with apt-get (as root), waiting for the system's
# package lock when another package-manager run holds it, as the updates that
# a freshly booted machine runs do. When it still fails, it shows apt-get's
# own error and stops (exit 1) with the packages and the command to run.
#
# Usage: tools/install-system-packages.sh PACKAGE...
# KVR_APT_LOCK_WAIT: how long, in seconds, to wait for the lock in all
# (300 by default).
set -uo pipefail
[ $# -gt 0 ] || exit 0
pkgs=("$@")
wait_max=${KVR_APT_LOCK_WAIT:-300}
case $wait_max in ''|*[!0-9]*) echo "KVR_APT_LOCK_WAIT must be a number of seconds, not '$wait_max'" >&2; exit 2;; esac
deadline=$((SECONDS + wait_max))
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# apt-get's messages in English, so a refusal for the lock can be told apart.
export LC_ALL=C DEBIAN_FRONTEND=noninteractive

stop() {  # stop WHAT: apt-get's own output, then what to do, and exit 1
  echo "---- apt-get $1:" >&2
  cat "$log" >&2
  echo "----" >&2
  echo "error: could not install the system packages ${pkgs[*]}." >&2
  echo "Install them (as root) with:  apt-get update && apt-get install -y ${pkgs[*]}" >&2
  echo "and try again." >&2
  exit 1
}

held() { grep -q -e 'Could not get lock' -e 'Unable to acquire the dpkg frontend lock' -e 'Unable to lock' "$log"; }

# apt_get ARGS...: runs apt-get, its output kept in $log. apt-get itself
# waits for the dpkg lock up to the time left (DPkg::Lock::Timeout); the
# package lists' lock, which `update` takes, it does not wait for, so a
# refusal for a lock is tried again every two seconds until the time is up.
apt_get() {
  local said=
  while :; do
    local left=$((deadline - SECONDS))
    [ $left -lt 0 ] && left=0
    apt-get -qq -o DPkg::Lock::Timeout=$left "$@" >"$log" 2>&1 && return 0
    held && [ $((deadline - SECONDS)) -gt 0 ] || return 1
    if [ -z "$said" ]; then
      echo "another package-manager run holds the system's package lock: waiting up to $((deadline - SECONDS)) s more" >&2
      said=1
    fi
    sleep 2
  done
}

echo "installing system packages: ${pkgs[*]} (waiting up to $wait_max s if another package-manager run holds the lock)" >&2
if ! apt_get update; then
  held && stop "update (the package lock stayed held for $wait_max s)"
  # Lists that could not be refreshed (no network, say) may still serve.
  echo "warning: apt-get update failed; installing from the package lists at hand:" >&2
  cat "$log" >&2
fi
apt_get install -y "${pkgs[@]}" || stop "install$(held && echo " (the package lock stayed held for $wait_max s)")"
