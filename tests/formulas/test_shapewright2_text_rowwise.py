"""Text formulas, row-wise forms: Python's results and errors on single values."""
import math
import sys
import threading

import numpy as np
import pandas as pd
import pytest

from kelvaracore.shapewright2 import ShapewrightC2 as S

NAN = float("nan")


def call(name, *args):
    return getattr(S, "kvr_" + name)(*args)


# --- results -------------------------------------------------------------

@pytest.mark.parametrize("name, args, expected", [
    # substrings, length, trimming, cleaning
    ("left", ("Hello",), "H"), ("left", ("Hello", 0), ""), ("left", ("Hello", -2), "Hel"),
    ("left", ("Hello", 99), "Hello"), ("left", ([1, 2, 3], 2), [1, 2]),
    ("right", ("Hello",), "o"), ("right", ("Hello", 0), "Hello"), ("right", ("Hello", -2), "llo"),
    ("right", (12345, 2), "45"), ("right", (None, 2), "ne"), ("right", (NAN, 2), "an"),
    ("mid", ("Hello", 2, 3), "ell"), ("mid", ("Hello", 4, 10), "lo"), ("mid", ("Hello", 0, 3), ""),
    ("mid", ("Hello", 1, -1), "Hell"), ("mid", ("Hello", 2, True), "e"), ("mid", ("Hello", -2, 10 ** 30), "llo"),
    ("left", ("Hello", 10 ** 30), "Hello"), ("left", ("", 3), ""), ("left", ("Hello", -10 ** 30), ""),
    ("right", ("Hello", -10 ** 30), ""), ("right", ("Hello", 10 ** 30), "Hello"), ("right", ("Hello", True), "o"),
    ("len", ("",), 0), ("len", ("Straße",), 6), ("len", ([1, 2],), 2),
    ("trim", ("  a  b\t\n",), "a  b"),
    ("clean", ("Hello, World 123!",), "HelloWorld"), ("clean", ("Ça va?",), "Çava"),
    ("clean", ("漢字",), ""), ("clean", ("",), ""), ("clean", (["a", "1", "B"],), "aB"),
    ("clean", ("ǅx",), "x"),
    # case changes and character-class tests (str() first)
    ("proper", ("hELLO wORLD",), "Hello world"), ("title", ("hELLO wORLD",), "Hello World"),
    ("title", ("they're",), "They'Re"), ("title", ("2nd place",), "2Nd Place"),
    ("casefold", ("Straße",), "strasse"), ("swapcase", ("Hello",), "hELLO"),
    ("proper", (None,), "None"), ("swapcase", (None,), "nONE"),
    ("isalnum", ("abc123",), True), ("isalnum", ("abc 123",), False), ("isalnum", (True,), True),
    ("isalpha", ("é",), True), ("isalpha", ("abc1",), False), ("isalpha", (NAN,), True),
    ("isdigit", ("123",), True), ("isdigit", ("²",), True), ("isdigit", ("1.5",), False),
    ("isdigit", (12,), True), ("isdigit", (1.5,), False),
    ("isspace", (" \t\n",), True), ("islower", ("abc1",), True), ("islower", ("123",), False),
    ("islower", (NAN,), True), ("isupper", ("123",), False), ("isupper", ("ABC 1",), True),
    ("isupper", (None,), False),
    ("istitle", ("Hello World",), True), ("istitle", ("Hello world",), False),
    ("istitle", ("They'Re",), True), ("istitle", (None,), True), ("istitle", (NAN,), False),
    ("isnumeric", ("½",), True), ("isnumeric", ("²",), True), ("isnumeric", ("Ⅻ",), True),
    ("isdecimal", ("½",), False), ("isdecimal", ("Ⅻ",), False), ("isdecimal", ("٣٤٥",), True),
    ("isnumeric", ("1.5",), False), ("isnumeric", ("-3",), False), ("isnumeric", (12,), True),
    ("isnumeric", (12.5,), False),
    ("upper", ("straße",), "STRASSE"),
    ("lower", (5,), "5"), ("lower", (None,), "none"), ("lower", (NAN,), "nan"), ("lower", (True,), "true"),
    # search, comparison, T
    ("find", ("b", "abcb"), 2), ("find", ("b", "abcb", 3), 4), ("find", ("B", "abc"), 0),
    ("find", ("", "abc"), 1), ("find", ("c", "abc", 0), 3), ("find", ("a", "abc", 0), 0),
    ("search", ("B", "abc"), 2), ("search", ("ss", "Straße"), 5), ("find", ("ss", "Straße"), 0),
    ("find2", ("b", "abcb"), 1), ("find2", ("b", "abcb", 2), 3), ("find2", ("b", "abcb", 2, 3), -1),
    ("find2", ("b", "abcb", -1), 3), ("find2", ("z", "abc"), -1), ("find2", ("b", "abcb", None, 3), 1),
    ("search2", ("B", "abcb", 2), 3), ("find", ("b", "abc", True), 2),
    ("exact", ("Abc", "abc"), False), ("exact", ("abc", "abc"), True), ("exact", (1, 1.0), True),
    ("exact", ("1", 1), False), ("exact", (NAN, NAN), False),
    ("t", ("abc",), "abc"), ("t", ("",), ""), ("t", ("12",), ""), ("t", (" 3.5 ",), ""),
    ("t", ("1e3",), ""), ("t", ("1_000",), ""), ("t", ("nan",), ""), ("t", ("-inf",), ""),
    ("t", ("1,5",), "1,5"), ("t", ("0x10",), "0x10"), ("t", (12,), ""), ("t", (2.5,), ""),
    ("t", (True,), ""), ("t", (NAN,), ""), ("t", (None,), None), ("t", (10 ** 400,), 10 ** 400),
    # repetition
    ("rept", ("ab", 3), "ababab"), ("rept", ("ab", 0), ""), ("rept", ("ab", -2), ""),
    ("rept", ("ab", 2.5), "ababab"), ("rept", ("ab", True), "ab"), ("rept", (5, 0), ""),
    ("rept", ("ab", NAN), ""), ("rept", ("ab", float("-inf")), ""), ("rept", ("ab", np.int64(2)), "abab"),
    # joining
    ("textjoin", (", ", True, "a", "", "b"), "a, b"), ("textjoin", (", ", False, "a", "", "b"), "a, , b"),
    ("textjoin", ("-", False, "a", NAN, "b"), "a-b"), ("textjoin", ("-", False, "a", 2.5, "b"), "a-b"),
    ("textjoin", ("-", False, "a", 5, "b"), "a-5-b"), ("textjoin", ("-", False, NAN, "a", "b"), "-a-b"),
    ("textjoin", ("-", True, "", "a"), "-a"), ("textjoin", ("-", True, "a", None, "b"), "a-b"),
    ("textjoin", ("-", False, "a", None), "a-None"), ("textjoin", ("-", False, 5), 5),
    ("textjoin", ("-", False), ""), ("textjoin", (0, False, "a", "b"), "a0b"),
    ("textjoin2", ("a", 1, None, 2.5), "a1None2.5"), ("textjoin2", ("x",), "x"),
    ("textconcat", ("a", 1, None, 2.5), "a1None2.5"),
    # replace and substitute
    ("replace", ("abcdef", 2, 3, "X"), "aXef"), ("replace", ("abcdef", 1, 0, "X"), "Xabcdef"),
    ("replace", ("abcdef", 10, 2, "X"), "abcdefX"), ("replace", ("abc", 0, 1, "X"), "abXabc"),
    ("replace", (12345, 2, 2, "-"), "1-45"), ("replace", (NAN, 1, 1, "X"), "Xan"),
    ("replace", ("abcdef", "2", 2.9, 7), "a7def"),
    ("substitute", ("a-b-c", "-", "+"), "a+b+c"), ("substitute", ("a-b-c", "-", "+", 0.0), "a+b+c"),
    ("substitute", ("a-b-c", "-", "+", 2), "a-b+c"), ("substitute", ("a-b-c", "-", "+", 3), "a-b-c"),
    ("substitute", ("a-b-c", "-", "+", 5), "a-b-c"), ("substitute", ("a-b-c", "-", "+", -1), "a-b-c"),
    ("substitute", ("aaa", "aa", "X", 2), "aX"), ("substitute", ("abc", "b", "XYZ", 1), "aXYZc"),
    ("substitute", ("ab", "", "-"), "-a-b-"), ("substitute", ("aaa", "a", "X", 10 ** 30), "aaa"),
    ("substitute", (None, "o", 0), "N0ne"),
    ("replace2", ("a-b-c", "-", "+", 1), "a+b-c"), ("replace2", ("a-b-c", "-", "+"), "a+b+c"),
    ("replace2", ("a-b-c", "-", "+", -1), "a+b+c"), ("replace2", ("a-b-c", "-", "+", 0), "a-b-c"),
    ("substitute2", ("abbbc", "b+", "X"), "abbbc"), ("substitute2", ("abbbc", "b", "X"), "aXXXc"),
    # conversion and codes
    ("text", (3.5, "0.00"), "3.5"), ("text", (None,), "None"), ("str", (NAN,), "nan"), ("str", (12,), "12"),
    ("char", (65,), "A"), ("unichar", (126,), "~"), ("char", (127,), "\x7f"), ("unichar", (8364,), "€"),
    ("char", (True,), "\x01"), ("char", (np.int64(66),), "B"),
    ("code", ("ABC",), 65), ("unicode", ("€uro",), 8364), ("code", ("😀",), 0x1F600),
    ("code", (123,), 49), ("unicode", (None,), 78), ("code", (NAN,), 110),
    # justification, containment, slicing, padding, counting, trimming
    ("rjust", ("ab", 5, "*"), "***ab"), ("ljust", ("ab", 5, "*"), "ab***"), ("rjust", ("ab", 1, "*"), "ab"),
    ("zfill", ("42", 5), "00042"), ("zfill", ("-42", 5), "-0042"), ("zfill", ("+7", 4), "+007"),
    ("zfill", ("abc", 2), "abc"),
    ("contains", ("abc", "b"), True), ("contains", ("abc", ""), True), ("contains", ("abc", "B"), False),
    ("contains", ("abc", "a.c"), False),
    ("slice", ("abcdef", 1, 4, 1), "bcd"), ("slice", ("abcdef", None, None, -1), "fedcba"),
    ("slice", ("abcdef", -2, None, None), "ef"), ("slice", ("abcdef", None, None, 2), "ace"),
    ("slice_repl", ("abcdef", 1, 3, "X"), "aXdef"), ("slice_repl", ("abcdef", 4, 2, "X"), "abcdXcdef"),
    ("slice_repl", ("abcdef", 1, None, "X"), "aXabcdef"),
    ("pad", ("ab", 5, "left", "*"), "***ab"), ("pad", ("ab", 5, "right", "*"), "ab***"),
    ("pad", ("ab", 5, "both", "*"), "**ab*"), ("pad", ("abc", 6, "both", "*"), "*abc**"),
    ("pad", ("ab", 5, "Left", "*"), ""), ("pad", ("abcdef", 3, "left", "*"), "abcdef"),
    ("pad", (5, 3, "up", "*"), ""),
    ("countt", ("aaaa", "aa"), 2), ("countt", ("abc", ""), 4), ("countt", ("a.c", "."), 1),
    ("startswith", ("abc", ""), True), ("endswith", ("abc", ""), True), ("startswith", ("abc", "ab"), True),
    ("endswith", ("abc", "b"), False),
    ("ltrim", ("  xx  ", None), "xx  "), ("ltrim", ("abcab", "ba"), "cab"), ("rtrim", ("xxabxx", "x"), "xxab"),
    # concatenation and value type tests
    ("concat", ("ab", None, 1.0, 3), "abNone1.03"), ("concat", (NAN, "x"), "nanx"), ("concat", (5,), "5"),
    ("concatenate", ("ab", None, 1.0, 3), "abNone1.03"),
    ("istext", ("",), True), ("istext", (None,), False), ("istext", (NAN,), False), ("istext", (0,), False),
    ("istext", (True,), False), ("isnontext", ("",), False), ("isnontext", (None,), True),
    ("isblank", ("",), True), ("isblank", (None,), True), ("isblank", (NAN,), True), ("isblank", ("x",), False),
    ("isblank", (0,), False), ("isblank", (False,), False), ("isblank", (pd.NaT,), True),
    ("isblank", (np.float64("nan"),), True),
    ("type", (1.5,), "float"), ("type", (None,), "NoneType"), ("type", ("x",), "str"), ("type", (True,), "bool"),
    ("type", (np.int64(1),), "int64"), ("type", (pd.Timestamp(0),), "Timestamp"),
])
def test_results(name, args, expected):
    result = call(name, *args)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("name", ["rjust", "ljust", "zfill", "contains", "slice", "slice_repl", "pad",
                                  "countt", "startswith", "endswith", "ltrim", "rtrim"])
@pytest.mark.parametrize("value", [NAN, 2.5])
def test_exact_float_gives_the_empty_result_at_once(name, value):
    fn = getattr(S, "kvr_" + name)
    nargs = fn.__code__.co_argcount if hasattr(fn, "__code__") else len(fn.__signature__.parameters)
    # The other arguments are not even looked at.
    result = fn(value, *([object()] * (nargs - 1)))
    assert result == {"contains": False, "startswith": False, "endswith": False, "countt": 0}.get(name, "")
    assert type(result) is type({"countt": 0}.get(name, False if name in ("contains", "startswith", "endswith") else ""))


def test_float_subclass_is_not_a_missing_text():
    with pytest.raises(AttributeError):
        S.kvr_ljust(np.float64(2.5), 5, "*")


# --- errors ----------------------------------------------------------------

@pytest.mark.parametrize("name, args, exc, message", [
    ("left", (42, 1), TypeError, "'int' object is unsliceable"),
    ("left", (None,), TypeError, "'NoneType' object is unsliceable"),
    ("mid", (NAN, 1, 2), TypeError, "'float' object is unsliceable"),
    ("right", ("abc", "x"), TypeError, "bad operand type for unary -: 'str'"),
    ("len", (None,), TypeError, "object of type 'NoneType' has no len()"),
    ("len", (12345,), TypeError, None),
    ("trim", (5,), AttributeError, "'int' object has no attribute 'strip'"),
    ("clean", (5,), TypeError, None), ("clean", (["ab"],), TypeError, None),
    ("upper", (5,), AttributeError, "'int' object has no attribute 'upper'"),
    ("upper", (None,), AttributeError, None), ("upper", (NAN,), AttributeError, None),
    ("find", ("b", "abc", 2.0), TypeError, None),
    ("find", ("a", NAN), AttributeError, "'float' object has no attribute 'find'"),
    ("find", (1, "a1"), TypeError, None), ("find", ("a", "abc", None), TypeError, None),
    ("search", (1, "a1"), AttributeError, None), ("search2", ("a", None), AttributeError, None),
    ("rept", (5, 2), TypeError, None), ("rept", ("ab", "2"), TypeError, None),
    ("rept", ("ab", float("inf")), OverflowError, None), ("rept", ("ab", 10 ** 30), OverflowError, None),
    ("rept", ("ab", sys.maxsize), (OverflowError, MemoryError), None),
    ("textjoin", ("-", True, "a", 5), TypeError, None), ("textjoin", ("-", False, 5, "a"), TypeError, None),
    ("textjoin", ("-", False, 5, 2.5), TypeError, None),
    ("textjoin2", (), IndexError, "tuple index out of range"),
    ("concat", (), IndexError, "tuple index out of range"),
    ("replace", ("abc", NAN, 1, "X"), ValueError, None), ("replace", ("abc", None, 1, "X"), TypeError, None),
    ("replace", ("abc", "x", 1, "X"), ValueError, None),
    ("replace2", (5, "a", "b"), AttributeError, None), ("replace2", ("a", 1, "b"), TypeError, None),
    ("replace2", ("a", "a", "b", 1.5), TypeError, None), ("substitute2", (None, "a", "b"), AttributeError, None),
    ("substitute", ("abc", "b", "x", 2.5), TypeError, None), ("substitute", ("abc", 1, "x", 1), TypeError, None),
    ("char", (2.5,), TypeError, None), ("char", (NAN,), TypeError, None), ("char", (None,), TypeError, None),
    ("char", ("A",), TypeError, None), ("char", (-1,), ValueError, None), ("unichar", (1114112,), ValueError, None),
    ("code", ("",), ValueError, None),
    ("rjust", (12, 5, "*"), AttributeError, None), ("rjust", ("ab", 2.5, "*"), TypeError, None),
    ("ljust", ("ab", 5, "**"), TypeError, None), ("contains", (None, "a"), AttributeError, None),
    ("contains", ("abc", 1), TypeError, None), ("zfill", (12, 5), AttributeError, None),
    ("slice", (None, 0, 1, 1), TypeError, "'NoneType' object is not subscriptable"),
    ("slice", ("abc", 0, 1, 0), ValueError, None),
    ("slice_repl", (5, 0, 1, "x"), TypeError, "'int' object is unsliceable"),
    ("pad", (5, 3, "left", "*"), AttributeError, None),
    ("countt", (None, "a"), AttributeError, None), ("countt", ("abc", 1), TypeError, None),
    ("startswith", (True, "a"), AttributeError, None), ("ltrim", ("abc", 1), TypeError, None),
])
def test_errors(name, args, exc, message):
    with pytest.raises(exc) as info:
        call(name, *args)
    if message is not None:
        assert str(info.value) == message


def test_rept_ends_quickly_for_huge_and_nan_counts():
    # Built in one step: these would loop for ever (NaN) or for ages otherwise.
    assert S.kvr_rept("", 10 ** 12) == ""
    assert S.kvr_rept("x", 1e6) == "x" * 1_000_000


def test_t_lets_keyboard_interrupt_through():
    class Stop:
        def __float__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        S.kvr_t(Stop())

    class Bad:
        def __float__(self):
            raise RuntimeError("x")

    value = Bad()
    assert S.kvr_t(value) is value


def test_textjoin_returns_the_first_value_itself():
    first = ["a"]
    assert S.kvr_textjoin("-", True, first, None, "") is first


ASCII_SAMPLES = ["", "a", "A", "Ab", "aB", "AB", "ab1", "A1b", "1", "12", " ", "\t\n\x0b\x0c\r", "\x1c\x1d\x1e\x1f",
                 "\x00", "\x7f", "Hello World", "Hello world", "hELLO", "They'Re", "a_b", "1a", "A A", "_"]


@pytest.mark.parametrize("name, method", [
    ("proper", "capitalize"), ("title", "title"), ("casefold", "casefold"), ("swapcase", "swapcase"),
    ("isalnum", "isalnum"), ("isalpha", "isalpha"), ("isdigit", "isdigit"), ("isspace", "isspace"),
    ("islower", "islower"), ("isupper", "isupper"), ("istitle", "istitle"), ("isnumeric", "isnumeric"),
    ("isdecimal", "isdecimal"), ("upper", "upper"), ("lower", "lower"),
])
def test_ascii_texts_give_the_str_methods_results(name, method):
    samples = ASCII_SAMPLES + [chr(c) for c in range(128)]
    assert [call(name, s) for s in samples] == [getattr(s, method)() for s in samples]


@pytest.mark.parametrize("text", ["", "a", "ab", "abc", "-4", "+12", "-", " x\x1c", "\t a b \x0b", "ß", "é "])
def test_padding_and_stripping_match_the_str_methods(text):
    for width in (-1, 0, 1, 2, 3, 4, 5, 6, 7):
        for fill in ("*", " ", "é"):
            assert S.kvr_rjust(text, width, fill) == text.rjust(width, fill)
            assert S.kvr_ljust(text, width, fill) == text.ljust(width, fill)
            assert S.kvr_pad(text, width, "both", fill) == text.center(width, fill)
            assert S.kvr_pad(text, width, "left", fill) == text.rjust(width, fill)
        assert S.kvr_zfill(text, width) == text.zfill(width)
    assert S.kvr_trim(text) == text.strip()
    assert S.kvr_ltrim(text, None) == text.lstrip() and S.kvr_rtrim(text, None) == text.rstrip()
    assert S.kvr_ltrim(text, " a") == text.lstrip(" a")


@pytest.mark.parametrize("within", ["", "abcb", "ABcbß", "straße Straße", "ǆǅ"])
@pytest.mark.parametrize("what", ["", "b", "B", "ss", "SS", "ǆ", "cb"])
def test_searching_matches_the_str_methods(within, what):
    bounds = (-10, -3, -1, 0, 1, 2, 4, 9, None)
    for start in bounds[:-1]:
        assert S.kvr_find(what, within, start) == within.find(what, start - 1) + 1
        assert S.kvr_search(what, within, start) == within.upper().find(what.upper(), start - 1) + 1
    for start in bounds:
        for end in bounds:
            assert S.kvr_find2(what, within, start, end) == within.find(what, start, end)
            assert S.kvr_search2(what, within, start, end) == within.upper().find(what.upper(), start, end)
    for count in (None, -1, 0, 1, 2):
        expected = within.replace(what, "<>") if count is None else within.replace(what, "<>", count)
        assert S.kvr_replace2(within, what, "<>", count) == expected
    assert S.kvr_substitute2(within, what, "<>") == within.replace(what, "<>")


def test_non_ascii_uses_the_interpreters_unicode_database():
    import unicodedata
    sample = "".join(chr(c) for c in range(0x80, 0x3000) if not 0xD800 <= c < 0xE000)
    expected = "".join(c for c in sample if unicodedata.category(c) in ("Lu", "Ll"))
    assert S.kvr_clean(sample) == expected
    assert S.kvr_upper(sample) == sample.upper()
    assert S.kvr_title(sample) == sample.title()


# --- arguments ---------------------------------------------------------------

@pytest.mark.parametrize("call_, message", [
    (lambda: S.kvr_mid("a", 1), "kvr_mid() takes exactly 3 positional arguments (2 given)"),
    (lambda: S.kvr_len("a", 1), "kvr_len() takes exactly 1 positional argument (2 given)"),
    (lambda: S.kvr_find("a"), "kvr_find() takes at least 2 positional arguments (1 given)"),
    (lambda: S.kvr_find2("a", "b", 1, 2, 3), "kvr_find2() takes at most 4 positional arguments (5 given)"),
    (lambda: S.kvr_textjoin("-"), "kvr_textjoin() takes at least 2 positional arguments (1 given)"),
    (lambda: S.kvr_textjoin2("a", x=1), "kvr_textjoin2() got an unexpected keyword argument 'x'"),
    (lambda: S.kvr_concat(args=1), "kvr_concat() got an unexpected keyword argument 'args'"),
    (lambda: S.kvr_textjoin("-", True, args=1), "kvr_textjoin() got an unexpected keyword argument 'args'"),
    (lambda: S.kvr_left("a", t="b"), "kvr_left() got multiple values for keyword argument 't'"),
])
def test_argument_errors(call_, message):
    with pytest.raises(TypeError) as info:
        call_()
    assert str(info.value) == message


def test_keywords_and_defaults():
    assert S.kvr_find2(within="abcb", find="b", end_pos=3, start_pos=2) == -1
    assert S.kvr_substitute(new_text="+", old_text="-", text="a-b") == "a+b"
    assert S.kvr_textjoin(ignore_empty=False, delimiter="-") == ""
    assert S.kvr_left(t="Hello") == "H"


@pytest.mark.parametrize("name, annotations", [
    ("kvr_left", {"t": "str", "chars": "int", "return": "str"}),
    ("kvr_find2", {"find": "str", "within": "str", "start_pos": "int", "return": "int"}),
    ("kvr_lower", {"n": "str", "return": "str"}),
    ("kvr_textjoin", {"delimiter": "str", "ignore_empty": "bool", "args": "str", "return": "str"}),
    ("kvr_textjoin2", {"return": "str"}),
    ("kvr_concat", {"args": "str", "return": "str"}),
    ("kvr_substitute", {"text": "str", "old_text": "str", "new_text": "str", "instance_num": "int",
                        "return": "str"}),
    ("kvr_str", {"return": "str"}),
    ("kvr_zfill", {"args": "str", "width": "int", "return": "str"}),
    ("kvr_istext", {"t": "Any", "return": "bool"}),
    ("kvr_isblank", {}),
    ("kvr_left_fast", {"chars": "int"}),
    ("kvr_mid_fast", {"start": "int", "how_many": "int", "return": "str"}),
    ("kvr_rept_fast", {"n": "int", "return": "str"}),
    ("kvr_replace2_fast", {"old": "str", "new": "str"}),
    ("kvr_upper_fast", {}),
])
def test_annotations_are_texts(name, annotations):
    assert getattr(S, name).__annotations__ == annotations


def test_the_forms_that_exist():
    rowwise = """left right mid len trim clean proper title casefold swapcase isalnum isalpha isdigit
        isspace islower isupper istitle isnumeric isdecimal find find2 search search2 exact t upper lower
        rept textjoin textjoin2 textconcat replace replace2 text str substitute substitute2 char code
        unichar unicode rjust contains ljust zfill slice slice_repl pad countt startswith endswith ltrim
        rtrim concat concatenate istext isnontext isblank type""".split()
    assert len(rowwise) == 59
    without_fast = {"right", "clean", "t", "textjoin", "replace", "substitute", "code", "unicode",
                    "istext", "isnontext", "type"}
    for name in rowwise:
        assert callable(getattr(S, "kvr_" + name))
        assert hasattr(S, "kvr_%s_fast" % name) == (name not in without_fast), name


def test_rowwise_forms_run_in_threads():
    results = []

    def work():
        results.append([S.kvr_search("ss", "Straße"), S.kvr_clean("Ça va"), S.kvr_rept("ab", 2)])

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == [[5, "Çava", "abab"]] * 4
