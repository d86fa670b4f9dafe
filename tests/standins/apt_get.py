"""A stand-in for Debian's `apt-get`, for the scripts that install system
packages: an `apt-get` program in a folder of its own, to put first on PATH.

Its two locks are real fcntl locks, as apt-get's are, on files in its folder:
`lists-lock` (the package lists', which `update` takes) and `lock-frontend`
(dpkg's, which `install` takes). The test holds them with `hold(name)` and
frees them with `release(name)`; the stand-in runs in another process, so
it finds them held. Like apt-get:
- `update` is refused at once while the lists' lock is held
  ("E: Could not get lock ...", exit 100);
- `install` waits for the front-end lock up to `-o DPkg::Lock::Timeout=N`
  seconds, then is refused ("E: Unable to acquire the dpkg frontend lock");
  a package named in UNKNOWN is refused as not found ("E: Unable to locate
  package ...").
Every call appends a line to `calls.log`, read with `calls()`: the command,
then `waiting`, `refused`, `failed` or `ok`, then the lock time-out it was
given and the packages (for `install`)."""
from __future__ import annotations

import fcntl
import json
import os
import sys
from pathlib import Path

UNKNOWN = "no-such-package"

_PROGRAM = r'''
import fcntl, json, os, sys, time
HERE = os.path.dirname(os.path.abspath(__file__))
UNKNOWN = @UNKNOWN@

def note(command, state, timeout, packages):
    with open(os.path.join(HERE, "calls.log"), "a") as f:
        f.write(json.dumps([command, state, timeout, packages]) + "\n")

def take(name):
    f = open(os.path.join(HERE, name), "w")
    try:
        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return f
    except OSError:
        f.close()
        return None

def say_held(path):
    print(f"E: Could not get lock {path}. It is held by another process", file=sys.stderr)

args = sys.argv[1:]
timeout = 0
words = []
i = 0
while i < len(args):
    if args[i] == "-o":
        key, _, value = args[i + 1].partition("=")
        if key == "DPkg::Lock::Timeout":
            timeout = int(value)
        i += 2
        continue
    if not args[i].startswith("-"):
        words.append(args[i])
    i += 1
command, packages = words[0], words[1:]
if command == "update":
    if take("lists-lock") is None:
        note(command, "refused", timeout, packages)
        say_held(os.path.join(HERE, "lists-lock"))
        print("E: Unable to lock directory " + HERE, file=sys.stderr)
        sys.exit(100)
elif command == "install":
    lock = take("lock-frontend")
    if lock is None:
        note(command, "waiting", timeout, packages)
        end = time.monotonic() + timeout
        while lock is None and time.monotonic() < end:
            time.sleep(0.05)
            lock = take("lock-frontend")
    if lock is None:
        note(command, "refused", timeout, packages)
        say_held(os.path.join(HERE, "lock-frontend"))
        print(f"E: Unable to acquire the dpkg frontend lock ({HERE}/lock-frontend), "
              "is another process using it?", file=sys.stderr)
        sys.exit(100)
    if UNKNOWN in packages:
        note(command, "failed", timeout, packages)
        print("E: Unable to locate package " + UNKNOWN, file=sys.stderr)
        sys.exit(100)
note(command, "ok", timeout, packages)
'''


class AptGet:
    """The stand-in's folder (put it first on PATH), its locks and its calls."""

    def __init__(self, folder: Path):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        program = self.folder / "apt-get"
        program.write_text(f"#!{sys.executable}\n" + _PROGRAM.replace("@UNKNOWN@", repr(UNKNOWN)))
        program.chmod(0o755)
        self._held: dict = {}

    def hold(self, name: str) -> None:
        """Holds the lock `name` ("lists-lock" or "lock-frontend")."""
        f = open(self.folder / name, "w")
        fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        self._held[name] = f

    def release(self, name: str) -> None:
        self._held.pop(name).close()

    def release_all(self) -> None:
        for name in list(self._held):
            self.release(name)

    def calls(self) -> list:
        """[command, state, lock time-out, packages] of every call so far."""
        log = self.folder / "calls.log"
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]

    def path_env(self) -> dict:
        """The environment with this stand-in first on PATH."""
        return dict(os.environ, PATH=f"{self.folder}{os.pathsep}{os.environ['PATH']}")
