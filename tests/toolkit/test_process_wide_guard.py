"""The guard of the process-wide resources: every signal handler, audit
hook, thread start, fork handler, interpreter-state key, environment write,
other library's global setting and exit function in src/ stands in a file
(and, for a key, with a text) that a row of its kind in the table of
src/kvr/README.md names; and every file (and key) a row names holds one."""
import functools
import re
from pathlib import Path

import pytest

from guard_testkit import source_code

ROOT = Path(__file__).resolve().parents[2]
README = Path("src/kvr/README.md")
SECTION = "## Process-wide resources"

# What makes a line hold a resource of each kind (in code without comments;
# C++ and the package's Python files alike).
_SETTERS = ("dictConfig|basicConfig|fileConfig|captureWarnings|setLoggerClass|set_option|set_tracking_uri|"
            "set_experiment|setdefaulttimeout|filterwarnings|simplefilter|resetwarnings|setrecursionlimit|"
            "setswitchinterval|set_event_loop_policy|set_start_method|disable_warnings|setlocale|umask|chdir|"
            "excepthook|unraisablehook")
KINDS = {
    "signal": [
        r"\bsigaction\s*\(\s*[^,()]+,\s*&",          # a new action (reading one passes nullptr)
        r"(?<![\w.])signal\s*\(\s*SIG",
        r"\b(?:sigset|PyOS_setsig)\s*\(",
        r'"signal"\s*,\s*"signal"',
        r'\.attr\(\s*"signal"\s*\)\s*\(',
        r"\bsignal\.signal\s*\(",
    ],
    "audit hook": [r"\bPySys_AddAuditHook\s*\(", r"\baddaudithook\b"],
    "thread": [
        r"\bstart_thread\s*\(",
        r'"(?:Thread|Timer)"',
        r"\bstd::j?thread\b(?!::hardware_concurrency)",
        r"\bpthread_create\s*\(",
        r"\bthreading\.(?:Thread|Timer)\s*\(",
        r"\b(?:ThreadPoolExecutor|ProcessPoolExecutor)\b",
        r"\b_thread\.start_new",
    ],
    "fork handler": [
        r"\bregister_at_fork\b",
        r"\b(?:before_fork|after_fork_in_parent|after_fork_in_child|pthread_atfork)\s*\(",
    ],
    "interpreter-state key": [r"\bPyInterpreterState_GetDict\s*\("],
    "environment variable": [
        r"environ\w*\s*(?:\(\s*\))?\s*\[[^\]\n]*\]\s*=(?!=)",
        r"\bPyObject_(?:Set|Del)Item\s*\([^;]*environ",
        r'\benviron[^;\n]*"(?:__setitem__|__delitem__|pop|popitem|update|setdefault|clear)"',
        r"\b(?:putenv|setenv|unsetenv|clearenv)\s*\(",
        r"\bos\.environ\.(?:pop|popitem|update|setdefault|clear)\s*\(",
        r"\bdel\s+os\.environ\[",
    ],
    "global setting": [rf'"(?:{_SETTERS})"', rf"\.(?:{_SETTERS})\s*\("],
    "exit function": [r"\bat_interpreter_exit\s*\(", r'"atexit"', r"\batexit\.register\b"],
}
KIND_PATTERNS = {kind: [re.compile(p) for p in patterns] for kind, patterns in KINDS.items()}

# The key an object is kept under in the interpreter's state dict.
KEY_PATTERNS = [re.compile(r'\bkey\[\]\s*=\s*"([^"]+)"'), re.compile(r'\bInterpreterWide\s+\w+\s*\(\s*"([^"]+)"')]

_NAMED = re.compile(r"`([^`]+)`")
_FILE = re.compile(r"\.(?:cpp|hpp|py)$")


def table(text):
    """[(kind, {files named}, {other names}, line number)] of the table under SECTION."""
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
        where = set(_NAMED.findall(cells[5]))
        files = {w for w in where if _FILE.search(w)}
        names = {w for w in _NAMED.findall(cells[1]) if not _FILE.search(w)}
        rows.append((kind, files, names, n))
    return rows


def sources(root):
    src = root / "src"
    return sorted(p for p in src.rglob("*") if p.suffix in (".cpp", ".hpp", ".py") and p.is_file())


@functools.lru_cache(maxsize=None)
def held(path):
    """[(kind, line, key or None)] of what one source file holds."""
    code = source_code(path)
    line_of = lambda at: code.count("\n", 0, at) + 1  # noqa: E731
    found = []
    for kind, patterns in KIND_PATTERNS.items():
        at = sorted({m.start() for p in patterns for m in p.finditer(code)})
        found.extend((kind, line_of(a), None) for a in at)
    for p in KEY_PATTERNS:
        found.extend(("interpreter-state key", line_of(m.start()), m.group(1)) for m in p.finditer(code))
    return found


def unnamed(root, rows):
    """Messages naming file and line for each resource no row of its kind names."""
    files_of, keys = {}, set()
    for kind, files, names, _ in rows:
        files_of.setdefault(kind, set()).update(files)
        if kind == "interpreter-state key":
            keys |= names
    out = []
    for path in sources(root):
        rel = path.relative_to(root / "src").as_posix()
        for kind, line, key in held(path):
            if key is not None and key not in keys:
                out.append(f"src/{rel}:{line}: the interpreter-state key {key!r} is named by no row of the table "
                           f"in {README}: add one")
            elif key is None and rel not in files_of.get(kind, ()):
                out.append(f"src/{rel}:{line}: a {kind} that no row of the table in {README} names: add a row "
                           f"(what, scope, owner, how it is released) naming `{rel}`, or hold it through one "
                           "that is named")
    return out


def unheld(root, rows):
    """Messages for each file (or key) a row names that holds none of its kind."""
    out = []
    keys_held = {key for path in sources(root) for _, _, key in held(path) if key}
    for kind, files, names, n in rows:
        for rel in sorted(files):
            path = root / "src" / rel
            if not path.is_file() or not any(k == kind for k, _, _ in held(path)):
                out.append(f"{README}:{n}: the {kind} row names `{rel}`, which holds none: take it out of the row")
        if kind == "interpreter-state key":
            out.extend(f"{README}:{n}: the key {key!r} is kept nowhere in src/: take it out of the table"
                       for key in sorted(names - keys_held))
    return out


def rows_of(root):
    return table((root / README).read_text(encoding="utf-8"))


def test_every_process_wide_resource_is_named_in_the_table():
    assert unnamed(ROOT, rows_of(ROOT)) == []


def test_the_table_names_only_what_the_files_hold():
    assert unheld(ROOT, rows_of(ROOT)) == []


# -- the guard itself, on a tree of its own ----------------------------------------------

TABLE = """# Toolkit

## Process-wide resources
| kind | what | scope | owner | released | where |
|---|---|---|---|---|---|
| thread | the watchdog | process | `kvr::Watchdog` | a daemon | `kvr/deadline.cpp` |
| interpreter-state key | `kvr.deadline_watchdog.1`: the watchdog | process | `kvr::Watchdog` | never | `kvr/deadline.hpp` |
| environment variable | `KVR_LOG_LEVEL` | process | chronwarden | stays set | `kelvaracore/chronwarden/settings.cpp` |

## Another section
"""

TREE = {
    "kvr/deadline.cpp": 'void start() {\n    start_thread(f, nb::tuple(), true, "kvr-deadline-watchdog");\n}\n',
    "kvr/deadline.hpp": 'struct Watchdog {\n    static constexpr const char key[] = "kvr.deadline_watchdog.1";\n};\n',
    "kelvaracore/chronwarden/settings.cpp": 'void set() { kvr::os_environ()[env_name] = value; }\n',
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


REFUSED = {
    "a thread started in another file": ("kelvaracore/m/work.cpp",
                                         'void go() {\n    kvr::g("Thread")(nb::arg("target") = f).attr("start")();\n}\n',
                                         "src/kelvaracore/m/work.cpp:2: a thread"),
    "a signal handler": ("kelvaracore/m/sig.cpp", "void on() {\n    sigaction(SIGUSR1, &mine, nullptr);\n}\n",
                         "src/kelvaracore/m/sig.cpp:2: a signal"),
    "a Python signal handler": ("kelvaracore/m/sig.py", "import signal\nsignal.signal(signal.SIGUSR1, print)\n",
                                "src/kelvaracore/m/sig.py:2: a signal"),
    "an audit hook": ("kelvaracore/m/hook.cpp", "void add() {\n    PySys_AddAuditHook(f, nullptr);\n}\n",
                      "src/kelvaracore/m/hook.cpp:2: a audit hook"),
    "a fork handler": ("kelvaracore/m/fork.cpp", "void add() {\n    kvr::after_fork_in_child(f);\n}\n",
                       "src/kelvaracore/m/fork.cpp:2: a fork handler"),
    "an environment write": ("kelvaracore/m/env.cpp", 'void add() {\n    environ["X"] = v;\n}\n',
                             "src/kelvaracore/m/env.cpp:2: a environment variable"),
    "another library's global setting": ("kelvaracore/m/pd.cpp",
                                         'void add() {\n    kvr::g("pd").attr("set_option")(k, v);\n}\n',
                                         "src/kelvaracore/m/pd.cpp:2: a global setting"),
    "an exit function": ("kelvaracore/m/exit.cpp", "void add() {\n    kvr::at_interpreter_exit(f);\n}\n",
                         "src/kelvaracore/m/exit.cpp:2: a exit function"),
    "a new interpreter-state key": ("kvr/other.hpp",
                                    'struct Other {\n    static constexpr const char key[] = "kvr.other.1";\n};\n',
                                    "src/kvr/other.hpp:2: the interpreter-state key 'kvr.other.1'"),
}


@pytest.mark.parametrize("rel, code, refusal", REFUSED.values(), ids=REFUSED)
def test_the_guard_refuses_what_the_table_does_not_name(tmp_path, rel, code, refusal):
    root = tree(tmp_path, {rel: code})
    found = unnamed(root, rows_of(root))
    assert len(found) == 1 and found[0].startswith(refusal), found


def test_a_resource_in_a_comment_or_a_named_file_passes(tmp_path):
    root = tree(tmp_path, {
        "kelvaracore/m/note.cpp": "// kvr::start_thread(f) would start one\nvoid f() {}\n",
        "kvr/deadline.cpp": TREE["kvr/deadline.cpp"] + "void again() { start_thread(g); }\n",
    })
    assert unnamed(root, rows_of(root)) == []


def test_the_guard_refuses_a_row_whose_file_or_key_holds_none(tmp_path):
    text = TABLE.replace("`kvr/deadline.cpp` |", "`kvr/deadline.cpp`, `kvr/gone.cpp` |").replace(
        "`kvr.deadline_watchdog.1`: the watchdog", "`kvr.deadline_watchdog.1`, `kvr.gone.1`: the watchdog")
    root = tree(tmp_path, text=text)
    found = unheld(root, rows_of(root))
    assert [m.split(": ", 1)[1] for m in found] == [
        "the thread row names `kvr/gone.cpp`, which holds none: take it out of the row",
        "the key 'kvr.gone.1' is kept nowhere in src/: take it out of the table"]
