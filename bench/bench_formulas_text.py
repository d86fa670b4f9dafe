"""Text formulas.

1. Every row-wise form against a plain-Python function written the way the
   formula language defines it, on short words.
   Target: median speed-up at least 3x, no row below 1x.
2. Every native column kernel (the vectorised forms over a plain object
   column) against the pandas call it replaces, on 1M short ASCII strings.
   Target: each kept kernel at least 2x, median at least 3x. (LOWER and
   CASEFOLD keep pandas: it maps the str methods directly and the new texts
   are the cost, so a kernel stayed near 1.5x.)
"""
import os
import sys
import unicodedata

import numpy as np
import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchkit import size  # noqa: E402
from formula_harness import compare  # noqa: E402

from kelvaracore.shapewright2 import ShapewrightC2 as S  # noqa: E402


# --- plain-Python twins of the row-wise forms ---------------------------------------

def p_rept(t, n):
    result, i = "", 0
    while not i >= n:
        result += t
        i += 1
    return result


def p_textjoin(delimiter, ignore_empty, *args):
    if not args:
        return ""
    result = "" if type(args[0]) is float else args[0]
    for v in args[1:]:
        if type(v) is float:
            result += ""
            continue
        if ignore_empty and (v is None or len(v) == 0):
            continue
        result += str(delimiter) + str(v)
    return result


def p_join(*args):
    result = str(args[0])
    for v in args[1:]:
        result += str(v)
    return result


def p_clean(t):
    keep = {"Lu", "Ll"}
    return "".join(c for c in t if unicodedata.category(c) in keep)


def p_t(t):
    try:
        float(t)
        return ""
    except Exception:
        return t


def p_replace(t, start_num, num_chars, new_text):
    s = str(t)
    p = int(start_num) - 1
    k = int(num_chars)
    return s[:p] + str(new_text) + s[p + k:]


def p_substitute(text, old_text, new_text, instance_num=0):
    if instance_num == 0:
        return str(text).replace(str(old_text), str(new_text))
    loc = -1
    for _ in range(instance_num):
        loc = str(text).find(old_text, loc + 1)
        if loc == -1:
            break
    if loc == -1:
        return str(text)
    s = str(text)
    return s[:loc] + str(new_text) + s[loc + len(old_text):]


def p_isblank(t):
    if isinstance(t, str):
        return len(t) == 0
    if t is None:
        return True
    return pd.isna(t)


def p_pad(args, width, side, fillchar):
    if type(args) is float:
        return ""
    if side == "right":
        return args.ljust(width, fillchar)
    if side == "left":
        return args.rjust(width, fillchar)
    if side == "both":
        return args.center(width, fillchar)
    return ""


def floatguard(method):
    def twin(args, *rest):
        if type(args) is float:
            return {"count": 0, "startswith": False, "endswith": False, "__contains__": False}.get(method, "")
        return getattr(args, method)(*rest)
    return twin


ROWWISE = [
    ("LEFT", S.kvr_left, lambda t, chars=1: t[:chars], ("Hello", 3)),
    ("RIGHT", S.kvr_right, lambda t, chars=1: str(t)[-chars:], ("Hello", 2)),
    ("MID", S.kvr_mid, lambda s, start, how_many: s[start - 1:start + how_many - 1], ("Hello", 2, 3)),
    ("LEN", S.kvr_len, lambda t: len(t), ("Hello",)),
    ("TRIM", S.kvr_trim, lambda t: t.strip(), ("  Hello ",)),
    ("CLEAN", S.kvr_clean, p_clean, ("Hi, 1!",)),
    ("PROPER", S.kvr_proper, lambda t: str(t).capitalize(), ("hello",)),
    ("TITLE", S.kvr_title, lambda t: str(t).title(), ("hello",)),
    ("CASEFOLD", S.kvr_casefold, lambda t: str(t).casefold(), ("Hello",)),
    ("SWAPCASE", S.kvr_swapcase, lambda t: str(t).swapcase(), ("Hello",)),
    ("ISALNUM", S.kvr_isalnum, lambda t: str(t).isalnum(), ("Hello",)),
    ("ISALPHA", S.kvr_isalpha, lambda t: str(t).isalpha(), ("Hello",)),
    ("ISDIGIT", S.kvr_isdigit, lambda t: str(t).isdigit(), ("123",)),
    ("ISSPACE", S.kvr_isspace, lambda t: str(t).isspace(), ("  ",)),
    ("ISLOWER", S.kvr_islower, lambda t: str(t).islower(), ("hello",)),
    ("ISUPPER", S.kvr_isupper, lambda t: str(t).isupper(), ("HELLO",)),
    ("ISTITLE", S.kvr_istitle, lambda t: str(t).istitle(), ("Hello",)),
    ("ISNUMERIC", S.kvr_isnumeric, lambda t: str(t).isnumeric(), ("123",)),
    ("ISDECIMAL", S.kvr_isdecimal, lambda t: str(t).isdecimal(), ("123",)),
    ("FIND", S.kvr_find, lambda to_find, within, start_num=1: within.find(to_find, start_num - 1) + 1,
     ("l", "Hello")),
    ("FIND2", S.kvr_find2, lambda find, within, start_pos=0, end_pos=None: within.find(find, start_pos, end_pos),
     ("l", "Hello")),
    ("SEARCH", S.kvr_search,
     lambda to_find, within, start_num=1: within.upper().find(to_find.upper(), start_num - 1) + 1,
     ("L", "Hello")),
    ("SEARCH2", S.kvr_search2,
     lambda find, within, start_pos=0, end_pos=None: within.upper().find(find.upper(), start_pos, end_pos),
     ("L", "Hello")),
    ("EXACT", S.kvr_exact, lambda t1, t2: t1 == t2, ("Hello", "hello")),
    ("T", S.kvr_t, p_t, ("Hello",)),
    ("UPPER", S.kvr_upper, lambda t: t.upper(), ("Hello",)),
    ("LOWER", S.kvr_lower, lambda n: str(n).lower(), ("Hello",)),
    ("REPT", S.kvr_rept, p_rept, ("ab", 3)),
    ("TEXTJOIN", S.kvr_textjoin, p_textjoin, ("-", True, "a", "", "b")),
    ("TEXTJOIN2", S.kvr_textjoin2, p_join, ("a", "b", "c")),
    ("TEXTCONCAT", S.kvr_textconcat, p_join, ("a", "b", "c")),
    ("REPLACE", S.kvr_replace, p_replace, ("Hello", 2, 3, "X")),
    ("REPLACE2", S.kvr_replace2,
     lambda t, old, new, max_count=None: t.replace(old, new) if max_count is None else t.replace(old, new, max_count),
     ("Hello", "l", "L")),
    ("TEXT", S.kvr_text, lambda x, format_ignored=None: str(x), (3.5,)),
    ("STR", S.kvr_str, lambda t: str(t), (12,)),
    ("SUBSTITUTE", S.kvr_substitute, p_substitute, ("Hello", "l", "L", 2)),
    ("SUBSTITUTE2", S.kvr_substitute2, lambda t, old, new: t.replace(old, new), ("Hello", "l", "L")),
    ("CHAR", S.kvr_char, lambda n: chr(n), (65,)),
    ("CODE", S.kvr_code, lambda t: ord(str(t)[0:1]), ("Hello",)),
    ("UNICHAR", S.kvr_unichar, lambda n: chr(n), (8364,)),
    ("UNICODE", S.kvr_unicode, lambda t: ord(str(t)[0:1]), ("€",)),
    ("RJUST", S.kvr_rjust, floatguard("rjust"), ("ab", 5, "*")),
    ("CONTAINS", S.kvr_contains, floatguard("__contains__"), ("Hello", "ll")),
    ("LJUST", S.kvr_ljust, floatguard("ljust"), ("ab", 5, "*")),
    ("ZFILL", S.kvr_zfill, floatguard("zfill"), ("42", 5)),
    ("SLICE", S.kvr_slice, lambda args, start, stop, step: "" if type(args) is float else args[start:stop:step],
     ("Hello", 1, 4, 1)),
    ("SLICE_REPL", S.kvr_slice_repl,
     lambda args, start, stop, repl: "" if type(args) is float else args[:start] + repl + args[stop:],
     ("Hello", 1, 3, "X")),
    ("PAD", S.kvr_pad, p_pad, ("ab", 5, "both", "*")),
    ("COUNTT", S.kvr_countt, floatguard("count"), ("Hello", "l")),
    ("STARTSWITH", S.kvr_startswith, floatguard("startswith"), ("Hello", "He")),
    ("ENDSWITH", S.kvr_endswith, floatguard("endswith"), ("Hello", "lo")),
    ("LTRIM", S.kvr_ltrim, floatguard("lstrip"), ("  Hello", None)),
    ("RTRIM", S.kvr_rtrim, floatguard("rstrip"), ("Hello  ", None)),
    ("CONCAT", S.kvr_concat, p_join, ("a", 1, "b")),
    ("CONCATENATE", S.kvr_concatenate, p_join, ("a", 1, "b")),
    ("ISTEXT", S.kvr_istext, lambda t: isinstance(t, str), ("Hello",)),
    ("ISNONTEXT", S.kvr_isnontext, lambda t: not isinstance(t, str), ("Hello",)),
    ("ISBLANK", S.kvr_isblank, p_isblank, ("Hello",)),
    ("TYPE", S.kvr_type, lambda t: type(t).__name__, ("Hello",)),
]


def kernel_rows(col):
    """(name, vectorised form over the column, the pandas call it replaces)."""
    fast = lambda name, *a: (lambda: getattr(S, "kvr_%s_fast" % name)("PANDAS", len(col), *a))
    return [
        ("UPPER", fast("upper", col), lambda: col.str.upper()),
        ("LEN", fast("len", col), lambda: col.str.len()),
        ("LEFT", fast("left", col, 3), lambda: col.str[:3]),
        ("MID", fast("mid", col, 2, 3), lambda: col.str[1:4]),
        ("PROPER", fast("proper", col), lambda: col.str.capitalize()),
        ("TITLE", fast("title", col), lambda: col.str.title()),
        ("SWAPCASE", fast("swapcase", col), lambda: col.str.swapcase()),
        ("ISALNUM", fast("isalnum", col), lambda: col.str.isalnum()),
        ("ISALPHA", fast("isalpha", col), lambda: col.str.isalpha()),
        ("ISDIGIT", fast("isdigit", col), lambda: col.str.isdigit()),
        ("ISSPACE", fast("isspace", col), lambda: col.str.isspace()),
        ("ISLOWER", fast("islower", col), lambda: col.str.islower()),
        ("ISUPPER", fast("isupper", col), lambda: col.str.isupper()),
        ("ISTITLE", fast("istitle", col), lambda: col.str.istitle()),
        ("ISNUMERIC", fast("isnumeric", col), lambda: col.str.isnumeric()),
        ("ISDECIMAL", fast("isdecimal", col), lambda: col.str.isdecimal()),
        ("FIND", fast("find", "e", col), lambda: col.str.find("e", 0) + 1),
        ("FIND2", fast("find2", "e", col, 1), lambda: col.str.find("e", 1)),
        ("SEARCH", fast("search", "e", col), lambda: col.str.upper().str.find("E", 0) + 1),
        ("SEARCH2", fast("search2", "e", col), lambda: col.str.upper().str.find("E", 0)),
        ("STARTSWITH", fast("startswith", col, "ab"), lambda: col.str.startswith("ab")),
        ("ENDSWITH", fast("endswith", col, "ab"), lambda: col.str.endswith("ab")),
        ("LTRIM", fast("ltrim", col, None), lambda: col.str.lstrip(None)),
        ("RTRIM", fast("rtrim", col, None), lambda: col.str.rstrip(None)),
        ("ZFILL", fast("zfill", col, 8), lambda: col.str.zfill(8)),
        ("RJUST", fast("rjust", col, 8, "*"), lambda: col.str.rjust(8, "*")),
        ("LJUST", fast("ljust", col, 8, "*"), lambda: col.str.ljust(8, "*")),
        ("PAD", fast("pad", col, 8, "both", "*"), lambda: col.str.pad(8, "both", "*")),
        ("SLICE", fast("slice", col, 0, None, 2), lambda: col.str.slice(0, None, 2)),
        ("REPT", fast("rept", col, 2), lambda: col.str.repeat(2)),
        ("TRIM", fast("trim", col), lambda: col.str.strip().to_numpy(object)),
    ]


def short_words(n, seed=7):
    rng = np.random.default_rng(seed)
    letters = np.array(list("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 "))
    lengths = rng.integers(1, 12, size=n)
    picks = rng.integers(0, len(letters), size=int(lengths.sum()))
    flat = "".join(letters[picks])
    words, at = [], 0
    for k in lengths:
        words.append(flat[at:at + k])
        at += k
    return pd.Series(words, dtype=object)


def main():
    compare(ROWWISE, title="text formulas, row-wise, against plain Python")
    col = short_words(size(1_000_000, 10_000))
    rows = [(name, form, ref, ()) for name, form, ref in kernel_rows(col)]
    compare(rows, title="text kernels over 1M short ASCII strings, against pandas")


if __name__ == "__main__":
    main()
