"""A stand-in for the interpreter tools/install-deps.sh installs with: a
`python` program in a folder of its own, given to the script as its PYTHON.

It answers what the script asks the interpreter itself (its version, its
headers), plays pip (`-m pip install`, `-m pip download`) and uv (`-m uv
--version`, `-m uv pip install`, `-m uv pip compile`, which writes a
one-package set to its `-o` file) and the bytecode pass
(`tools/bytecode.py`) and the floors check (`tools/floors.py`); its
environment's folder (sys.prefix) is its own. The test
sets, when making it:
- `uv`: "absent" (uv cannot be had: its own install through pip fails too),
  "installable" (absent until pip installs it), "ok", or "fails" (uv is
  there, its install of the packages fails);
- `failing`: a text; an install (or compile, or the bytecode pass) whose
  arguments contain it fails;
- `says`: what a failing install prints: "nothing", "dropped" (only lines
  the script's filter drops) or "error" (an error line of its own);
- `torch_wheel`: whether `pip download --no-index torch` finds a wheel.
Every install is noted in `calls.log` (one JSON list of its arguments a
line, the installer first: "uv", "pip", "bytecode" or "floors"), read with
`calls()`."""
from __future__ import annotations

import json
import sys
from pathlib import Path

ERROR = "ERROR: the stand-in installer refused"
# Lines the script's filter drops.
DROPPED = ["WARNING: Running pip as the 'root' user can result in broken permissions",
           "WARNING: /nowhere is neither a file nor a directory"]

_PROGRAM = r'''
import json, os, sys
HERE = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(HERE, "config.json")) as f:
    conf = json.load(f)

def note(args):
    with open(os.path.join(HERE, "calls.log"), "a") as f:
        f.write(json.dumps(args) + "\n")

def install(installer, args):
    note([installer, *args])
    if conf["failing"] and any(conf["failing"] in a for a in args):
        if conf["says"] == "dropped":
            print("\n".join(@DROPPED@), file=sys.stderr)
        elif conf["says"] == "error":
            print(@ERROR@ + " " + " ".join(args), file=sys.stderr)
        sys.exit(1)
    sys.exit(0)

args = sys.argv[1:]
if args[:1] == ["-c"]:
    code = args[1]
    if "version_info" in code:
        print("3.12")
    elif "base_prefix" in code:
        print("/stand-in 3.12.0")
    elif "prefix" in code:  # the environment's own folder: the stand-in's
        print(HERE)
    sys.exit(0)
if args[:2] == ["-m", "uv"]:
    if args[2:] == ["--version"]:
        if conf["uv"] == "installable":
            log = os.path.join(HERE, "calls.log")
            calls = [json.loads(line) for line in open(log)] if os.path.exists(log) else []
            sys.exit(0 if any(c[0] == "pip" and any(a.startswith("uv==") for a in c) for c in calls) else 1)
        sys.exit(1 if conf["uv"] == "absent" else 0)
    if conf["uv"] == "fails":
        note(["uv", *args[2:]])
        print("error: the stand-in uv refused", file=sys.stderr)
        sys.exit(2)
    if args[3:4] == ["compile"] and "-o" in args:
        with open(args[args.index("-o") + 1], "w") as f:
            f.write("requests==2.32.4\n    # via kelvaracore (pyproject.toml)\n")
    install("uv", args[2:])
if args[:3] == ["-m", "pip", "download"]:
    sys.exit(0 if conf["torch_wheel"] else 1)
if args[:3] == ["-m", "pip", "install"]:
    if conf["uv"] == "absent" and any(a.startswith("uv==") for a in args):
        note(["pip", *args[3:]])
        print("ERROR: No matching distribution found for uv", file=sys.stderr)
        sys.exit(1)
    install("pip", args[3:])
if args and args[0].endswith(("bytecode.py", "floors.py")):
    install(os.path.basename(args[0])[:-3], args)
print("stand-in python: unexpected " + " ".join(args), file=sys.stderr)
sys.exit(3)
'''


class Installer:
    """The stand-in's folder, its `python` and the installs it was asked for."""

    def __init__(self, folder: Path, *, uv="ok", failing="", says="nothing", torch_wheel=False):
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.python = self.folder / "python"
        self.python.write_text(f"#!{sys.executable}\n" + _PROGRAM.replace("@DROPPED@", repr(DROPPED))
                               .replace("@ERROR@", repr(ERROR)))
        self.python.chmod(0o755)
        (self.folder / "config.json").write_text(json.dumps(
            {"uv": uv, "failing": failing, "says": says, "torch_wheel": torch_wheel}))

    def calls(self) -> list:
        """[installer, arguments...] of every install so far."""
        log = self.folder / "calls.log"
        if not log.exists():
            return []
        return [json.loads(line) for line in log.read_text().splitlines()]
