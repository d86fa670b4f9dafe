"""The toolkit's version-dependent interpreter calls (src/kvr/cpython.hpp),
and the rule that keeps private interpreter calls in that one header (and
its out-of-line code, cpython.cpp)."""
import re
from pathlib import Path

import pytest

from kelvaracore import _kvrtest as t

SRC = Path(__file__).resolve().parents[2] / "src"
WRAPPERS = {SRC / "kvr" / "cpython.hpp", SRC / "kvr" / "cpython.cpp"}


@pytest.mark.parametrize("n", [0, 1, -1, 255, 256, -256, 2**63 - 1, 2**63, -2**63, 2**64, 10**100, -10**100,
                               True, False])
def test_bit_length_matches_the_interpreter(n):
    assert t.bit_length(n) == int.bit_length(n)


@pytest.mark.parametrize("value", [1.0, "1", None])
def test_bit_length_refuses_what_is_no_int(value):
    with pytest.raises(TypeError):
        t.bit_length(value)


# Interpreter internals that differ between versions: private functions and
# macros (a leading underscore), the type dictionary field (NULL for built-in
# types from 3.12 on) and calls deprecated in favour of newer ones.
PRIVATE = re.compile(r"\b_Py[A-Za-z]\w*|\btp_dict\b|\bPyWeakref_GetObject\b|\bPyWeakref_GET_OBJECT\b")


def _code_lines(path):
    """(line number, text) of a C++ file with its comments blanked out."""
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group()), path.read_text(), flags=re.S)
    for number, line in enumerate(text.splitlines(), 1):
        yield number, re.sub(r"//.*", "", line)


def private_calls(root):
    found = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".cc") or path in WRAPPERS:
            continue
        for number, line in _code_lines(path):
            for m in PRIVATE.finditer(line):
                found.append(f"{path.relative_to(root)}:{number}: {m.group()}")
    return found


def test_private_interpreter_calls_live_only_in_the_cpython_header():
    assert private_calls(SRC) == []


def test_the_rule_names_file_and_line_of_a_private_call(tmp_path):
    (tmp_path / "mod").mkdir()
    (tmp_path / "mod" / "a.cpp").write_text(
        "// _PyType_Lookup in a comment is fine\n"
        "PyObject *d = _PyType_Lookup(tp, name);\n"
        "/* tp_dict\n   in a block comment */ int x = 0;\n"
        "PyObject *e = PyUnicode_Type.tp_dict;\n")
    assert private_calls(tmp_path) == ["mod/a.cpp:2: _PyType_Lookup", "mod/a.cpp:5: tp_dict"]
