"""Docstring parsing: trim, reindent and the field-style split."""
import pytest

from kelvaracore.clipkit import DocStringParser


@pytest.mark.parametrize("text, expected", [
    ("", ""),
    (None, ""),
    ("One line", "One line"),
    ("T\n  a\n    b\n\n", "T\na\n  b\n"),
    ("  Title  \n\n\tBody line\n", "Title\n\nBody line\n"),
    ("Title\r\n   x\u2028   y", "Title\nx\ny\n"),
    ("\n", ""),
])
def test_trim(text, expected):
    assert DocStringParser.trim(text) == expected


def test_trim_of_text_whose_lines_come_as_another_sequence():
    class Lines(str):
        def expandtabs(self, tabsize=8):
            return self

        def splitlines(self, keepends=False):
            return self.lines

    tupled = Lines("x\n")
    tupled.lines = ("T", "  a", "    b")
    assert DocStringParser.trim(tupled) == "T\na\n  b\n"
    empty = Lines("x")
    empty.lines = []
    with pytest.raises(IndexError):  # as lines[0] of no lines
        DocStringParser.trim(empty)
    empty.lines = 5
    with pytest.raises(TypeError):
        DocStringParser.trim(empty)


def test_reindent():
    assert DocStringParser.reindent("  The changed\n    dataframe  ") == "The changed\ndataframe"


def empty_docs(**changes):
    return {"short_description": "", "long_description": "", "params": [], "returns": "", **changes}


@pytest.mark.parametrize("docstring, expected", [
    (None, empty_docs()),
    ("", empty_docs()),
    ("One line", empty_docs(short_description="One line")),
    ("Fills missing values.\n\nReplaces empty cells of one column.\n:param column: Column to fill\n"
     ":param value: Value to use\n    for empty cells\n:returns: The changed\n    dataframe",
     empty_docs(short_description="Fills missing values.", long_description="Replaces empty cells of one column.",
                params=[{"name": "column", "doc": "Column to fill\n"},
                        {"name": "value", "doc": "Value to use\nfor empty cells\n"}],
                returns="The changed\ndataframe")),
    ("Title\n:return: x", empty_docs(short_description="Title", long_description=":return: x")),
    ("Title\nBody\n:raises ValueError: bad",
     empty_docs(short_description="Title", long_description="Body\n:raises ValueError: bad")),
    ("Title\nBody\n:param int x: text", empty_docs(short_description="Title", long_description="Body")),
    ("Title\n\n:param a: A\n:raises E: no\n:returns: R\n:param b: B",
     empty_docs(short_description="Title", params=[{"name": "a", "doc": "A\n"}, {"name": "b", "doc": "B"}],
                returns="R\n:param b: B")),
    ("\n\n    Leading blank lines\n    more", empty_docs(short_description="Leading blank lines",
                                                         long_description="more")),
])
def test_parse_docstring(docstring, expected):
    docs = DocStringParser.parse_docstring(docstring)
    assert docs == expected
    assert list(docs) == ["short_description", "long_description", "params", "returns"]


def test_parse_docstring_uses_the_subclass():
    class Upper(DocStringParser):
        @classmethod
        def reindent(cls, string):
            return string.upper()

    assert Upper.parse_docstring("T\n:returns: done")["returns"] == "DONE"
