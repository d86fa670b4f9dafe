"""The guard of the process-wide resources: every signal handler, audit
hook, thread start, fork handler, interpreter-state key, environment write,
other library's global setting and exit function in src/ stands in a file
(and, for a key, with a text) that a row of its kind in the table of
src/kvr/PROCESS_WIDE.md names; and every file (and key) a row names holds one.

Two checks, each sound where the other is not:
- The source scan (KINDS) reads every C++ and Python file of src/ and finds
  each form spelled in the text: the calls themselves, the setters looked up
  by their names (`getattr(signal, "signal")`, `import_attr("faulthandler",
  "enable")`, `from atexit import register`, `importlib.import_module(
  "atexit")`), the C library's setters through ctypes (`libc.setenv`) or as C
  function pointers (`auto set = &signal;`), the standard library's own thread
  starters (a logging `QueueListener`, the threading servers, the fault
  handler's watchdog). It names file and line, so a new resource is named in
  the table where it is written, whether a test runs it or not.
- The comparison of a running process with the table
  (test_the_process_holds_what_the_table_names, process_wide_state.py) sees
  what no text shows: a name computed at run time (`getattr(signal, name)`,
  a symbol looked up with dlsym), a library call that sets process state as a
  side effect, a thread started past `threading.Thread` (a native one, or
  `_thread`), a fork handler registered through `posix` or twice (one per
  module where one per process was meant). It imports every module and uses
  each subsystem once, and reads the process before and after: those forms
  give way to it. What neither sees is a subsystem the comparison does not
  run (the tunnels over ssh, the object storage, the tracking service): its
  code is held to the scan alone.
"""
import fnmatch
import functools
import json
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from guard_testkit import source_code, starts
from shared_testkit import WAIT

ROOT = Path(__file__).resolve().parents[2]
README = Path("src/kvr/PROCESS_WIDE.md")
SECTION = "# Process-wide resources"

# What makes a line hold a resource of each kind (in code without comments;
# C++ and the package's Python files alike): a regex, or a function of
# (code, path) giving the offsets where the file holds one (a form that
# depends on the names the file binds).
_SETTERS = ("dictConfig|basicConfig|fileConfig|captureWarnings|setLoggerClass|set_option|set_tracking_uri|"
            "set_experiment|setdefaulttimeout|filterwarnings|simplefilter|resetwarnings|setrecursionlimit|"
            "setswitchinterval|set_event_loop_policy|set_start_method|disable_warnings|setlocale|umask|chdir|"
            "excepthook|unraisablehook")
_ENV_CHANGES = "__setitem__|__delitem__|__ior__|pop|popitem|update|setdefault|clear"
_LOGGER_CHANGES = "addHandler|removeHandler|addFilter|removeFilter|setLevel"
# An argument list of one call, one level of parentheses inside it.
_ARGS = r"\((?:[^()]|\([^()]*\))*\)"

# A text in either quote (Python's '...' too).
_Q = "[\"']"
_SIGNAL_SETTERS = "signal|setitimer|set_wakeup_fd|siginterrupt|alarm"
# The C library's handler setters, in C++, taken as a value (a function
# pointer, an argument) rather than called: `auto set = &signal;`,
# `sighandler_t (*set)(int, sighandler_t) = ::signal;`.
_SETTER_AS_VALUE = re.compile(r"(?:bsd_|sysv_)?sig(?:nal|action|set)\b(?!\s*[(.:\w])")
_SETTER_VALUE_PLACE = re.compile(r"[&=,(]\s*(?:(?:std)?::)?$")


def _signal_setter_as_a_value(code, path):
    """A C++ signal setter named where a value goes (after `&`, `=`, `,` or
    `(`), not as a member, another scope's name or the `struct sigaction` type."""
    if path.suffix == ".py":
        return []
    return [m.start() for m in _SETTER_AS_VALUE.finditer(code)
            if not re.search(r"[\w.>]$", code[max(0, m.start() - 1):m.start()])
            and _SETTER_VALUE_PLACE.search(code, max(0, m.start() - 40), m.start())]


# The environment held under another name: `env = os.environ` (not a copy),
# `nb::object env = kvr::os_environ();`, `auto env = environ_();`.
_ENV_ALIAS = re.compile(r"(?:^|[^\w.:>])(\w+)\s*=\s*"
                        r"((?:[\w:.]*environ\w*\s*(?:\(\s*\))?|[^;\n]*\.attr\(\s*(?:KVR_S\(\s*)?\"environ\"\s*\)?\s*\)))"
                        r"\s*(?:;|$)", re.M)


_ENV_ATTR = re.compile(r"\.attr\(\s*(?:KVR_S\(\s*)?\"environ\"\s*\)?\s*\)$")


def _whole(value):
    """The value is the environment itself, not a copy made of it
    (`kvr::new_dict(g("os").attr("environ"))`): what reads the attribute
    stands on its own, its parentheses balanced."""
    receiver = _ENV_ATTR.sub("", value)
    depth = 0
    for ch in receiver:
        depth += {"(": 1, ")": -1}.get(ch, 0)
        if depth < 0:
            return False
    return depth == 0


def _environment_through_a_name(code, path):
    """Writes to the environment through a local name that holds it."""
    names = {m.group(1) for m in _ENV_ALIAS.finditer(code) if _whole(m.group(2))} - {"environ"}
    if not names:
        return []
    alias = "|".join(sorted(map(re.escape, names)))
    write = re.compile(rf"\b(?:{alias})\s*\[[^\]\n]*\]\s*=(?!=)|\b(?:{alias})\s*\|="
                       rf"|\b(?:{alias})\s*\.\s*(?:attr\(\s*(?:KVR_S\(\s*)?\"(?:{_ENV_CHANGES})\"|(?:{_ENV_CHANGES})\s*\()"
                       rf"|\bdel\s+(?:{alias})\s*\[|\bPyObject_(?:Set|Del)Item\s*\(\s*(?:{alias})\b")
    return [m.start() for m in write.finditer(code)]


# The modules a source file binds: a C++ file those of its module's import
# table ("import a.b" binds a, "import a as b" b), a Python file those of its
# import statements.
_IMPORT_ROW = re.compile(r'"(?:lazy\s+)?import\s+([^"]+)"')
_PY_IMPORT = re.compile(r"^\s*import\s+([^#\n;]+)", re.M)


def _bound(spec):
    names = set()
    for part in spec.split(","):
        words = part.split()
        if words:
            names.add(words[2] if len(words) >= 3 and words[1] == "as" else words[0].split(".")[0])
    return names


def _module_names(code, path):
    if path.suffix == ".py":
        return {n for m in _PY_IMPORT.finditer(code) for n in _bound(m.group(1))}
    names = set()
    for other in sorted(path.parent.glob("*.cpp")):
        for m in _IMPORT_ROW.finditer(source_code(other) if other != path else code):
            names |= _bound(m.group(1))
    return names


def _another_modules_attribute(code, path):
    """An attribute of another module assigned: `ssl._create_default_https_context = f`,
    `kvr::g("ssl").attr("_create_default_https_context") = f`, the same on a
    module imported in place or held under a local name, `setattr(ssl, ...)`."""
    names = _module_names(code, path)
    if path.suffix == ".py":
        if not names:
            return []
        roots = "|".join(sorted(map(re.escape, names - {"self", "cls"})))
        found = re.compile(rf"^[ \t]*(?:{roots})(?:\.\w+)+\s*(?:[-+*/|&]?=)(?!=)|\bsetattr\(\s*(?:{roots})\s*,", re.M)
        return [m.start() for m in found.finditer(code)]
    module = [r"\bimport(?:_module|_)?\s*\(\s*(?:KVR_S\(\s*)?\"[\w.]+\"\s*\)?\s*\)", r"\bmodule_os\s*\(\s*\)",
              r"\bos_path\s*\(\s*\)"]
    if names:
        module.append(rf"\bg\(\s*(?:KVR_S\(\s*)?\"(?:{'|'.join(sorted(map(re.escape, names)))})\"\s*\)?\s*\)")
    receiver = "(?:" + "|".join(module) + ")"
    held_as = re.compile(rf"(?:^|[^\w.:>])(\w+)\s*=\s*(?:\w+::)*{receiver}\s*;"
                         r"|\bLazy\s+(\w+)\s*\(\s*\"[\w.]+\"\s*\)", re.M)
    aliases = {a or b for a, b in held_as.findall(code)}
    if aliases:
        receiver = "(?:" + "|".join(module + [rf"\b(?:{'|'.join(sorted(map(re.escape, aliases)))})\b"]) + ")"
    assigned = re.compile(rf"{receiver}(?:\s*\.attr{_ARGS})*\s*\.attr{_ARGS}\s*=(?!=)"
                          rf"|\b(?:nb::setattr|PyObject_SetAttr(?:String)?)\s*\(\s*{receiver}")
    return [m.start() for m in assigned.finditer(code)]


KINDS = {
    "signal": [
        r"\bsigaction\s*\(\s*[^,()]+,\s*&",          # a new action (reading one passes nullptr)
        r"(?<![\w.])signal\s*\(\s*SIG",
        r"\b(?:sigset|PyOS_setsig)\s*\(",
        r'"signal"\s*,\s*"signal"',
        r'\.attr\(\s*(?:KVR_S\(\s*)?"signal"\s*\)?\s*\)',
        r"\bsignal\.signal\s*\(",
        # the setter looked up by its name: getattr(signal, "signal"), nb::getattr(m, KVR_S("signal"))
        rf"\b(?:getattr|PyObject_GetAttrString)\s*\(\s*(?:[^,()]|\([^()]*\))+,\s*(?:KVR_S\(\s*)?{_Q}(?:{_SIGNAL_SETTERS}){_Q}",
        r"^[ \t]*from\s+signal\s+import\b[^\n]*\b(?:signal|setitimer|set_wakeup_fd|siginterrupt|alarm)\b",
        r"\b(?:setitimer|set_wakeup_fd|PySignal_SetWakeupFd|timer_create|siginterrupt)\b",
        r'\bsignal\.alarm\s*\(|"alarm"',
        # the fatal signals' handlers (enable) and a signal's (register) of the interpreter's fault handler
        r"\bfaulthandler\b[^\n;]*?\b(?:enable|register)\b",
        _signal_setter_as_a_value,
    ],
    "audit hook": [r"\bPySys_AddAuditHook\s*\(", r"\baddaudithook\b"],
    "thread": [
        r"\bstart_thread\s*\(",
        r'"(?:Thread|Timer)"',
        r"\bstd::j?thread\b(?!::hardware_concurrency)",
        r"\bpthread_create\s*\(",
        r"\bthreading\.(?:Thread|Timer)\s*\(",
        r"\b(?:ThreadPoolExecutor|ProcessPoolExecutor|ThreadPool)\b",
        r"\bstart_new(?:_thread)?\b|\bPyThread_start_new_thread\b",
        r"\bstd::async\s*\(",
        r"\b(?:run_in_executor|to_thread)\b",        # the event loop's default pool of threads
        # the standard library's own starters: a queue's listener, the threading servers, the fault
        # handler's watchdog
        r"\b(?:QueueListener|ThreadingMixIn|ThreadingHTTPServer|ThreadingTCPServer|ThreadingUDPServer)\b",
        r"\bfaulthandler\b[^\n;]*?\bdump_traceback_later\b",
    ],
    "fork handler": [
        r"\bregister_at_fork\b",
        r"\b(?:before_fork|after_fork_in_parent|after_fork_in_child|pthread_atfork)\s*\(",
    ],
    "interpreter-state key": [r"\bPyInterpreterState_GetDict\s*\(", r"\bnanobind::detail::init\s*\("],
    "environment variable": [
        r"environ\w*\s*(?:\(\s*\))?\s*\[[^\]\n]*\]\s*=(?!=)",
        r"\benviron\w*\s*(?:\(\s*\))?\s*\|=",
        r"\bPyObject_(?:Set|Del)Item\s*\([^;]*environ",
        rf'environ\w*[^;\n]*"(?:{_ENV_CHANGES})"',
        r"\b(?:putenv|setenv|unsetenv|clearenv)\s*\(",
        # the C library's, by name or as an attribute (ctypes: `libc.setenv`, `getattr(libc, "setenv")`)
        rf"{_Q}(?:putenv|setenv|unsetenv|clearenv){_Q}",
        r"\.\s*(?:putenv|setenv|unsetenv|clearenv)\b",
        r"\bos\.environ\.(?:pop|popitem|update|setdefault|clear)\s*\(",
        r"\bdel\s+os\.environ\[",
        _environment_through_a_name,
    ],
    "global setting": [
        rf'"(?:{_SETTERS})"', rf"\.(?:{_SETTERS})\s*\(",
        _another_modules_attribute,
        # the import system's finders and hooks
        r"\b(?:meta_path|path_hooks)\s*\.\s*(?:insert|append|extend|remove|pop|clear)\s*\(",
        r'"(?:meta_path|path_hooks)"',
        # the root logger's handlers, filters and level
        rf"\bgetLogger\(\s*(?:None|''|\"\")?\s*\)\s*\.\s*(?:{_LOGGER_CHANGES})\b",
        rf"\blogging\.root\.(?:{_LOGGER_CHANGES})\b",
        rf'"getLogger"\s*\)\s*\)?\s*\(\s*\)\s*\.attr\(\s*(?:KVR_S\(\s*)?"(?:{_LOGGER_CHANGES})"',
        rf'"root"\s*\)?\s*\)\s*\.attr\(\s*(?:KVR_S\(\s*)?"(?:{_LOGGER_CHANGES})"',
    ],
    "exit function": [
        r"\bat_interpreter_exit\s*\(", rf"{_Q}atexit{_Q}", r"\batexit\.register\b",
        r"^[ \t]*from\s+atexit\s+import\b",
        r"\bPy_AtExit\s*\(", r"(?<![\w.])(?:std::)?(?:atexit|at_quick_exit)\s*\(", r"\b__cxa_atexit\s*\(",
        r"\b_register_atexit\b",
    ],
}
KIND_PATTERNS = {kind: [p if callable(p) else re.compile(p, re.M) for p in patterns]
                 for kind, patterns in KINDS.items()}

# The key an object is kept under in the interpreter's state dict; the
# binding runtime names its own from its version and ABI (a name the table
# gives with a *).
KEY_PATTERNS = [(re.compile(r'\bkey\[\]\s*=\s*"([^"]+)"'), None),
                (re.compile(r'\bInterpreterWide\s+\w+\s*\(\s*"([^"]+)"'), None),
                (re.compile(r"\bnanobind::detail::init\s*\("), "__nb_internals_*")]

_NAMED = re.compile(r"`([^`]+)`")
_FILE = re.compile(r"\.(?:cpp|hpp|py)$")
# A file in a row's "where" cell, and how many lines of the row's kind it
# holds for that row (one when no count follows): `kvr/lifecycle.cpp` ×3.
_WHERE = re.compile(r"`([^`]+\.(?:cpp|hpp|py))`(?:\s*×\s*(\d+))?")


def table(text):
    """[(kind, {file named: lines of the kind}, {other names}, line number)] of the table under SECTION."""
    lines = text.split("\n")
    start = next(i for i, line in enumerate(lines) if line.strip() == SECTION)
    rows = []
    for n, line in enumerate(lines[start + 1:], start + 2):
        if line.startswith("## "):
            break
        if not line.startswith("|") or set(line) <= set("|- "):
            continue
        cells = [c.strip() for c in line.strip().strip("|").split(" | ")]
        assert len(cells) == 6, f"{README}:{n}: a row of six cells (kind | what | scope | owner | released | where)"
        kind = cells[0]
        if kind == "kind":
            continue
        assert kind in KINDS, f"{README}:{n}: '{kind}' is none of the kinds {sorted(KINDS)}"
        files = {}
        for rel, count in _WHERE.findall(cells[5]):
            files[rel] = files.get(rel, 0) + int(count or 1)
        names = {w for w in _NAMED.findall(cells[1]) if not _FILE.search(w)}
        rows.append((kind, files, names, n))
    return rows


def sources(root):
    src = root / "src"
    return sorted(p for p in src.rglob("*") if p.suffix in (".cpp", ".hpp", ".py") and p.is_file())


@functools.lru_cache(maxsize=None)
def held(path):
    """[(kind, line, key or None)] of what one source file holds: one entry
    per line that holds a resource of a kind, one per key kept."""
    code = source_code(path)
    line_of = lambda at: code.count("\n", 0, at) + 1  # noqa: E731
    found = []
    for kind, patterns in KIND_PATTERNS.items():
        lines = sorted({line_of(a) for p in patterns for a in starts(p, code, path)})
        found.extend((kind, line, None) for line in lines)
    for p, key in KEY_PATTERNS:
        found.extend(("interpreter-state key", line_of(m.start()), key or m.group(1)) for m in p.finditer(code))
    return found


def lines_of(path, kind, keys=None):
    """The lines of `path` that hold a resource of `kind`; with `keys`, a
    key's line only when a row names the key (an unnamed key is reported as
    such, not as a line of its file)."""
    return sorted({line for k, line, key in held(path)
                   if k == kind and (key is None or keys is None or key_named(key, keys))})


def named_counts(rows):
    """{(kind, file): lines the rows of that kind name in that file}."""
    counts = {}
    for kind, files, _, _ in rows:
        for rel, n in files.items():
            counts[kind, rel] = counts.get((kind, rel), 0) + n
    return counts


def key_named(key, names):
    return any(fnmatch.fnmatchcase(key, name) or key == name for name in names)


def unnamed(root, rows):
    """Messages naming file and line for each resource no row of its kind
    names, and for each file holding more lines of a kind than its rows count."""
    counts = named_counts(rows)
    keys = {name for kind, _, names, _ in rows if kind == "interpreter-state key" for name in names}
    out = []
    for path in sources(root):
        rel = path.relative_to(root / "src").as_posix()
        for kind, line, key in held(path):
            if key is not None and not key_named(key, keys):
                out.append(f"src/{rel}:{line}: the interpreter-state key {key!r} is named by no row of the table "
                           f"in {README}: add one")
        for kind in KINDS:
            lines = lines_of(path, kind, keys)
            allowed = counts.get((kind, rel), 0)
            if not lines or len(lines) <= allowed:
                continue
            if allowed == 0:
                out.extend(f"src/{rel}:{line}: a {kind} that no row of the table in {README} names: add a row "
                           f"(what, scope, owner, how it is released) naming `{rel}`, or hold it through one "
                           "that is named" for line in lines)
            else:
                out.extend(f"src/{rel}:{line}: a {kind} beyond what the table in {README} names ({len(lines)} in "
                           f"the file, {allowed} named): add a row for the new one, or count it in the row that "
                           "names it" for line in lines)
    return out


def unheld(root, rows):
    """Messages for each file (or key) a row names that holds fewer of its kind than the rows count."""
    out = []
    keys_held = {key for path in sources(root) for _, _, key in held(path) if key}
    counts = named_counts(rows)
    for kind, files, names, n in rows:
        for rel in sorted(files):
            path = root / "src" / rel
            have = len(lines_of(path, kind)) if path.is_file() else 0
            if have == 0:
                out.append(f"{README}:{n}: the {kind} row names `{rel}`, which holds none: take it out of the row")
            elif have < counts[kind, rel]:
                out.append(f"{README}:{n}: the {kind} rows count {counts[kind, rel]} in `{rel}`, which holds "
                           f"{have}: lower the count")
        if kind == "interpreter-state key":
            out.extend(f"{README}:{n}: the key {key!r} is kept nowhere in src/: take it out of the table"
                       for key in sorted(names) if not any(fnmatch.fnmatchcase(k, key) for k in keys_held))
    return out


def rows_of(root):
    return table((root / README).read_text(encoding="utf-8"))


def test_every_process_wide_resource_is_named_in_the_table():
    assert unnamed(ROOT, rows_of(ROOT)) == []


def test_the_table_names_only_what_the_files_hold():
    assert unheld(ROOT, rows_of(ROOT)) == []


# -- the guard itself, on a tree of its own ----------------------------------------------

TABLE = """# Process-wide resources
| kind | what | scope | owner | released | where |
|---|---|---|---|---|---|
| thread | the watchdog | process | `kvr::Watchdog` | a daemon | `kvr/deadline.cpp` |
| interpreter-state key | `kvr.deadline_watchdog.1`: the watchdog | process | `kvr::Watchdog` | never | `kvr/deadline.hpp` |
| interpreter-state key | `__nb_internals_*`: the binding runtime's | process | the runtime | never | `kvr/module.hpp` |
| environment variable | `KVR_LOG_LEVEL`, `KVR_MODULES_LOG_LEVEL` | process | chronwarden | stays set | `kelvaracore/chronwarden/settings.cpp` ×2 |

## Another section
"""

TREE = {
    "kvr/deadline.cpp": 'void start() {\n    start_thread(f, nb::tuple(), true, "kvr-deadline-watchdog");\n}\n',
    "kvr/deadline.hpp": 'struct Watchdog {\n    static constexpr const char key[] = "kvr.deadline_watchdog.1";\n};\n',
    "kvr/module.hpp": "int exec() {\n    ::nanobind::detail::init(NB_DOMAIN_STR);\n}\n",
    "kelvaracore/chronwarden/settings.cpp": ('void set() { kvr::os_environ()[env_name] = value; }\n'
                                             'void unset() { kvr::os_environ().attr("pop")(env_name, nb::none()); }\n'),
    # a module of the tree: its import table binds these modules
    "kelvaracore/m/module.cpp": ('KVR_MODULE(m, m) {\n    kvr::Module mod(m);\n'
                                '    mod.imports({"import os", "import ssl", "lazy import logging", "import sys"});\n}\n'),
}


def tree(tmp_path, extra=None, text=TABLE):
    (tmp_path / README).parent.mkdir(parents=True)
    (tmp_path / README).write_text(text, encoding="utf-8")
    for rel, code in {**TREE, **(extra or {})}.items():
        path = tmp_path / "src" / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(code, encoding="utf-8")
    return tmp_path


def test_a_named_tree_passes(tmp_path):
    root = tree(tmp_path)
    assert unnamed(root, rows_of(root)) == [] and unheld(root, rows_of(root)) == []


def cpp(*body):
    """A C++ source whose function holds `body`, its first line on line 2."""
    return "void f() {\n" + "".join(f"    {line}\n" for line in body) + "}\n"


# Each row adds one file (or one more line to a named file) holding a
# resource no row names: the guard fails naming that file and line.
REFUSED = {
    "a thread started in another file": ("kelvaracore/m/work.cpp",
                                         cpp('kvr::g("Thread")(nb::arg("target") = f).attr("start")();'),
                                         "src/kelvaracore/m/work.cpp:2: a thread"),
    "a thread by the C API": ("kelvaracore/m/work.cpp", cpp("PyThread_start_new_thread(run, nullptr);"),
                              "src/kelvaracore/m/work.cpp:2: a thread"),
    "a thread by _thread through import_attr": ("kelvaracore/m/work.cpp",
                                                cpp('kvr::import_attr("_thread", "start_new_thread")(f, nb::tuple());'),
                                                "src/kelvaracore/m/work.cpp:2: a thread"),
    "a thread by std::async": ("kelvaracore/m/work.cpp", cpp("auto done = std::async(std::launch::async, work);"),
                               "src/kelvaracore/m/work.cpp:2: a thread"),
    "a thread of the event loop's default pool": (
        "kelvaracore/work.py",
        "import asyncio\n\n\nasync def go(f):\n    return await asyncio.get_running_loop().run_in_executor(None, f)\n",
        "src/kelvaracore/work.py:5: a thread"),
    "a thread by asyncio.to_thread": ("kelvaracore/work.py",
                                      "import asyncio\n\n\nasync def go(f):\n    return await asyncio.to_thread(f)\n",
                                      "src/kelvaracore/work.py:5: a thread"),
    "a second thread started in a named file": ("kvr/deadline.cpp",
                                                TREE["kvr/deadline.cpp"] + "void again() { start_thread(g); }\n",
                                                "src/kvr/deadline.cpp:4: a thread beyond what the table"),
    "a signal handler": ("kelvaracore/m/sig.cpp", cpp("sigaction(SIGUSR1, &mine, nullptr);"),
                         "src/kelvaracore/m/sig.cpp:2: a signal"),
    "a Python signal handler": ("kelvaracore/sig.py", "import signal\nsignal.signal(signal.SIGUSR1, print)\n",
                                "src/kelvaracore/sig.py:2: a signal"),
    "an interval timer's signal": ("kelvaracore/sig.py", "import signal\nsignal.setitimer(signal.ITIMER_REAL, 1.0)\n",
                                   "src/kelvaracore/sig.py:2: a signal"),
    "the signals' wake-up file": ("kelvaracore/sig.py", "import signal\nsignal.set_wakeup_fd(3)\n",
                                  "src/kelvaracore/sig.py:2: a signal"),
    "an audit hook": ("kelvaracore/m/hook.cpp", cpp("PySys_AddAuditHook(f, nullptr);"),
                      "src/kelvaracore/m/hook.cpp:2: a audit hook"),
    "a fork handler": ("kelvaracore/m/fork.cpp", cpp("kvr::after_fork_in_child(f);"),
                       "src/kelvaracore/m/fork.cpp:2: a fork handler"),
    "an environment write": ("kelvaracore/m/env.cpp", cpp('environ["X"] = v;'),
                             "src/kelvaracore/m/env.cpp:2: a environment variable"),
    "an environment write through a local name": ("kelvaracore/m/env.cpp",
                                                  cpp("nb::object env = kvr::os_environ();", 'env["X"] = v;'),
                                                  "src/kelvaracore/m/env.cpp:3: a environment variable"),
    "an environment removal through a local name": (
        "kelvaracore/m/env.cpp", cpp('nb::object env = kvr::g(KVR_S("os")).attr("environ");', 'env.attr("pop")("X");'),
        "src/kelvaracore/m/env.cpp:3: a environment variable"),
    "a Python environment write through a local name": ("kelvaracore/env.py",
                                                        'import os\n\nenv = os.environ\nenv["X"] = "1"\n',
                                                        "src/kelvaracore/env.py:4: a environment variable"),
    "os.putenv": ("kelvaracore/m/env.cpp", cpp('kvr::g("os").attr("putenv")("X", "1");'),
                  "src/kelvaracore/m/env.cpp:2: a environment variable"),
    "os.environ |=": ("kelvaracore/env.py", 'import os\nos.environ |= {"X": "1"}\n',
                      "src/kelvaracore/env.py:2: a environment variable"),
    "another library's global setting": ("kelvaracore/m/pd.cpp", cpp('kvr::g("pd").attr("set_option")(k, v);'),
                                         "src/kelvaracore/m/pd.cpp:2: a global setting"),
    "another module's attribute assigned": ("kelvaracore/m/tls.cpp",
                                            cpp('kvr::g("ssl").attr("_create_default_https_context") = f;'),
                                            "src/kelvaracore/m/tls.cpp:2: a global setting"),
    "an attribute of a module held under a local name": (
        "kelvaracore/m/tls.cpp", cpp('nb::object tls = kvr::import("ssl");', 'tls.attr("HAS_SNI") = false;'),
        "src/kelvaracore/m/tls.cpp:3: a global setting"),
    "a Python module's attribute assigned": ("kelvaracore/tls.py",
                                             "import ssl\nssl._create_default_https_context = ssl._create_unverified_context\n",
                                             "src/kelvaracore/tls.py:2: a global setting"),
    "a finder of the import system": ("kelvaracore/finder.py", "import sys\nsys.meta_path.insert(0, object())\n",
                                      "src/kelvaracore/finder.py:2: a global setting"),
    "a handler on the root logger": ("kelvaracore/logs.py",
                                     "import logging\nlogging.getLogger().addHandler(logging.NullHandler())\n",
                                     "src/kelvaracore/logs.py:2: a global setting"),
    "a C++ handler on the root logger": ("kelvaracore/m/logs.cpp",
                                         cpp('kvr::g("logging").attr("getLogger")().attr("addHandler")(h);'),
                                         "src/kelvaracore/m/logs.cpp:2: a global setting"),
    "an exit function": ("kelvaracore/m/exit.cpp", cpp("kvr::at_interpreter_exit(f);"),
                         "src/kelvaracore/m/exit.cpp:2: a exit function"),
    "an exit function by Py_AtExit": ("kelvaracore/m/exit.cpp", cpp("Py_AtExit(cleanup);"),
                                      "src/kelvaracore/m/exit.cpp:2: a exit function"),
    "an exit function by std::atexit": ("kelvaracore/m/exit.cpp", cpp("std::atexit(cleanup);"),
                                        "src/kelvaracore/m/exit.cpp:2: a exit function"),
    "an exit function of threading's": ("kelvaracore/exit.py", "import threading\nthreading._register_atexit(print)\n",
                                        "src/kelvaracore/exit.py:2: a exit function"),
    # the forms that name the setter without calling it where it is named
    "the signal setter by getattr": ("kelvaracore/sig.py", "import signal\ngetattr(signal, 'signal')(signal.SIGUSR1, print)\n",
                                     "src/kelvaracore/sig.py:2: a signal"),
    "the C++ signal setter by getattr": ("kelvaracore/m/sig.cpp",
                                         cpp('nb::getattr(kvr::g("signal"), KVR_S("signal"))(sig_usr1, h);'),
                                         "src/kelvaracore/m/sig.cpp:2: a signal"),
    "the Python signal setter imported by name": ("kelvaracore/sig.py",
                                                  "from signal import SIGUSR1, signal as on\non(SIGUSR1, print)\n",
                                                  "src/kelvaracore/sig.py:1: a signal"),
    "the C signal setter through a function pointer": ("kelvaracore/m/sig.cpp",
                                                       cpp("auto set = &::signal;", "set(SIGUSR1, on_usr1);"),
                                                       "src/kelvaracore/m/sig.cpp:2: a signal"),
    "sigaction handed on as a value": ("kelvaracore/m/sig.cpp", cpp("install(sigaction, SIGUSR1, &mine);"),
                                       "src/kelvaracore/m/sig.cpp:2: a signal"),
    "the fault handler's signals": ("kelvaracore/fault.py", "import faulthandler\nfaulthandler.enable()\n",
                                    "src/kelvaracore/fault.py:2: a signal"),
    "the C++ fault handler's signals": ("kelvaracore/m/fault.cpp", cpp('kvr::import_attr("faulthandler", "enable")();'),
                                        "src/kelvaracore/m/fault.cpp:2: a signal"),
    "the fault handler's watchdog thread": ("kelvaracore/fault.py",
                                            "import faulthandler\nfaulthandler.dump_traceback_later(60)\n",
                                            "src/kelvaracore/fault.py:2: a thread"),
    "setenv through ctypes": ("kelvaracore/env.py", "import ctypes\nput = ctypes.CDLL(None).setenv\nput(b'X', b'1', 1)\n",
                              "src/kelvaracore/env.py:2: a environment variable"),
    "setenv through ctypes by name": ("kelvaracore/env.py",
                                      "import ctypes\ngetattr(ctypes.CDLL(None), 'setenv')(b'X', b'1', 1)\n",
                                      "src/kelvaracore/env.py:2: a environment variable"),
    "C++ setenv through ctypes": ("kelvaracore/m/env.cpp",
                                  cpp('kvr::import_attr("ctypes", "CDLL")(nb::none()).attr("setenv")(k, v, 1);'),
                                  "src/kelvaracore/m/env.cpp:2: a environment variable"),
    "a queue listener's thread": ("kelvaracore/logq.py",
                                  "import logging.handlers\nlogging.handlers.QueueListener(q, h).start()\n",
                                  "src/kelvaracore/logq.py:2: a thread"),
    "a C++ queue listener's thread": ("kelvaracore/m/logq.cpp",
                                      cpp('kvr::import_attr("logging.handlers", "QueueListener")(q, h).attr("start")();'),
                                      "src/kelvaracore/m/logq.cpp:2: a thread"),
    "atexit imported by importlib": ("kelvaracore/ex.py", "import importlib\nimportlib.import_module('atexit').register(print)\n",
                                     "src/kelvaracore/ex.py:2: a exit function"),
    "atexit's register imported by name": ("kelvaracore/ex.py", "from atexit import register\nregister(print)\n",
                                           "src/kelvaracore/ex.py:1: a exit function"),
    "a new interpreter-state key": ("kvr/other.hpp",
                                    'struct Other {\n    static constexpr const char key[] = "kvr.other.1";\n};\n',
                                    "src/kvr/other.hpp:2: the interpreter-state key 'kvr.other.1'"),
}


@pytest.mark.parametrize("rel, code, refusal", REFUSED.values(), ids=REFUSED)
def test_the_guard_refuses_what_the_table_does_not_name(tmp_path, rel, code, refusal):
    root = tree(tmp_path, {rel: code})
    found = unnamed(root, rows_of(root))
    assert found and all(m.startswith(f"src/{rel}:") for m in found), found
    assert any(m.startswith(refusal) for m in found), found


# Code that holds nothing process-wide, or only what the table names.
PASSES = {
    "a resource in a comment": ("kelvaracore/m/note.cpp", "// kvr::start_thread(f) would start one\nvoid f() {}\n"),
    "a copy of the environment written": ("kelvaracore/m/env.cpp",
                                          cpp("nb::dict env = kvr::new_dict(kvr::os_environ());", 'env["X"] = v;')),
    "a Python copy of the environment written": ("kelvaracore/env.py",
                                                 'import os\n\nenv = dict(os.environ)\nenv["X"] = "1"\n'),
    "a class's own attribute": ("kelvaracore/m/cache.cpp", cpp('kvr::g("Cache").attr("entries") = nb::dict();')),
    "an object's attribute": ("kelvaracore/m/record.cpp", cpp('self.attr("name") = name;', 'rec.attr("size") = n;')),
    "a Python object's attribute": ("kelvaracore/record.py", "import os\n\n\nclass R:\n    def f(self):\n"
                                                             "        self.path = os.sep\n"),
    "a child in a new session": ("kelvaracore/m/child.cpp", cpp('popen(argv, nb::arg("start_new_session") = true);')),
    "a named logger's handler": ("kelvaracore/logs.py",
                                 "import logging\nlogging.getLogger('kelvara.core').addHandler(logging.NullHandler())\n"),
    "the signals' type, a signal's number and a child's signal": (
        "kelvaracore/m/sig.cpp", cpp("struct sigaction old {};", "sigaction(SIGUSR1, nullptr, &old);",
                                     'int n = nb::cast<int>(nb::getattr(kvr::g("signal"), "SIGTERM"));',
                                     'proc.attr("send_signal")(n); kvr::signal_name(n);')),
    "a Python signal's number and the fault handler read": (
        "kelvaracore/sig.py", "import faulthandler\nimport signal\nn = getattr(signal, 'SIGTERM')\n"
                              "on = faulthandler.is_enabled()\n"),
    "the named lines a row counts": ("kelvaracore/chronwarden/settings.cpp",
                                     cpp("nb::object env = kvr::os_environ();", 'env["KVR_LOG_LEVEL"] = v;',
                                         'env.attr("pop")("KVR_MODULES_LOG_LEVEL", nb::none());')),
}


@pytest.mark.parametrize("rel, code", PASSES.values(), ids=PASSES)
def test_what_holds_nothing_unnamed_passes(tmp_path, rel, code):
    root = tree(tmp_path, {rel: code})
    assert unnamed(root, rows_of(root)) == [] and unheld(root, rows_of(root)) == []


def test_the_guard_refuses_a_row_whose_file_or_key_holds_none_or_fewer(tmp_path):
    text = TABLE.replace("`kvr/deadline.cpp` |", "`kvr/deadline.cpp`, `kvr/gone.cpp` |").replace(
        "`kvr.deadline_watchdog.1`: the watchdog", "`kvr.deadline_watchdog.1`, `kvr.gone.1`: the watchdog").replace(
        "`kelvaracore/chronwarden/settings.cpp` ×2", "`kelvaracore/chronwarden/settings.cpp` ×3")
    root = tree(tmp_path, text=text)
    found = unheld(root, rows_of(root))
    assert [m.split(": ", 1)[1] for m in found] == [
        "the thread row names `kvr/gone.cpp`, which holds none: take it out of the row",
        "the key 'kvr.gone.1' is kept nowhere in src/: take it out of the table",
        "the environment variable rows count 3 in `kelvaracore/chronwarden/settings.cpp`, which holds 2: "
        "lower the count"]


# -- the table against the process ---------------------------------------------------------

# Threads, exit functions and fork handlers by how the process shows them
# (a thread by its target), with the file whose table row names them.
THREADS = {"_deadline_watchdog": "kvr/deadline.cpp", "_resolve": "kvr/resolver.cpp",
           "_run_server_process": "kvr/child_process.cpp",
           "_read_output_stream": "kelvaracore/seerserve/supervision.cpp",
           "_poll_health": "kelvaracore/seerserve/supervision.cpp"}
EXIT_FUNCTIONS = {"_end_child_processes_at_exit": "kvr/child_process.cpp",
                  "_stop_configuring_at_exit": "kelvaracore/chronwarden/settings.cpp",
                  "_disconnect_at_exit": "kelvaracore/burrowline/tunnel.cpp"}
FORK_HANDLERS = {"_imports_before_fork": "kvr/lifecycle.cpp", "_imports_after_fork": "kvr/lifecycle.cpp",
                 "_locks_after_fork": "kvr/lifecycle.cpp", "_caches_after_fork": "kvr/lifecycle.cpp",
                 "_log_files_after_fork": "kvr/lifecycle.cpp", "_deadline_watchdog_after_fork": "kvr/deadline.hpp",
                 "_resolver_after_fork": "kvr/resolver.hpp", "_file_locks_after_fork": "kvr/file_lock.hpp",
                 "_child_handshakes_after_fork": "kvr/child_process.cpp",
                 "_guard_after_fork": "kelvaracore/api_manager.py"}


def ours(module):
    return module.split(".")[0] in ("kelvaracore", "kvr")


def named_in(rows, kind):
    """The names (backticked in "what") and the files of the table's rows of one kind."""
    names, files = set(), set()
    for k, where, what, _ in rows:
        if k == kind:
            names |= what
            files |= set(where)
    return names, files


@pytest.fixture(scope="module")
def process_state(tmp_path_factory):
    """The readings of process_wide_state.py (every module imported, each
    subsystem used once) in a fresh interpreter."""
    from standins.chat_api import COMPLETIONS, ChatAPI
    from standins.loopback import free_port

    folder = tmp_path_factory.mktemp("state")
    result = folder / "state.json"
    (folder / "bin").mkdir()
    (folder / "bin" / "vllm").symlink_to(ROOT / "tests" / "standins" / "vllm_engine.py")
    env = dict(os.environ, HOME=str(folder), PYTHONPATH=os.pathsep.join([str(ROOT / "src"), str(ROOT / "tests")]),
               PATH=os.pathsep.join([str(folder / "bin"), os.environ.get("PATH", "")]),
               ENGINE_ARGV_FILE=str(folder / "argv.jsonl"))
    with ChatAPI() as api:
        url = api.url.replace("127.0.0.1", "localhost") + COMPLETIONS
        out = subprocess.run([sys.executable, str(Path(__file__).with_name("process_wide_state.py")), str(result), url,
                              str(folder), str(free_port())], env=env, capture_output=True, text=True, timeout=WAIT)
    assert out.returncode == 0, out.stderr
    return json.loads(result.read_text())


def test_the_process_holds_what_the_table_names(process_state):
    rows = rows_of(ROOT)
    state = process_state
    env_names, _ = named_in(rows, "environment variable")
    assert set(state["environment"]) <= env_names and set(state["C environment"]) <= env_names
    assert {"KVR_LOG_LEVEL", "KVR_UPSTREAM_SVC_METRICS_URL"} <= set(state["environment"])

    keys, _ = named_in(rows, "interpreter-state key")
    assert [k for k in state["interpreter-state keys"] if not key_named(k, keys)] == []
    # the binding runtime's state under the package's own domain
    assert any(k.startswith("__nb_internals_") and k.endswith("_kelvaracore__") for k in state["interpreter-state keys"])

    # every thread started (whoever started it), and every one left, is one a row names
    _, thread_files = named_in(rows, "thread")
    started = {name: target.rsplit(".", 1)[-1] for _, target, name in state["threads started"]}
    assert [t for t in started.values() if t not in THREADS] == []
    assert {THREADS[t] for t in started.values()} <= thread_files
    assert {"_deadline_watchdog", "_resolve", "_run_server_process", "_poll_health"} <= set(started.values())
    assert [name for name in state["threads"] if name not in started] == []
    assert state["native tasks"] == []

    # exit functions: ours named, and none registered past atexit.register
    _, exit_files = named_in(rows, "exit function")
    exits = [name for module, name in state["exit functions"] if ours(module)]
    assert [name for name in exits if name not in EXIT_FUNCTIONS] == []
    assert {EXIT_FUNCTIONS[name] for name in exits} <= exit_files
    assert {"_stop_configuring_at_exit", "_end_child_processes_at_exit"} <= set(exits)
    assert state["exit functions counted"] <= len(state["exit functions"])

    # fork handlers: the interpreter's own lists; ours named and each held once,
    # and a fork runs what the lists hold
    _, fork_files = named_in(rows, "fork handler")
    forks = [name for when in state["fork handlers"].values() for module, name in when if ours(module)]
    assert [name for name in forks if name not in FORK_HANDLERS] == []
    assert {FORK_HANDLERS[name] for name in forks} <= fork_files
    assert sorted(set(forks)) == sorted(forks)
    assert {"_file_locks_after_fork", "_child_handshakes_after_fork", "_resolver_after_fork",
            "_deadline_watchdog_after_fork", "_log_files_after_fork"} <= set(forks)
    assert sorted(state["fork handlers run"]) == sorted(
        [when, name] for when, handlers in state["fork handlers"].items() for _, name in handlers)

    assert len(state["audit hooks"]) <= sum(1 for row in rows if row[0] == "audit hook")
    assert state["python signal handlers"] == []
    # the C library handles its own signals below the real-time ones (thread
    # cancellation, set-ID calls reaching every thread); the file lock's wait
    # claimed its timer signal
    low, high = state["real-time signals"]
    caught = [s for s in state["signals caught"] if not 32 <= s < low]
    assert state["file lock"] == "timed out"
    assert all(low <= s <= high for s in caught) and len(caught) == 1
    assert len(caught) <= sum(1 for row in rows if row[0] == "signal")

    (logging_row,) = [what for kind, _, what, _ in rows if kind == "global setting" and "logging.config.dictConfig" in what]
    others = [n for n in state["loggers changed"] if n != "root" and not n.startswith("kelvara.core")]
    assert set(others) <= logging_row and "root" in state["loggers changed"]
    # the interpreter's hooks and settings, and other libraries' (none a row of
    # the calls above names), as they were
    assert state["settings changed"] == {}
