"""One way per concept at the C-API edge: outside the toolkit (src/kvr/),
module sources use the toolkit's pieces, never hand-written variants.

Each pattern below names what to write instead. Files written before the
toolkit had a piece carry an allowance of today's occurrences in ALLOWED;
a file's count may only go down (lower its allowance when it does), a file
not listed gets none. Moving a module onto the toolkit empties its entry.
"""
import re
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]

# name: (pattern, what to use instead)
PATTERNS = {
    "PyErr_Fetch/Restore": (re.compile(r"\bPyErr_(Fetch|Restore)\b"),
                            "nb::error_scope, or kvr::call_quietly for clean-up"),
    "FunctionObject": (re.compile(r"\b(FunctionObject|fn_vectorcall)\b"),
                       "kvr::fast_positional / kvr::fast_values / kvr::no_arguments_wording"),
    "acquire with time-out": (re.compile(r"acquire\b[^;\n]*\btimeout\b"), "kvr::TimedLock"),
    "nb::steal(Py...)": (re.compile(r"nb::steal\s*(<[^>;]*>)?\s*\(\s*Py[A-Z]"), "kvr::take(PyXxx(...))"),
    "if (!x) throw": (re.compile(r"if\s*\(\s*![^;{}]*\)\s*throw\s+nb::python_error\s*\(\s*\)\s*;"),
                      "kvr::take / kvr::checked / kvr::own"),
    "if (r < 0) throw": (re.compile(r"if\s*\([^;{}]*<\s*0\s*\)\s*throw\s+nb::python_error\s*\(\s*\)\s*;"),
                         "kvr::checked(...)"),
    "Globals/ModuleRef/lazy_names": (re.compile(r"\bkvr::(Globals|ModuleRef)\b|\blazy_names\b"),
                                     "the import table (Module::imports) and kvr::g"),
    "if (... PyErr_Occurred()) throw": (re.compile(r"PyErr_Occurred\s*\(\s*\)\s*\)\s*throw\s+nb::python_error\b"),
                                       "kvr::throw_if_error(v == -1)"),
    "throw nb::python_error()": (re.compile(r"(?<!\) )throw\s+nb::python_error\s*\(\s*\)"),
                                 "kvr::throw_pending()"),
    "file written whole by hand": (
        re.compile(r'\bO_EXCL\b|"(mkstemp|fchmod)"|\bos(\(\))?\s*\.attr\("(replace|rename)"\)'
                   r'|"os"\)\s*\.attr\("(replace|rename)"\)|"os",\s*"(replace|rename)"'),
        "kvr::write_file_whole / kvr::fill_file_whole (files.hpp)"),
}

# Today's occurrences in files not yet moved onto the toolkit: {file: {pattern: count}}.
ALLOWED = {
}


def _code(text):
    """The text with // comments removed (string literals kept), line numbers intact."""
    out = []
    for line in text.split("\n"):
        in_str = None
        cut = len(line)
        i = 0
        while i < len(line):
            ch = line[i]
            if in_str:
                if ch == "\\":
                    i += 1
                elif ch == in_str:
                    in_str = None
            elif ch in "\"'":
                in_str = ch
            elif line.startswith("//", i):
                cut = i
                break
            i += 1
        out.append(line[:cut])
    return "\n".join(out)


def occurrences(path):
    """{pattern name: [line numbers]} of the patterns in one source file."""
    code = _code(path.read_text(encoding="utf-8", errors="replace"))
    found = {}
    for name, (pattern, _) in PATTERNS.items():
        lines = [code.count("\n", 0, m.start()) + 1 for m in pattern.finditer(code)]
        if lines:
            found[name] = lines
    return found


def sources(root):
    base = root / "src" / "kelvaracore"
    return sorted(p for p in base.rglob("*") if p.suffix in (".cpp", ".hpp", ".h", ".cc"))


def violations(root, allowed):
    """Messages naming file and line for each pattern a file holds more often than allowed."""
    out = []
    for path in sources(root):
        rel = path.relative_to(root).as_posix()
        for name, lines in occurrences(path).items():
            limit = allowed.get(rel, {}).get(name, 0)
            if len(lines) > limit:
                use = PATTERNS[name][1]
                out.extend(f"{rel}:{n}: {name} ({len(lines)} in the file, {limit} allowed): use {use}"
                           for n in lines)
    return out


def stale_allowances(root, allowed):
    """Allowances above what the files hold: they must come down with the code."""
    out = []
    for rel, counts in allowed.items():
        path = root / rel
        found = occurrences(path) if path.exists() else {}
        for name, limit in counts.items():
            n = len(found.get(name, []))
            if n < limit:
                out.append(f"{rel}: {name} allowance {limit}, the file holds {n}: lower it to {n}")
    return out


def test_module_sources_use_the_toolkit_pieces():
    found = violations(ROOT, ALLOWED)
    assert not found, "\n".join(found)


def test_allowances_only_go_down():
    stale = stale_allowances(ROOT, ALLOWED)
    assert not stale, "\n".join(stale)


def test_allowance_table_names_known_patterns():
    assert {name for counts in ALLOWED.values() for name in counts} <= set(PATTERNS)


@pytest.mark.parametrize("name, snippet", [
    ("PyErr_Fetch/Restore", "    PyErr_Fetch(&t, &v, &tb);\n"),
    ("PyErr_Fetch/Restore", "    PyErr_Restore(t, v, tb);\n"),
    ("FunctionObject", "    ((kvr::FunctionObject *)fn.ptr())->vectorcall = f;\n"),
    ("FunctionObject", "    return kvr::detail::fn_vectorcall(self, args, nargsf, kwnames);\n"),
    ("acquire with time-out", '    if (!truthy(lock.attr("acquire")(nb::arg("timeout") = 3))) {}\n'),
    ("nb::steal(Py...)", "    nb::object r = nb::steal(PyObject_Str(x.ptr()));\n"),
    ("nb::steal(Py...)", "    nb::str r = nb::steal<nb::str>(PyObject_Str(x.ptr()));\n"),
    ("if (!x) throw", "    if (!r.is_valid()) throw nb::python_error();\n"),
    ("if (!x) throw", "    if (!p) throw nb::python_error();\n"),
    ("if (r < 0) throw", "    if (PyList_Sort(l.ptr()) < 0) throw nb::python_error();\n"),
    ("Globals/ModuleRef/lazy_names", "kvr::Globals g;\n"),
    ("if (... PyErr_Occurred()) throw", "    if (v == -1 && PyErr_Occurred()) throw nb::python_error();\n"),
    ("if (... PyErr_Occurred()) throw", "    if (PyErr_Occurred()) throw nb::python_error();\n"),
    ("throw nb::python_error()", "    e.restore(); throw nb::python_error();\n"),
    ("Globals/ModuleRef/lazy_names", "#include <kvr/lazy_names.hpp>\n"),
    ("file written whole by hand", '    os.attr("replace")(tmp, path);\n'),
    ("file written whole by hand", '    kvr::g("os").attr("rename")(tmp, path);\n'),
    ("file written whole by hand", '    os().attr("replace")(tmp, target);\n'),
    ("file written whole by hand", '    static kvr::Lazy replace("os", "replace");\n'),
    ("file written whole by hand", '    int flags = nb::cast<int>(os.attr("O_EXCL"));\n'),
    ("file written whole by hand", '    static kvr::Lazy mkstemp("tempfile", "mkstemp");\n'),
    ("file written whole by hand", '    os.attr("fchmod")(fd, 0600);\n'),
])
def test_guard_fails_when_a_pattern_comes_back(tmp_path, name, snippet):
    module = tmp_path / "src" / "kelvaracore" / "example"
    module.mkdir(parents=True)
    (module / "old.cpp").write_text("// " + snippet.strip() + "\nvoid f() {\n" + snippet + "}\n")
    (module / "new.cpp").write_text("void f() {\n" + snippet + "}\n")
    toolkit = tmp_path / "src" / "kvr"
    toolkit.mkdir(parents=True)
    (toolkit / "piece.hpp").write_text(snippet)  # the toolkit itself may

    allowed = {"src/kelvaracore/example/old.cpp": {name: 1}}
    assert violations(tmp_path, allowed) == [
        f"src/kelvaracore/example/new.cpp:2: {name} (1 in the file, 0 allowed): use {PATTERNS[name][1]}"]
    # one more occurrence in an allowed file fails, naming both lines
    (module / "old.cpp").write_text("void f() {\n" + snippet + snippet + "}\n")
    found = violations(tmp_path, allowed)
    assert [m.split(":")[:2] for m in found if "old.cpp" in m] == [
        ["src/kelvaracore/example/old.cpp", "2"], ["src/kelvaracore/example/old.cpp", "3"]]
    # and an allowance above what the file holds must come down
    (module / "old.cpp").write_text("void f() {}\n")
    assert stale_allowances(tmp_path, allowed) == [
        f"src/kelvaracore/example/old.cpp: {name} allowance 1, the file holds 0: lower it to 0"]


def test_toolkit_pieces_and_strings_are_not_mistaken_for_patterns(tmp_path):
    module = tmp_path / "src" / "kelvaracore" / "example"
    module.mkdir(parents=True)
    (module / "ok.cpp").write_text(
        'nb::object s = kvr::take(PyObject_Str(x.ptr()));\n'
        'kvr::checked(PyList_Sort(l.ptr()));\n'
        'kvr::TimedLock guard(lock);\n'
        'kvr::throw_if_error(v == -1);\n'
        'nb::object t = text.attr("replace")("\\n", " "); df.attr("rename")(nb::arg("columns") = m);\n'
        'nb::object r = os.attr("path").attr("basename")(p).attr("replace")(".", "_");\n'
        'if (r == -2) kvr::throw_pending();\n'
        'const char *url = "https://example.invalid/a"; kvr::g("name");\n'
        '// a lock whose acquire has a timeout is taken by kvr::TimedLock\n')
    assert violations(tmp_path, {}) == []
