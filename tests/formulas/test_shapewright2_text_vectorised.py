"""Text formulas, vectorised forms: pandas' columns, the native kernels' columns
(identical to pandas'), and the mended forms (TRIM, CHAR/UNICHAR, the regular
expression forms with their time limit)."""
import math
import re
import threading

import numpy as np
import pandas as pd
import pytest

from kelvaracore.shapewright2 import ShapewrightC2 as S

NAN = float("nan")
TEXTS = ["Hello", None, "straße", "", NAN, "  a b\t", "ǅ Ⅻ ½ ٣", "ab12", "ÀÉ x", "HELLO", "Title Case",
         "  ", "a.c", "-42", "+7", "\x1c a\x1f\x0b", "x1y2 z3", "abc"]


def fast(name, *args, engine="PANDAS", rows=3):
    return getattr(S, "kvr_%s_fast" % name)(engine, rows, *args)


def same_value(a, b):
    if isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b):
        return True
    if a is pd.NA or b is pd.NA:
        return a is b
    return type(a) is type(b) and a == b


def assert_same(result, expected):
    """Same class, dtype, index, name and entries (None and NaN told apart)."""
    assert type(result) is type(expected)
    assert result.dtype == expected.dtype
    pd.testing.assert_index_equal(result.index, expected.index, exact=True)
    assert result.name == expected.name
    got, want = list(result), list(expected)
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert same_value(g, w), (got, want)


@pytest.fixture(params=["object", "string", "object-no-gaps", "object-pd-NA"])
def column(request):
    if request.param == "object":
        return pd.Series(TEXTS, index=range(100, 100 + len(TEXTS)), name="c", dtype=object)
    if request.param == "string":
        return pd.Series(TEXTS, index=list("abcdefghijklmnopqr"), name="s", dtype="string")
    if request.param == "object-no-gaps":
        return pd.Series([t for t in TEXTS if isinstance(t, str)], dtype=object)
    return pd.Series(["ab", pd.NA, "Cd"], dtype=object, name=("x", 1))


# What each vectorised form computes, written with pandas as its reference.
CASES = [
    ("len", (), lambda c: c.str.len()),
    ("upper", (), lambda c: c.str.upper()),
    ("lower", (), lambda c: c.str.lower()),
    ("proper", (), lambda c: c.str.capitalize()),
    ("title", (), lambda c: c.str.title()),
    ("casefold", (), lambda c: c.str.casefold()),
    ("swapcase", (), lambda c: c.str.swapcase()),
    ("isalnum", (), lambda c: c.str.isalnum()),
    ("isalpha", (), lambda c: c.str.isalpha()),
    ("isdigit", (), lambda c: c.str.isdigit()),
    ("isspace", (), lambda c: c.str.isspace()),
    ("islower", (), lambda c: c.str.islower()),
    ("isupper", (), lambda c: c.str.isupper()),
    ("istitle", (), lambda c: c.str.istitle()),
    ("isnumeric", (), lambda c: c.str.isnumeric()),
    ("isdecimal", (), lambda c: c.str.isdecimal()),
    ("left", (), lambda c: c.str[:1]),
    ("left", (3,), lambda c: c.str[:3]),
    ("left", (-2,), lambda c: c.str[:-2]),
    ("left", (2.5,), lambda c: c.str[:2.5]),
    ("mid", (2, 3), lambda c: c.str[1:4]),
    ("mid", (0, 3), lambda c: c.str[-1:2]),
    ("find", ("l",), lambda c: c.str.find("l", 0) + 1),
    ("find", ("l", 4), lambda c: c.str.find("l", 3) + 1),
    ("find", ("", 0), lambda c: c.str.find("", -1) + 1),
    ("find2", ("a", 1, 3), lambda c: c.str.find("a", 1, 3)),
    ("find2", ("ß", -3), lambda c: c.str.find("ß", -3)),
    ("search", ("SS",), lambda c: c.str.upper().str.find("SS", 0) + 1),
    ("search", ("ǆ", 1), lambda c: c.str.upper().str.find("Ǆ", 0) + 1),
    ("search2", ("l", -3), lambda c: c.str.upper().str.find("L", -3)),
    ("startswith", ("a",), lambda c: c.str.startswith("a")),
    ("endswith", ("",), lambda c: c.str.endswith("")),
    ("ltrim", (None,), lambda c: c.str.lstrip(None)),
    ("ltrim", (" H",), lambda c: c.str.lstrip(" H")),
    ("rtrim", ("\t b",), lambda c: c.str.rstrip("\t b")),
    ("zfill", (6,), lambda c: c.str.zfill(6)),
    ("rjust", (8, "*"), lambda c: c.str.rjust(8, "*")),
    ("ljust", (8, "é"), lambda c: c.str.ljust(8, "é")),
    ("pad", (9, "both", "-"), lambda c: c.str.pad(9, "both", "-")),
    ("pad", (9, "left", "-"), lambda c: c.str.pad(9, "left", "-")),
    ("pad", (8, "both", "*"), lambda c: c.str.pad(8, "both", "*")),
    ("pad", (10, "both", "*"), lambda c: c.str.pad(10, "both", "*")),
    ("pad", (9, "right", "ß"), lambda c: c.str.pad(9, "right", "ß")),
    ("zfill", (3,), lambda c: c.str.zfill(3)),
    ("rjust", (-1, "*"), lambda c: c.str.rjust(-1, "*")),
    ("ljust", (10 ** 30, "*"), lambda c: c.str.ljust(10 ** 30, "*")),
    ("rtrim", (None,), lambda c: c.str.rstrip(None)),
    ("slice", (1, None, 2), lambda c: c.str.slice(1, None, 2)),
    ("slice", (None, None, -1), lambda c: c.str.slice(None, None, -1)),
    ("slice", (-3, 10 ** 20, None), lambda c: c.str.slice(-3, 10 ** 20, None)),
    ("slice", (5, 0, -2), lambda c: c.str.slice(5, 0, -2)),
    ("slice", (-1, -10, -3), lambda c: c.str.slice(-1, -10, -3)),
    ("slice", (1, 3, None), lambda c: c.str.slice(1, 3, None)),
    ("slice_repl", (1, 3, "X"), lambda c: c.str.slice_replace(1, 3, "X")),
    ("rept", (2,), lambda c: c.str.repeat(2)),
    ("rept", (0,), lambda c: c.str.repeat(0)),
    ("contains", ("l+",), lambda c: c.str.contains("l+")),
    ("countt", (".",), lambda c: c.str.count(".")),
    ("replace2", ("l+", "<\\g<0>>"), lambda c: c.str.replace("l+", "<\\g<0>>", regex=True)),
    ("substitute2", ("(a)(b)?", "\\1-"), lambda c: c.str.replace("(a)(b)?", "\\1-", regex=True)),
]


@pytest.mark.parametrize("name, args, reference", CASES, ids=[c[0] + repr(c[1]) for c in CASES])
def test_same_column_as_pandas(column, name, args, reference):
    original = column.copy()
    if name in ("find", "find2", "search", "search2"):  # the text searched comes second
        form = lambda: fast(name, args[0], column, *args[1:])
    else:
        form = lambda: fast(name, column, *args)
    try:
        expected = reference(column)
    except Exception as exc:  # pandas refuses: so must the form, alike
        with pytest.raises(type(exc)) as info:
            form()
        assert str(info.value) == str(exc)
        return
    assert_same(form(), expected)
    assert_same(column, original)  # the frame's column is left as it was


@pytest.mark.parametrize("name, args", [
    ("upper", ()), ("len", ()), ("isalpha", ()), ("left", (2,)), ("mid", (1, 2)),
    ("startswith", ("H",)), ("ltrim", (None,)), ("zfill", (7,)),
    ("pad", (7, "right", "*")), ("slice", (0, 4, 2)), ("rept", (3,)),
])
def test_kernels_take_object_columns_without_the_accessor(monkeypatch, name, args):
    col = pd.Series(TEXTS, dtype=object)
    expected = fast(name, col, *args)

    def refuse(self):
        raise AssertionError("the text accessor was used")

    monkeypatch.setattr(pd.Series, "str", property(refuse))
    assert_same(fast(name, col, *args), expected)


@pytest.mark.parametrize("name, args", [("find", ("l",)), ("find2", ("l", 1)), ("search", ("L", 2)),
                                        ("search2", ("ß", 1))])
def test_search_kernels_take_object_columns_without_the_accessor(monkeypatch, name, args):
    col = pd.Series(TEXTS, dtype=object)
    expected = fast(name, args[0], col, *args[1:])

    def refuse(self):
        raise AssertionError("the text accessor was used")

    monkeypatch.setattr(pd.Series, "str", property(refuse))
    assert_same(fast(name, args[0], col, *args[1:]), expected)


@pytest.mark.parametrize("name, args, message", [
    ("find2", (1,), "expected a string object, not int"),
    ("zfill", (2.5,), "width must be of integer type, not float"),
    ("rjust", (5, "**"), "fillchar must be a character, not str"),
    ("startswith", (1,), "expected a string or tuple, not int"),
])
def test_kernel_columns_still_get_pandas_errors(name, args, message):
    col = pd.Series(["ab", None], dtype=object)
    with pytest.raises(TypeError) as info:
        fast(name, *((args[0], col) if name == "find2" else (col,) + args))
    assert str(info.value) == message


def test_bad_bounds_give_pandas_missing_entries():
    col = pd.Series(["abc", "de"], dtype=object)
    assert_same(fast("find", "b", col, 2.0), col.str.find("b", 1.0) + 1)
    assert fast("find", "b", col, 2.0).isna().all()


def test_issue_examples():
    col = pd.Series(["ab", None, NAN], index=[4, 5, 6])
    result = fast("upper", col)
    assert result.dtype == object and list(result.index) == [4, 5, 6]
    assert result[4] == "AB" and result[5] is None and math.isnan(result[6])
    lengths = fast("len", "abc", rows=4)
    assert str(lengths.dtype) == "Int64" and list(lengths) == [3, 3, 3, 3] and list(lengths.index) == [0, 1, 2, 3]
    assert list(fast("len", 12345, rows=2)) == [5, 5]


@pytest.mark.parametrize("engine", ["PANDAS", "SPARK", "DASK", None])
def test_literals_broadcast_to_string_columns_whatever_the_engine(engine):
    result = fast("upper", "ab", engine=engine, rows=2)
    assert result.dtype == "string" and list(result) == ["AB", "AB"] and list(result.index) == [0, 1]
    assert list(fast("isupper", "ABC", engine=engine, rows=3)) == [True] * 3
    assert list(fast("find", "b", "abc", engine=engine, rows=3)) == [2, 2, 2]


def test_numeric_column_is_refused_by_the_accessor():
    with pytest.raises(AttributeError):
        fast("upper", pd.Series([1, 2]))


@pytest.mark.parametrize("call_", [lambda c: fast("mid", c, "2", 1), lambda c: fast("find", "a", c, "2"),
                                   lambda c: fast("search", "a", c, "2")])
def test_the_column_is_checked_before_the_bounds(call_):
    with pytest.raises(AttributeError):
        call_(pd.Series([1, 2]))
    with pytest.raises(TypeError):
        call_(pd.Series(["ab", None]))


def test_rept_with_a_column_of_counts():
    result = fast("rept", pd.Series(["a", "bc", None]), pd.Series([3, 0, 2]))
    assert list(result) == ["aaa", "", None]


# --- TRIM, CHAR and UNICHAR: the mended forms ---------------------------------

@pytest.mark.parametrize("col, expected", [
    (pd.Series([" a ", None, NAN, "\tb c\n"], dtype=object), ["a", None, NAN, "b c"]),
    (pd.Series([" a ", None], dtype="string"), ["a", pd.NA]),
    (pd.Series([" a ", None, 5], dtype=object), ["a", None, NAN]),
    (np.array([" x", "y "]), ["x", "y"]),
])
def test_trim_over_a_column_gives_an_object_array(col, expected):
    result = fast("trim", col)
    assert type(result) is np.ndarray and result.dtype == object
    assert all(same_value(g, w) for g, w in zip(result.tolist(), expected)) and len(result) == len(expected)


@pytest.mark.parametrize("literal", [" ab ", np.str_("\tab\n"), np.array(" ab ")])
def test_trim_of_a_literal_gives_one_value(literal):
    result = fast("trim", literal)
    assert result == "ab" and np.ndim(result) == 0


@pytest.mark.parametrize("name", ["char", "unichar"])
def test_char_gives_chr_of_every_code(name):
    result = fast(name, pd.Series([65, 8364, 127, 0x1F600], index=[7, 8, 9, 10]))
    assert type(result) is np.ndarray and result.tolist() == ["A", "€", "\x7f", "😀"]
    assert fast(name, 65) == "A" and isinstance(fast(name, 65), np.str_)
    assert fast(name, pd.Series([], dtype="int64")).tolist() == []


@pytest.mark.parametrize("codes, exc", [([65, -1], ValueError), ([1114112], ValueError), ([65.0, NAN], TypeError)])
def test_char_refuses_what_chr_refuses(codes, exc):
    with pytest.raises(exc):
        fast("char", pd.Series(codes))


# --- conversions, comparison, joining, blanks ---------------------------------------

def test_text_and_str():
    col = pd.Series([1.5, NAN, 3.0])
    assert list(fast("text", col, "0.00")) == ["1.5", "nan", "3.0"]
    literal = fast("text", 5, rows=2)
    assert list(literal) == ["5", "5"] and literal.dtype == object
    assert fast("str", col).tolist() == ["1.5", "nan", "3.0"]
    zero_d = fast("str", 12)
    assert isinstance(zero_d, np.ndarray) and zero_d.ndim == 0 and zero_d.item() == "12"


def test_exact():
    result = fast("exact", pd.Series(["x", "X", None]), "x")
    assert result.dtype == bool and list(result) == [True, False, False]
    assert fast("exact", "a", "a") is True


@pytest.mark.parametrize("name", ["textjoin2", "textconcat", "concatenate"])
def test_joining_by_addition(name):
    first, second = pd.Series(["a", "b", None]), pd.Series(["x", "y", "z"])
    before = first.copy()
    result = fast(name, first, " ", second)
    assert list(result[:2]) == ["a x", "b y"] and pd.isna(result[2])
    assert_same(first, before)
    assert list(fast(name, "id-", second)) == ["id-x", "id-y", "id-z"]
    assert fast(name, "a", "b") == "ab"
    with pytest.raises(IndexError):
        fast(name)


def test_concat_joins_texts_and_concatenate_adds_numbers():
    ones, twos = pd.Series([1, 10]), pd.Series([2, 20])
    assert list(fast("concat", ones, twos)) == ["12", "1020"]
    assert list(fast("concatenate", ones, twos)) == [3, 30]
    assert list(fast("concat", "id-", pd.Series(["a", "b"]))) == ["id-a", "id-b"]
    assert fast("concat", "a", "b") == "ab"


def test_isblank():
    result = fast("isblank", pd.Series(["", "x", None, NAN]))
    assert list(result) == [False, False, True, True]
    assert fast("isblank", "") is False and fast("isblank", None) is True


def test_vectorised_argument_errors():
    with pytest.raises(TypeError, match=r"^kvr_textjoin2_fast\(\) takes at least 2 positional arguments \(1 given\)$"):
        S.kvr_textjoin2_fast("PANDAS")
    with pytest.raises(TypeError, match=r"^kvr_mid_fast\(\) takes exactly 5 positional arguments \(4 given\)$"):
        S.kvr_mid_fast("PANDAS", 1, "a", 1)
    assert list(S.kvr_left_fast(col="abc", row_count=1, engine="X", chars=2)) == ["ab"]


# --- regular expressions ----------------------------------------------------------

def test_regex_forms_use_the_rules_of_re():
    col = pd.Series(["e\u0301", "\x1c", "x\u00bd"])
    assert fast("contains", col, r"^\w+$").tolist() == [False, False, True]
    assert fast("countt", col, r"\s").tolist() == [0, 1, 0]


def test_regex_forms_read_patterns_and_plain_forms_do_not():
    assert list(fast("contains", "abc", "a.c", rows=1)) == [True]
    assert S.kvr_contains("abc", "a.c") is False
    assert list(fast("countt", "a.c", ".", rows=1)) == [3]
    assert list(fast("substitute2", "abbbc", "b+", "X", rows=1)) == ["aXc"]


@pytest.mark.parametrize("max_count, expected", [(None, "a+b+c"), (-1, "a+b+c"), (0, "a-b-c"), (1, "a+b-c"),
                                                 (2, "a+b+c"), (True, "a+b-c")])
def test_replace2_honours_max_count_as_row_wise(max_count, expected):
    col = pd.Series(["a-b-c", None], dtype=object)
    result = fast("replace2", col, "-", "+", max_count)
    assert result[0] == expected and result[1] is None and result.dtype == object
    assert S.kvr_replace2("a-b-c", "-", "+", max_count) == expected


@pytest.mark.parametrize("dtype", ["string[pyarrow]", "string[pyarrow_numpy]", "arrow"])
def test_replace_on_arrow_backed_texts_replaces_every_match(dtype):
    pa = pytest.importorskip("pyarrow")
    col = pd.Series(["ab", "bb", None], dtype=pd.ArrowDtype(pa.string()) if dtype == "arrow" else dtype)
    assert fast("replace2", col, "b", "X").tolist()[:2] == ["aX", "XX"]
    assert fast("substitute2", col, "b+", "X").tolist()[:2] == ["aX", "X"]
    assert fast("replace2", col, "b", "X", 1).tolist()[:2] == ["aX", "Xb"]
    assert fast("replace2", col, "b", "X", 0).tolist()[:2] == ["ab", "bb"]
    assert fast("replace2", col, "b", "X").dtype == col.dtype


def test_regex_errors_are_those_of_re():
    col = pd.Series(["a"])
    with pytest.raises(re.error):
        fast("contains", col, "(")
    with pytest.raises(re.error):
        fast("replace2", col, "a", "\\9")
    with pytest.raises(re.error):
        fast("countt", col, "[")
    with pytest.raises(TypeError, match="repl must be a string or callable"):
        fast("replace2", col, "a", 5)
    with pytest.raises(TypeError, match="inferred dtype 'bytes'"):
        fast("contains", pd.Series([b"a"]), "a")


def _unicode_samples():
    """Characters of every general category (its first, last and a few
    random members), the ones the engines' rules differ on, and code points
    the interpreter's Unicode tables do not know yet."""
    import random
    import sys
    import unicodedata
    by_cat = {}
    for c in range(sys.maxunicode + 1):
        by_cat.setdefault(unicodedata.category(chr(c)), []).append(c)
    rnd = random.Random(5)
    picked = set()
    for codes in by_cat.values():
        picked.update(codes[:2] + codes[-2:] + rnd.sample(codes, min(4, len(codes))))
    picked.update(map(ord, "_aAkKsSzZ09 \t\n\x0b\x1c\x1d\x1e\x1f\x85\xa0\u2028\u2029\u017f\u212a\u0130\u0131"
                           "\xdf\u1e9e\u03a3\u03c3\u03c2\u0301\u00bd\u0660\u2167\u3007\u00b5\u01c5\ufb00"))
    picked.update([0x11F50, 0x1E4F0, 0x16D70, 0x1CCF0, 0xD800, 0xDFFF])
    return "".join(chr(c) for c in sorted(picked))


SAMPLES = _unicode_samples()
SUBJECTS = (list(SAMPLES) + [SAMPLES[i:i + 3] for i in range(0, len(SAMPLES), 3)] +
            ["a" + c + "b" for c in SAMPLES[::7]] + ["", "ab cd", "x\n", "\ny\n", "hello world", "KELVIN k"])
REGEX_PATTERNS = [
    r"\w", r"\W", r"\s", r"\S", r"\d", r"\D", r"\b", r"\B", r"^\w+$", r"[\w-]", r"[^\W\d]", r"\w\b",
    r"(?a)\w", r"(?a)\b", r"(?a)[\s\d]", r"(?i)k", r"(?i)s", r"(?i)[a-z]+", r"(?i)[^k]", r"(?i)\u03c3",
    r"(?i)\xdf", r"(?i)\u0130", r"(?ai)k", r"(?i:S)s", ".", "(?s).", "$", "^", r"(?m)^.", r"(?m).$", r"\A.|.\Z",
    r"[[:alpha:]]", r"(?x) \w \# [ ]", r"(a)|b", r"(?P<n>\w)(?P=n)", r"(\w)?(?(1)\d|\s)", r"x*", r"(?<=\w)\W",
    r"(?<!\s)\d", r"\Bx", r"(?=\w)", r"(?i)(\w)\1", r"\N{LATIN SMALL LETTER A}|\u017f", r"[\d\s]{2,3}?",
    r"(?>\w+)\W", r"\w++\b", r"[^\n]\Z",
]


@pytest.fixture(scope="module")
def subjects():
    return pd.Series(SUBJECTS + [None], dtype=object)


@pytest.mark.parametrize("pattern", REGEX_PATTERNS)
@pytest.mark.filterwarnings("ignore:This pattern is interpreted", "ignore:Possible nested set")
def test_regex_forms_match_as_re_over_the_unicode_categories(subjects, pattern):
    """The vectorised forms give exactly what `re` gives (pandas' accessor on
    texts of Python objects), character by character over every category."""
    try:
        re.compile(pattern)
    except (re.error, SyntaxError):
        pytest.skip("pattern not known to this interpreter's re")
    assert_same(fast("contains", subjects, pattern), subjects.str.contains(pattern, regex=True))
    assert_same(fast("countt", subjects, pattern), subjects.str.count(pattern))
    template = r"<\g<0>>" + (r"[\1]" if re.compile(pattern).groups else "") + "\\\t"
    assert_same(fast("replace2", subjects, pattern, template), subjects.str.replace(pattern, template, regex=True))
    assert_same(fast("replace2", subjects, pattern, "-", 2),
                subjects.str.replace(pattern, "-", n=2, regex=True))
    assert_same(fast("substitute2", subjects, pattern, ""), subjects.str.replace(pattern, "", regex=True))


def test_contains_warns_about_groups_as_pandas():
    with pytest.warns(UserWarning, match="has match groups"):
        fast("contains", pd.Series(["ab"]), "(a)")


@pytest.mark.filterwarnings("ignore:This pattern is interpreted")
def test_nested_repeats_end():
    col = pd.Series(["a" * 40 + "!", "aaa"])
    assert list(fast("contains", col, "(a+)+$")) == [False, True]  # no TimeoutError: it ended in time


@pytest.mark.parametrize("name, args", [("contains", ("(a|aa)+$",)), ("countt", ("(a|aa)+$",)),
                                        ("replace2", ("(a|aa)+$", "x")), ("substitute2", ("(a|aa)+$", "x"))])
@pytest.mark.filterwarnings("ignore:This pattern is interpreted")
def test_runaway_patterns_stop_with_a_time_out_in_any_thread(name, args):
    col = pd.Series(["a" * 200 + "!"] * 3)
    outcome = {}

    def work():
        try:
            fast(name, col, *args)
        except TimeoutError as exc:
            outcome["error"] = exc

    thread = threading.Thread(target=work)
    thread.start()
    # The bound is processor time, which a busy machine stretches in wall
    # time: no wait of our own here, pytest's time-out is the bound.
    thread.join()
    message = str(outcome["error"])
    assert name.upper() in message.partition(":")[0]
    assert message.endswith(": the regular expression ran for more than 5 seconds of processor time and was stopped")
