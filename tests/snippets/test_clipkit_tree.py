"""Snippet discovery on real folder trees."""
import codecs
import locale

import pytest

from kelvaracore.clipkit import SnippetHelper, SnippetMeta

VALID = '''
from enum import Enum


class Mode(str, Enum):
    MEAN = "mean"
    ZERO = "zero"


def fill_gaps(df, price_float_col: str, mode: Mode = Mode.ZERO, limit: int | None = None):
    """Fill gaps in a column.

    Uses the chosen mode.
    :param price_float_col: Column to fill
    :param mode: How to fill
    """
    return df
'''


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "snippets"
    for folder in ["2_b", "10_a", "B", "a", ".git", "01_data_cleaning"]:
        (root / folder).mkdir(parents=True)
    (root / "notes.txt").write_text("not a category")
    (root / ".git" / "hook.py").write_text("def hook(df):\n    return df\n")
    cleaning = root / "01_data_cleaning"
    (cleaning / "fill_gaps.py").write_text(VALID)
    (cleaning / "broken.py").write_text("def broken(df:\n")
    (cleaning / "README.md").write_text("docs")
    (cleaning / ".hidden_tool.py").write_text("def x(df):\n    return df\n")
    (cleaning / "old.py").mkdir()
    (cleaning / "latin.py").write_bytes(b"def latin(df):\n    return '\xff'\n")
    return root


def test_root_walk_orders_and_names_categories(tree):
    result = SnippetHelper.generate_snippets_for_root_dir(str(tree), False)
    assert [c for c, _ in result] == ["Data cleaning", "A", "B", "B", "A"]
    assert all(type(pair) is tuple and snippets == [] for pair in result[1:] for _, snippets in [pair])


def test_valid_and_broken_snippets_are_both_returned(tree):
    category, snippets = SnippetHelper.generate_snippets_for_root_dir(str(tree), True)[0]
    by_name = {m.primary_function_name: m for m in snippets}
    assert sorted(by_name) == [".hidden_tool", "broken", "fill_gaps"]

    valid = by_name["fill_gaps"]
    assert isinstance(valid, SnippetMeta) and not valid.has_errors
    assert (valid.category, valid.system_snippet, valid.short_desc, valid.long_desc) == (
        "Data cleaning", True, "Fill gaps in a column.", "Uses the chosen mode.")
    col, mode, limit = valid.params
    assert (col.name_for_users, col.actual_column_type, col.docs) == ("Price number column", "number", "Column to fill")
    assert (mode.param_type, mode.default_value, mode.docs) == ("Mode", "zero", "How to fill")
    assert [r["value"] for r in mode.enum_values] == ["mean", "zero"]
    assert (limit.param_type, limit.optional) == ("int", True)
    assert valid.code_block == VALID

    broken = by_name["broken"]
    assert broken.has_errors and broken.short_desc.startswith("ERROR: SyntaxError: ")
    assert broken.category == "Data cleaning"

    # Hidden files are read too; this one lacks a function named as the file.
    hidden = by_name[".hidden_tool"]
    assert hidden.has_errors and hidden.snippet_path.endswith("/.hidden_tool.py")


def test_paths_under_home_are_shared_with_tilde(home):
    folder = home / "snips" / "tools"
    folder.mkdir(parents=True)
    (folder / "t.py").write_text("def t(df):\n    return df\n")
    (m,) = SnippetHelper.generate_snippets_for_dir(str(folder), False, None)
    assert m.snippet_path == "~/snips/tools/t.py"


def test_unreadable_entries_are_logged_and_skipped(tree, core_log):
    folder = tree / "01_data_cleaning"
    names = {m.primary_function_name for m in SnippetHelper.generate_snippets_for_dir(str(folder), False, "C")}
    messages = sorted(r.getMessage() for r in core_log if r.getMessage().startswith("Could not get snippet code for "))
    assert f"Could not get snippet code for {folder / 'old.py'}" in messages
    assert "fill_gaps" in names and "old" not in names
    if codecs.lookup(locale.getpreferredencoding(False)).name == "utf-8":
        assert "latin" not in names
        assert f"Could not get snippet code for {folder / 'latin.py'}" in messages


def test_missing_folders(tmp_path, core_log):
    assert SnippetHelper.generate_snippets_for_dir(str(tmp_path / "nope"), False, None) == []
    assert core_log == []
    with pytest.raises(FileNotFoundError):
        SnippetHelper.generate_snippets_for_root_dir(str(tmp_path / "nope"), False)


@pytest.mark.parametrize("folder, name", [
    ("01_data_cleaning", "Data cleaning"),
    ("data_cleaning", "Data cleaning"),
    ("10_SQL_TOOLS", "SQL TOOLS"),
    ("2024_Reports_Q1", "Reports q1"),
    ("Ab_Cd", "Ab cd"),
    ("01_02_misc", "02 misc"),
    ("123", "123"),
    ("01_", ""),
    ("_misc", " misc"),
    ("\u0663_arabic", "Arabic"),
    ("\u00bd_half", "Half"),
])
def test_category_names(folder, name):
    assert SnippetHelper.get_category_name(folder) == name


def test_subclass_hooks_are_used(tree):
    class Named(SnippetHelper):
        @classmethod
        def get_category_name(cls, snippet_dir):
            return snippet_dir.upper()

    assert [c for c, _ in Named.generate_snippets_for_root_dir(str(tree), False)][:2] == ["01_DATA_CLEANING", "10_A"]
