"""The formula library's frame: the module start-up, the ShapewrightC2 class
laid out from its catalogue, the 207 catalogue records, the column helpers
and the array-module choice shared by the vectorised forms."""
import collections
import re
import sys
import types

import numpy as np
import pandas as pd
import pytest

import kelvaracore.shapewright2 as sw2
from kelvaracore.baseglyphs import KVRFunction
from kelvaracore.shapewright2 import ShapewrightC2

HELPERS = ["get_column", "get_column_n", "get_pdx"]
CATEGORIES = [("MATH", 71), ("TEXT", 59), ("LOGIC", 19), ("DATETIME", 24), ("STATISTICS", 34)]

NAMES = """
ABS ACOS ASIN ATAN COS COT ACOT DEGREES FACT INT INT2 LOG LOG2 LOG10 MOD POWER RADIANS AROUND ROUND
SINH COSH TANH ARCSINH ARCCOSH ARCTANH SIN SIGN SQRT TAN TRUNC PI SUMSQ PRODUCT QUOTIENT SQRTPI
CEILING CEILING2 FLOOR FLOOR2 EXP LN MULTINOMIAL BASE DECIMAL RAND RANDBETWEEN MEDIAN ISEVEN ISODD
VALUE FLOAT ISNUMBER SUM NANSUM NANPROD CBRT SQUARE NEGATIVE N REPLACE_EMPTY_NUM FIX SUBTRACT
MULTIPLY DIVIDE GCD LCM ADD REMAINDER HYPOT HEAVISIDE CREATE_INDICES LEFT RIGHT MID LEN TRIM CLEAN
PROPER TITLE CASEFOLD SWAPCASE ISALNUM ISALPHA ISDIGIT ISSPACE ISLOWER ISUPPER ISTITLE ISNUMERIC
ISDECIMAL FIND FIND2 SEARCH SEARCH2 EXACT T UPPER LOWER REPT TEXTJOIN TEXTJOIN2 TEXTCONCAT REPLACE
REPLACE2 TEXT STR SUBSTITUTE SUBSTITUTE2 CHAR CODE UNICHAR UNICODE RJUST CONTAINS LJUST ZFILL SLICE
SLICE_REPL PAD COUNTT STARTSWITH ENDSWITH LTRIM RTRIM CONCAT CONCATENATE ISTEXT ISNONTEXT ISBLANK
TYPE IF AND OR ISERR ISERROR ISLOGICAL IS_NTH_ELEMENT NA IFNA NOT TRUE FALSE IS_EQUAL IS_UNEQUAL
IS_LT_OR_EQ IS_GT_OR_EQ IS_GREATER_THAN IS_LESS_THAN XOR DATE TIME YEAR MONTH DAY DAYS_IN_MONTH
DAY_OF_YEAR DAY_OF_WEEK WEEK_OF_YEAR HOUR MINUTE SECOND IS_LEAP_YEAR MONTH_NAME DAY_NAME MILLISECOND
NOW TODAY DATEVALUE TIMEVALUE EDATE_M EDATE_Y EDATE_D DAYS MAX MAXA MIN MINA LARGE SMALL PERMUT
PERMUTATIONA AVERAGE AVERAGEA MODE MODE_SNGL HARMEAN PERCENTILE PERCENTILE_INC PERCENTILE_EXC
QUARTILE QUARTILE_INC QUARTILE_EXC RANK RANK_EQ AVEDEV STDEV STDEV_S STDEVA STDEVP STDEV_P STDEVPA
VAR VAR_S VARA VARP VAR_P VARPA
""".split()

# The formulas with a vectorised form (60 math, 48 text, 17 logic, 22 date-time).
VECTORISED = set("""
ABS ACOS ASIN ATAN COS COT ACOT DEGREES INT INT2 LOG LOG2 LOG10 MOD POWER RADIANS AROUND ROUND SINH
COSH TANH ARCSINH ARCCOSH ARCTANH SIN SIGN SQRT TAN TRUNC PI PRODUCT QUOTIENT SQRTPI CEILING2 FLOOR2
EXP LN ISEVEN ISODD VALUE FLOAT ISNUMBER SUM NANSUM NANPROD CBRT SQUARE NEGATIVE REPLACE_EMPTY_NUM
FIX SUBTRACT MULTIPLY DIVIDE GCD LCM ADD REMAINDER HYPOT HEAVISIDE CREATE_INDICES LEFT MID LEN TRIM
PROPER TITLE CASEFOLD SWAPCASE ISALNUM ISALPHA ISDIGIT ISSPACE ISLOWER ISUPPER ISTITLE ISNUMERIC
ISDECIMAL FIND FIND2 SEARCH SEARCH2 EXACT UPPER LOWER REPT TEXTJOIN2 TEXTCONCAT REPLACE2 TEXT STR
SUBSTITUTE2 CHAR UNICHAR RJUST CONTAINS LJUST ZFILL SLICE SLICE_REPL PAD COUNTT STARTSWITH ENDSWITH
LTRIM RTRIM CONCAT CONCATENATE ISBLANK IF AND OR ISLOGICAL IS_NTH_ELEMENT NA IFNA NOT TRUE FALSE
IS_EQUAL IS_UNEQUAL IS_LT_OR_EQ IS_GT_OR_EQ IS_GREATER_THAN IS_LESS_THAN XOR DATE TIME YEAR MONTH
DAY DAYS_IN_MONTH DAY_OF_YEAR DAY_OF_WEEK WEEK_OF_YEAR HOUR MINUTE SECOND IS_LEAP_YEAR MONTH_NAME
DAY_NAME MILLISECOND NOW TODAY EDATE_M EDATE_Y EDATE_D DAYS
""".split())

# Annotations of each row-wise form.
ROW_ANNOTATIONS = {
    'ABS': {'n': 'Union[int, float]', 'return': 'Union[int, float]'},
    'ACOS': {'n': 'Union[int, float]', 'return': 'Union[float, int]'},
    'ASIN': {'n': 'Union[int, float]', 'return': 'Union[int, float]'},
    'ATAN': {'n': 'Union[int, float]', 'return': 'Union[int, float]'},
    'COS': {'n': 'Union[int, float]', 'return': 'Union[int, float]'},
    'COT': {'n': 'Union[int, float]', 'return': 'Union[int, float]'},
    'ACOT': {'n': 'Union[int, float]', 'return': 'Union[int, float]'},
    'DEGREES': {'n': 'Union[int, float]', 'return': 'Union[int, float]'},
    'FACT': {'n': 'int', 'return': 'Union[int, float]'},
    'INT': {'n': 'Union[int, float]', 'return': 'int'},
    'INT2': {'n': 'Union[int, float, str]', 'return': 'int'},
    'LOG': {'n': 'Union[int, float]', 'b': 'Union[int, float]', 'return': 'Union[int, float]'},
    'LOG2': {'n': 'Union[int, float]', 'return': 'Union[int, float]'},
    'LOG10': {'n': 'Union[int, float]', 'return': 'Union[int, float]'},
    'MOD': {'n': 'Union[int, float]', 'd': 'Union[int, float]', 'return': 'Union[int, float]'},
    'POWER': {'n': 'Union[int, float]', 'p': 'Union[int, float]', 'return': 'Union[int, float]'},
    'RADIANS': {'n': 'Union[int, float]', 'return': 'Union[int, float]'},
    'AROUND': {'n': 'Union[int, float]', 'return': 'Union[int, float]'},
    'ROUND': {'n': 'Union[int, float]', 'd': 'int', 'return': 'Union[int, float]'},
    'SINH': {'n': 'Union[float, int]', 'return': 'Union[int, float]'},
    'COSH': {'n': 'Union[float, int]', 'return': 'Union[int, float]'},
    'TANH': {'n': 'Union[float, int]', 'return': 'Union[int, float]'},
    'ARCSINH': {'n': 'Union[float, int]', 'return': 'Union[int, float]'},
    'ARCCOSH': {'n': 'Union[float, int]', 'return': 'Union[int, float]'},
    'ARCTANH': {'n': 'Union[float, int]', 'return': 'Union[int, float]'},
    'SIN': {'n': 'Union[float, int]', 'return': 'Union[int, float]'},
    'SIGN': {'n': 'Union[int, float]', 'return': 'int'},
    'SQRT': {'n': 'Union[int, float]', 'return': 'Union[int, float]'},
    'TAN': {'n': 'Union[int, float]', 'return': 'Union[int, float]'},
    'TRUNC': {'n': 'Union[int, float]', 'digits': 'int', 'return': 'int'},
    'PI': {'return': 'Union[int, float]'},
    'SUMSQ': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'PRODUCT': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'QUOTIENT': {'n': 'Union[int, float]', 'd': 'Union[int, float]', 'return': 'Union[int, float]'},
    'SQRTPI': {'n': 'Union[int, float]', 'return': 'Union[int, float]'},
    'CEILING': {'n': 'Union[int, float]', 'significance': 'Union[float, int]', 'return': 'Union[int, float]'},
    'CEILING2': {'n': 'Union[int, float]', 'return': 'int'},
    'FLOOR': {'n': 'Union[int, float]', 'significance': 'Union[float, int]', 'return': 'Union[int, float]'},
    'FLOOR2': {'n': 'Union[int, float]', 'return': 'Union[int, float]'},
    'EXP': {'n': 'Union[int, float]', 'return': 'Union[int, float]'},
    'LN': {'n': 'Union[int, float]', 'return': 'Union[int, float]'},
    'MULTINOMIAL': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'BASE': {'number': 'int', 'radix': 'int', 'return': 'str'},
    'DECIMAL': {'t': 'str', 'radix': 'int', 'return': 'int'},
    'RAND': {'return': 'Union[int, float]'},
    'RANDBETWEEN': {'bottom': 'Union[float, int]', 'top': 'Union[float, int]', 'return': 'Union[int, float]'},
    'MEDIAN': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'ISEVEN': {'n': 'int', 'return': 'bool'},
    'ISODD': {'n': 'int', 'return': 'bool'},
    'VALUE': {'t': 'str', 'return': 'Union[int, float]'},
    'FLOAT': {'t': 'str', 'return': 'Union[int, float]'},
    'ISNUMBER': {'x': 'Any', 'return': 'bool'},
    'SUM': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'NANSUM': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'NANPROD': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'CBRT': {'n': 'Union[int, float]', 'return': 'Union[int, float]'},
    'SQUARE': {'n': 'Union[int, float]', 'return': 'Union[int, float]'},
    'NEGATIVE': {'n': 'Union[int, float]', 'return': 'Union[int, float]'},
    'N': {'x': 'Any', 'return': 'Any'},
    'REPLACE_EMPTY_NUM': {'n': 'Union[int, float, None]', 'r': 'Union[int, float]', 'return': 'Union[int, float]'},
    'FIX': {'n': 'Union[int, float]', 'return': 'Union[int, float]'},
    'SUBTRACT': {'n1': 'Union[int, float]', 'n2': 'Union[int, float]', 'return': 'Union[int, float]'},
    'MULTIPLY': {'n1': 'Union[int, float]', 'n2': 'Union[int, float]', 'return': 'Union[int, float]'},
    'DIVIDE': {'n1': 'Union[int, float]', 'n2': 'Union[int, float]', 'return': 'Union[int, float]'},
    'GCD': {'n1': 'int', 'n2': 'int', 'return': 'int'},
    'LCM': {'n1': 'int', 'n2': 'int', 'return': 'int'},
    'ADD': {'n1': 'Union[int, float]', 'n2': 'Union[int, float]', 'return': 'Union[int, float]'},
    'REMAINDER': {'n1': 'Union[int, float]', 'n2': 'Union[int, float]', 'return': 'Union[int, float]'},
    'HYPOT': {'n1': 'Union[int, float]', 'n2': 'Union[int, float]', 'return': 'Union[int, float]'},
    'HEAVISIDE': {'n1': 'Union[int, float]', 'n2': 'Union[int, float]', 'return': 'Union[int, float]'},
    'CREATE_INDICES': {'return': 'int'},
    'LEFT': {'t': 'str', 'chars': 'int', 'return': 'str'},
    'RIGHT': {'t': 'str', 'chars': 'int', 'return': 'str'},
    'MID': {'s': 'str', 'start': 'int', 'how_many': 'int', 'return': 'str'},
    'LEN': {'t': 'str', 'return': 'int'},
    'TRIM': {'t': 'str', 'return': 'str'},
    'CLEAN': {'t': 'str', 'return': 'str'},
    'PROPER': {'t': 'str', 'return': 'str'},
    'TITLE': {'t': 'str', 'return': 'str'},
    'CASEFOLD': {'t': 'str', 'return': 'str'},
    'SWAPCASE': {'t': 'str', 'return': 'str'},
    'ISALNUM': {'t': 'str', 'return': 'bool'},
    'ISALPHA': {'t': 'str', 'return': 'bool'},
    'ISDIGIT': {'t': 'str', 'return': 'bool'},
    'ISSPACE': {'t': 'str', 'return': 'bool'},
    'ISLOWER': {'t': 'str', 'return': 'bool'},
    'ISUPPER': {'t': 'str', 'return': 'bool'},
    'ISTITLE': {'t': 'str', 'return': 'bool'},
    'ISNUMERIC': {'t': 'str', 'return': 'bool'},
    'ISDECIMAL': {'t': 'str', 'return': 'bool'},
    'FIND': {'to_find': 'str', 'within': 'str', 'start_num': 'int', 'return': 'int'},
    'FIND2': {'find': 'str', 'within': 'str', 'start_pos': 'int', 'return': 'int'},
    'SEARCH': {'to_find': 'str', 'within': 'str', 'start_num': 'int', 'return': 'int'},
    'SEARCH2': {'find': 'str', 'within': 'str', 'start_pos': 'int', 'return': 'int'},
    'EXACT': {'t1': 'str', 't2': 'str', 'return': 'bool'},
    'T': {'t': 'str', 'return': 'str'},
    'UPPER': {'t': 'str', 'return': 'str'},
    'LOWER': {'n': 'str', 'return': 'str'},
    'REPT': {'t': 'str', 'n': 'int', 'return': 'str'},
    'TEXTJOIN': {'delimiter': 'str', 'ignore_empty': 'bool', 'args': 'str', 'return': 'str'},
    'TEXTJOIN2': {'return': 'str'},
    'TEXTCONCAT': {'return': 'str'},
    'REPLACE': {'t': 'str', 'start_num': 'int', 'num_chars': 'int', 'new_text': 'str', 'return': 'str'},
    'REPLACE2': {'t': 'str', 'old': 'str', 'new': 'str', 'return': 'str'},
    'TEXT': {'x': 'str', 'return': 'str'},
    'STR': {'return': 'str'},
    'SUBSTITUTE': {'text': 'str', 'old_text': 'str', 'new_text': 'str', 'instance_num': 'int', 'return': 'str'},
    'SUBSTITUTE2': {'t': 'str', 'old': 'str', 'new': 'str', 'return': 'str'},
    'CHAR': {'n': 'int', 'return': 'str'},
    'CODE': {'t': 'str', 'return': 'int'},
    'UNICHAR': {'n': 'int', 'return': 'str'},
    'UNICODE': {'t': 'str', 'return': 'int'},
    'RJUST': {'args': 'str', 'return': 'str'},
    'CONTAINS': {'args': 'str', 'return': 'bool'},
    'LJUST': {'args': 'str', 'return': 'str'},
    'ZFILL': {'args': 'str', 'width': 'int', 'return': 'str'},
    'SLICE': {'args': 'str', 'return': 'str'},
    'SLICE_REPL': {'args': 'str', 'return': 'str'},
    'PAD': {'args': 'str', 'return': 'str'},
    'COUNTT': {'args': 'str', 'return': 'int'},
    'STARTSWITH': {'args': 'str', 'return': 'bool'},
    'ENDSWITH': {'args': 'str', 'return': 'bool'},
    'LTRIM': {'args': 'str', 'return': 'str'},
    'RTRIM': {'args': 'str', 'return': 'str'},
    'CONCAT': {'args': 'str', 'return': 'str'},
    'CONCATENATE': {'return': 'str'},
    'ISTEXT': {'t': 'Any', 'return': 'bool'},
    'ISNONTEXT': {'t': 'Any', 'return': 'bool'},
    'ISBLANK': {},
    'TYPE': {'t': 'Any', 'return': 'str'},
    'IF': {'logic': 'bool', 'if_true': 'Any', 'if_false': 'Any', 'return': 'Any'},
    'AND': {'args': 'bool', 'return': 'bool'},
    'OR': {'args': 'bool', 'return': 'bool'},
    'ISERR': {'return': 'bool'},
    'ISERROR': {'return': 'bool'},
    'ISLOGICAL': {'return': 'bool'},
    'IS_NTH_ELEMENT': {},
    'NA': {},
    'IFNA': {},
    'NOT': {'v': 'bool', 'return': 'bool'},
    'TRUE': {'return': 'bool'},
    'FALSE': {'return': 'bool'},
    'IS_EQUAL': {'return': 'bool'},
    'IS_UNEQUAL': {'return': 'bool'},
    'IS_LT_OR_EQ': {'return': 'bool'},
    'IS_GT_OR_EQ': {'return': 'bool'},
    'IS_GREATER_THAN': {'return': 'bool'},
    'IS_LESS_THAN': {'return': 'bool'},
    'XOR': {'args': 'bool', 'return': 'bool'},
    'DATE': {'year': 'int', 'month': 'int', 'day': 'int', 'return': 'datetime'},
    'TIME': {'hour': 'int', 'minute': 'int', 'second': 'int', 'return': 'datetime'},
    'YEAR': {'return': 'int'},
    'MONTH': {'return': 'int'},
    'DAY': {'return': 'int'},
    'DAYS_IN_MONTH': {'return': 'int'},
    'DAY_OF_YEAR': {'return': 'int'},
    'DAY_OF_WEEK': {'return': 'int'},
    'WEEK_OF_YEAR': {'return': 'int'},
    'HOUR': {'return': 'int'},
    'MINUTE': {'return': 'int'},
    'SECOND': {'return': 'int'},
    'IS_LEAP_YEAR': {'return': 'bool'},
    'MONTH_NAME': {'return': 'str'},
    'DAY_NAME': {'return': 'str'},
    'MILLISECOND': {'return': 'int'},
    'NOW': {'return': 'datetime'},
    'TODAY': {'return': 'datetime'},
    'DATEVALUE': {'s': 'str', 'date_format': 'str', 'return': 'int'},
    'TIMEVALUE': {'s': 'str', 'return': 'Union[int, float]'},
    'EDATE_M': {'dt': 'datetime', 'm': 'int', 'return': 'datetime'},
    'EDATE_Y': {'y': 'int', 'return': 'datetime'},
    'EDATE_D': {'d': 'int', 'return': 'datetime'},
    'DAYS': {'dt_end': 'datetime', 'dt_start': 'datetime', 'return': 'int'},
    'MAX': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'MAXA': {},
    'MIN': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'MINA': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'LARGE': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'SMALL': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'PERMUT': {'x': 'int', 'y': 'int', 'return': 'int'},
    'PERMUTATIONA': {'x': 'int', 'y': 'int', 'return': 'int'},
    'AVERAGE': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'AVERAGEA': {},
    'MODE': {'args': 'Union[int, float]'},
    'MODE_SNGL': {'args': 'Union[int, float]'},
    'HARMEAN': {'args': 'Union[int, float]'},
    'PERCENTILE': {'args': 'Union[int, float]'},
    'PERCENTILE_INC': {'args': 'Union[int, float]'},
    'PERCENTILE_EXC': {'args': 'Union[int, float]'},
    'QUARTILE': {'args': 'Union[int, float]'},
    'QUARTILE_INC': {'args': 'Union[int, float]'},
    'QUARTILE_EXC': {'args': 'Union[int, float]'},
    'RANK': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'RANK_EQ': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'AVEDEV': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'STDEV': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'STDEV_S': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'STDEVA': {'args': 'Union[int, float, bool]', 'return': 'Union[int, float]'},
    'STDEVP': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'STDEV_P': {'args': 'Union[int, float, bool]', 'return': 'Union[int, float]'},
    'STDEVPA': {'args': 'Union[int, float, bool]', 'return': 'Union[int, float]'},
    'VAR': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'VAR_S': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'VARA': {'args': 'Union[int, float, bool]', 'return': 'Union[int, float]'},
    'VARP': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'VAR_P': {'args': 'Union[int, float]', 'return': 'Union[int, float]'},
    'VARPA': {'args': 'Union[int, float, bool]', 'return': 'Union[int, float]'},
}

# The vectorised forms that carry annotations; every other one carries none.
FAST_ANNOTATIONS = {
    "kvr_trunc_fast": {"digits": "int"},
    "kvr_left_fast": {"chars": "int"},
    "kvr_mid_fast": {"start": "int", "how_many": "int", "return": "str"},
    "kvr_rept_fast": {"n": "int", "return": "str"},
    "kvr_replace2_fast": {"old": "str", "new": "str"},
    "kvr_ifna_fast": {"df": "AllEngineTypes"},
    "kvr_week_of_year_fast": {"return": "int"},
}

RECORDS = {r[1]: r for r in ShapewrightC2.arr_fn}


def fn_name(name):
    return "kvr_" + name.lower().replace(".", "_")


def registered(name):
    return name in vars(ShapewrightC2)


def labels(name):
    return [p[0] for p in RECORDS[name][6]]


def param_desc(name, label):
    return next(p[2] for p in RECORDS[name][6] if p[0] == label)


# --- module start-up -----------------------------------------------------------

def test_module_attributes():
    import datetime
    import typing

    from kelvaracore.baseglyphs import KVREng
    from kelvaracore.motorkit import AllEngineTypes
    # pandas and the engine types are bound the first time they are read.
    lazy = ("pd", "AllEngineTypes")
    names = [k for k in vars(sw2) if not k.startswith("__") and k not in lazy]
    assert names == ["datetime", "Union", "Any", "KVREng", "ShapewrightC2"]
    assert sw2.datetime is datetime.datetime and sw2.pd is pd
    assert sw2.Union is typing.Union and sw2.Any is typing.Any
    assert sw2.KVREng is KVREng and sw2.AllEngineTypes is AllEngineTypes


@pytest.mark.parametrize("missing, name, printed", [
    ("kelvaracore.baseglyphs", "KVREng", ["ImportError True"]),  # bound at load: the load fails
    ("pandas", "pd", ["loaded", "ImportError True"]),              # bound on first read: that read fails
    ("kelvaracore.motorkit", "AllEngineTypes", ["loaded", "ImportError True"]),
])
def test_failed_import_fails_the_load_or_the_first_read(run_py, missing, name, printed):
    r = run_py(f"""
        import sys
        sys.modules[{missing!r}] = None
        try:
            import kelvaracore.shapewright2 as sw2
            print("loaded")
            getattr(sw2, {name!r})
        except ImportError as e:
            print("ImportError", {missing!r} in str(e))
    """)
    assert r.stdout.split() == " ".join(printed).split(), r.stderr


# --- the class -------------------------------------------------------------------

def test_plain_class_without_base_or_docstring():
    assert ShapewrightC2.__bases__ == (object,)
    assert type(ShapewrightC2) is type
    assert ShapewrightC2.__doc__ is None
    assert ShapewrightC2.__module__ == "kelvaracore.shapewright2"
    assert ShapewrightC2.__qualname__ == "ShapewrightC2"


def test_class_body_follows_the_catalogue():
    # arr_fn, then each record's row-wise and vectorised functions right after
    # it, then the helpers; nothing else.
    layout = ["arr_fn"]
    for rec in ShapewrightC2.arr_fn:
        layout += [fn_name(rec[1]), fn_name(rec[1]) + "_fast"]
    layout += HELPERS
    present = [k for k in vars(ShapewrightC2) if not (k.startswith("__") and k.endswith("__"))]
    assert present == [k for k in layout if k in present]
    assert present[0] == "arr_fn" and present[-3:] == HELPERS


def test_every_function_is_a_static_native_function_with_text_annotations():
    for name, member in vars(ShapewrightC2).items():
        if not (name.startswith("kvr_") or name in HELPERS):
            continue
        assert type(member) is staticmethod, name
        fn = getattr(ShapewrightC2, name)
        assert fn is member.__func__
        assert (fn.__name__, fn.__qualname__, fn.__module__) == (
            name, "ShapewrightC2." + name, "kelvaracore.shapewright2")
        assert all(type(v) is str for v in fn.__annotations__.values()), name


def test_vectorised_forms_are_exactly_the_listed_formulas():
    fast = {r[1] for r in ShapewrightC2.arr_fn if registered(fn_name(r[1]) + "_fast")}
    assert fast <= VECTORISED, sorted(fast - VECTORISED)
    by_category = collections.Counter(RECORDS[n][0] for n in VECTORISED)
    assert by_category == {"MATH": 60, "TEXT": 48, "LOGIC": 17, "DATETIME": 22}
    # Once every formula has its row-wise form the list must be complete.
    if all(registered(fn_name(n)) for n in NAMES):
        assert fast == VECTORISED


def test_row_wise_annotations_follow_the_catalogue_tables():
    wrong = {}
    for name, expected in ROW_ANNOTATIONS.items():
        if registered(fn_name(name)):
            got = getattr(ShapewrightC2, fn_name(name)).__annotations__
            if got != expected:
                wrong[name] = got
    assert not wrong


def test_vectorised_annotations():
    wrong = {}
    for name in VECTORISED:
        key = fn_name(name) + "_fast"
        if registered(key):
            got = getattr(ShapewrightC2, key).__annotations__
            if got != FAST_ANNOTATIONS.get(key, {}):
                wrong[key] = got
    assert not wrong


def test_abs_is_callable_on_the_class():
    if not registered("kvr_abs"):
        pytest.skip("ABS not registered yet")
    assert ShapewrightC2.kvr_abs(-2) == 2
    assert ShapewrightC2.kvr_abs.__annotations__ == {"n": "Union[int, float]", "return": "Union[int, float]"}


# --- the catalogue ---------------------------------------------------------------

def test_catalogue_names_and_categories_in_order():
    arr = ShapewrightC2.arr_fn
    assert type(arr) is list and len(arr) == 207
    assert [r[1] for r in arr] == NAMES
    assert [r[0] for r in arr] == [c for c, n in CATEGORIES for _ in range(n)]
    assert (arr[0][1], arr[71][1], arr[206][1]) == ("ABS", "LEFT", "VARPA")


def test_record_shape():
    for rec in ShapewrightC2.arr_fn:
        assert type(rec) is list and len(rec) == 8
        assert all(type(rec[i]) is str for i in (0, 1, 2, 3, 4, 5, 7)), rec[1]
        assert rec[5] == ""
        assert type(rec[6]) is list
        for triple in rec[6]:
            assert type(triple) is list and len(triple) == 3 and all(type(t) is str for t in triple)


def test_names_match_the_formula_pattern_and_are_unique():
    pattern = re.compile(r"[A-Z]+[A-Z0-9._]*")
    assert all(pattern.fullmatch(n) for n in NAMES)
    assert len({n.lower() for n in NAMES}) == 207


def test_every_record_builds_a_formula_record_object():
    objs = [KVRFunction(rec) for rec in ShapewrightC2.arr_fn]
    assert [o.name for o in objs] == NAMES
    assert objs[-1].arr_param is ShapewrightC2.arr_fn[-1][6]


def test_parameter_layout_counts():
    params = [p for r in ShapewrightC2.arr_fn for p in r[6]]
    marks = collections.Counter(p[0][0] if p[0][0] in "!*" else "optional" for p in params)
    assert len(params) == 306 and marks == {"!": 244, "*": 40, "optional": 22}
    sizes = collections.Counter(len(r[6]) for r in ShapewrightC2.arr_fn)
    assert sizes == {0: 8, 1: 124, 2: 50, 3: 18, 4: 7}
    assert sorted(n for n in NAMES if not labels(n)) == sorted(
        ["PI", "RAND", "CREATE_INDICES", "NA", "TRUE", "FALSE", "NOW", "TODAY"])
    assert sorted(r[1] + ":" + p[0] for r in ShapewrightC2.arr_fn for p in r[6] if p[0][0] not in "!*") == sorted(
        ["LOG:Base", "TRUNC:Digits", "LEFT:Num Chars", "RIGHT:Num_chars", "FIND:Start Num", "SEARCH:Start Num",
         "FIND2:Start Pos", "FIND2:End Pos", "SEARCH2:Start Pos", "SEARCH2:End Pos", "SUBSTITUTE:Instance Num",
         "CODE:Text", "ISLOGICAL:Value", "DATEVALUE:Date Format"]
        + [n + ":Value 2" for n in ["LARGE", "SMALL", "PERCENTILE", "PERCENTILE_INC", "PERCENTILE_EXC",
                                    "QUARTILE", "QUARTILE_INC", "QUARTILE_EXC"]])
    for rec in ShapewrightC2.arr_fn:
        bare = [p[0].lstrip("!*") for p in rec[6]]
        assert len(set(bare)) == len(bare), rec[1]


def test_type_texts():
    types_ = collections.Counter(p[1] for r in ShapewrightC2.arr_fn for p in r[6])
    assert types_ == {"Integer, Decimal": 95, "Text": 81, "Integer": 64, "Any": 28, "DateTime": 19, "Decimal": 7,
                      "Integer, Decimal, Boolean": 6, "Boolean": 5, "Integer, Decimal, Text": 1}
    results = collections.Counter(r[7] for r in ShapewrightC2.arr_fn)
    assert results == {"Integer, Decimal": 46, "Decimal": 44, "Text": 38, "Boolean": 34, "Integer": 31,
                       "DateTime": 7, "Any": 6, "GRID": 1}
    assert RECORDS["CREATE_INDICES"][7] == "GRID"


@pytest.mark.parametrize("name, params, result", [
    ("LOG", [["!Number", "Integer, Decimal"], ["Base", "Integer, Decimal"]], "Integer, Decimal"),
    ("INT2", [["!Number", "Integer, Decimal, Text"]], "Integer"),
    ("FIND2", [["!Find", "Text"], ["!Within", "Text"], ["Start Pos", "Integer"], ["End Pos", "Integer"]], "Integer"),
    ("TEXTJOIN", [["!Delimiter", "Text"], ["*Text", "Text"]], "Text"),
    ("CODE", [["Text", "Text"]], "Integer"),
    ("IF", [["!Logic", "Boolean"], ["!If True", "Any"], ["!If False", "Any"]], "Any"),
    ("DAYS", [["!End date", "DateTime"], ["!Start date", "DateTime"]], "Integer"),
    ("QUARTILE_EXC", [["!Value 1", "Integer, Decimal"], ["Value 2", "Integer, Decimal"], ["!Quart", "Integer"]],
     "Integer, Decimal"),
    ("STDEV_P", [["*Number", "Integer, Decimal, Boolean"]], "Decimal"),
    ("MAX", [["!Value", "Integer, Decimal"]], "Integer, Decimal"),
])
def test_sample_records(name, params, result):
    rec = RECORDS[name]
    assert [p[:2] for p in rec[6]] == params and rec[7] == result


def test_link_kinds():
    def kind(url):
        if not url:
            return "none"
        if url.startswith("https://pandas.pydata.org/docs/reference/api/pandas."):
            return "pandas"
        if url.startswith("https://numpy.org/doc/stable/reference/generated/numpy."):
            return "numpy"
        assert url.startswith("https://docs.kelvara.io/formulas/spreadsheet/"), url
        return "spreadsheet"
    kinds = collections.Counter(kind(r[4]) for r in ShapewrightC2.arr_fn)
    assert kinds == {"spreadsheet": 133, "pandas": 37, "numpy": 25, "none": 12}
    assert sorted(r[1] for r in ShapewrightC2.arr_fn if not r[4]) == sorted(
        ["CEILING2", "FLOAT", "ISNUMBER", "REPLACE_EMPTY_NUM", "FIND2", "SEARCH2", "TEXTJOIN2", "TEXTCONCAT",
         "REPLACE2", "STR", "SUBSTITUTE2", "IS_NTH_ELEMENT"])
    assert all(kind(RECORDS[n][4]) == "spreadsheet" for n in NAMES[173:])


def test_examples():
    examples = {r[1]: r[3] for r in ShapewrightC2.arr_fn if r[3]}
    assert set(examples) == {"ZFILL", "DATEVALUE", "TIMEVALUE"}
    assert examples["DATEVALUE"] == "DATEVALUE('2000-01-01') = 36526"
    assert examples["TIMEVALUE"] == "TIMEVALUE('04:30') = 0.1875"


PLACEHOLDERS = ["LARGE", "SMALL", "PERCENTILE", "PERCENTILE_INC", "PERCENTILE_EXC",
                "QUARTILE", "QUARTILE_INC", "QUARTILE_EXC"]


def test_line_breaks_and_flavour_tags():
    desc = {r[1]: r[2] for r in ShapewrightC2.arr_fn}
    assert sorted(n for n, d in desc.items() if "\n" in d) == sorted(["SEARCH", "SEARCH2", "RANK_EQ"] + PLACEHOLDERS)
    assert all(d.count("\n") == 1 for d in desc.values() if "\n" in d)
    for n in PLACEHOLDERS + ["RANK_EQ"]:
        assert desc[n].split("\n")[1].startswith("IMPORTANT NOTE: "), n
    assert desc["SEARCH"].endswith("\nCase in-sensitive. Use FIND for case-sensitive.")
    assert desc["SEARCH2"].endswith("\nCase in-sensitive. Use FIND2 for case-sensitive.")
    python_style = {n for n, d in desc.items() if d.startswith("(Python Style) ")}
    assert python_style == {"INT2", "CEILING2", "FLOOR2", "FLOAT", "FIND2", "SEARCH2", "TEXTJOIN2", "REPLACE2", "STR",
                            "SUBSTITUTE2"}
    tagged = {n for n, d in desc.items() if re.match(r"\([^)]+\) ", d)} - python_style
    assert tagged == {"INT", "CEILING", "FLOOR", "FIND", "SEARCH", "TEXTJOIN", "REPLACE", "SUBSTITUTE",
                      "IFNA", "DATEVALUE", "TIMEVALUE"}


# Descriptions that carry a rule: (name, how, text); how is "==", "starts",
# "ends" or "in" (after a flavour tag where the record has one).
DESCRIPTIONS = [
    ("CEILING2", "in", "Faster version of CEILING, if you do not need to use the significance parameter."),
    ("FLOOR2", "in", "Faster version of FLOOR, if you do not need to use the significance parameter."),
    ("BASE", "in", "Converts a number into a text representation with the given radix (base). "
                   "Min_length parameter is not supported"),
    ("N", "in", "Works with boolean, integer, decimal and datetime (only in yyyy-mm-dd hh:mm:ss format)"),
    ("SUBTRACT", "ends", "Tip : Operator (-) can be used for this formula."),
    ("MULTIPLY", "ends", "Tip : Operator (*) can be used for this formula."),
    ("DIVIDE", "ends", "Tip : Operator (/) can be used for this formula."),
    ("ADD", "ends", "Tip : Operator (+) can be used for this formula."),
    ("REMAINDER", "ends", "Tip : Operator (%) can be used for this formula."),
    ("FIND", "in", "Case-sensitive. Use SEARCH for case-insensitive."),
    ("FIND2", "in", "Case-sensitive. Use SEARCH2 for case-insensitive."),
    ("EXACT", "in", "EXACT is case-sensitive"),
    ("T", "in", "If parameter is or refers to text, T returns value. If parameter does not refer to text "
                "(number or boolean), T returns empty text"),
    ("REPLACE", "in", "Works index based, does not replace one string with another, check REPLACE2 for string "
                      "based function"),
    ("SUBSTITUTE", "in", "If you do not need to replace a particular instance number, use SUBSTITUTE2 for faster "
                         "operation"),
    ("SUBSTITUTE2", "in", "Works very similar to REPLACE2"),
    ("ISERR", "ends", ". Always returns False"),
    ("ISERROR", "ends", ". Always returns False"),
    ("NA", "==", "Always returns None."),
    ("TRUE", "==", "Returns True"),
    ("FALSE", "==", "Returns False"),
    ("IS_NTH_ELEMENT", "==", "Always returns true every nth elements and returns false except nth elements."),
    ("XOR", "ends", "Needs at least 2 parameters"),
    ("IS_EQUAL", "ends", "Tip : Operator (==) can be used for this formula."),
    ("IS_UNEQUAL", "ends", "Tip : Operator (!=) can be used for this formula."),
    ("IS_LT_OR_EQ", "ends", "Tip : Operator (<=) can be used for this formula."),
    ("IS_GT_OR_EQ", "ends", "Tip : Operator (>=) can be used for this formula."),
    ("IS_GREATER_THAN", "ends", "Tip : Operator (>) can be used for this formula."),
    ("IS_LESS_THAN", "ends", "Tip : Operator (<) can be used for this formula."),
    ("TIME", "in", "2000-01-01"),
    ("DAY_OF_WEEK", "starts", "The day of the week with Monday=0, Sunday=6."),
    ("DATEVALUE", "ends", ") The DATEVALUE function converts a date that is stored as text "),
    ("TIMEVALUE", "in", "0.99988426"),
    ("MAXA", "ends", ". False is calculated as 0, True is 1"),
    ("MINA", "ends", ". False is calculated as 0, True is 1"),
    ("AVERAGEA", "ends", ".  False is calculated as 0, True is 1"),
] + [(n, "ends", " Arguments that contain True evaluate as 1; arguments that contain text or False evaluate as "
                 "0 (zero).") for n in ["STDEVA", "STDEVPA", "VARA", "VARPA"]]


@pytest.mark.parametrize("name, how, text", DESCRIPTIONS)
def test_quoted_descriptions(name, how, text):
    d = RECORDS[name][2]
    assert {"==": d == text, "starts": d.startswith(text), "ends": d.endswith(text), "in": text in d}[how], d


NOT_A_COLUMN = [("FIND", "!To Find"), ("SEARCH", "!To Find"), ("FIND2", "!Find"), ("SEARCH2", "!Find"),
                ("REPLACE2", "!Old Text"), ("REPLACE2", "!New Text"), ("SUBSTITUTE2", "!Old Text"),
                ("SUBSTITUTE2", "!New Text"), ("CONTAINS", "!Pat"), ("SLICE_REPL", "!Repl"), ("COUNTT", "!CountS"),
                ("STARTSWITH", "!Startswith"), ("ENDSWITH", "!Endswith"), ("LTRIM", "!To_strip"),
                ("RTRIM", "!To_strip")]


def test_literal_only_parameters():
    marked = [(r[1], p[0]) for r in ShapewrightC2.arr_fn for p in r[6]
              if p[2].endswith("(Cannot be a column)") or p[2].endswith("(Cannot be a column).")]
    assert sorted(marked) == sorted(NOT_A_COLUMN)


PARAM_DESCRIPTIONS = [
    ("ACOS", "!Number", "==", "The cosine of the angle you want and must be from -1 to 1."),
    ("ASIN", "!Number", "==", "The sine of the angle you want and must be from -1 to 1."),
    ("LOG", "Base", "==", "The base of the logarithm. If base is omitted, it is assumed to be 10."),
    ("TRUNC", "Digits", "==", "A number specifying the precision of the truncation. The default value for digits is 0"),
    ("CEILING", "!Significance", "==", "The multiple to which you want to round. Only >= 0 to <= 1 is supported."),
    ("FLOOR", "!Significance", "==", "The multiple to which you want to round. Only >= 0 to <= 1 is supported."),
    ("BASE", "!Number", "==", "The number that you want to convert. Must be an integer >=  0 and < 2^53."),
    ("BASE", "!Radix", "==", "The base radix that you want to convert the number into. Only binary and hex "
                             "(2 and 16) radix is supported"),
    ("DECIMAL", "!Radix", "==", "Radix must be an integer."),
    ("MULTINOMIAL", "*Number", "==", "Number1 is required, subsequent numbers are optional. 1 to 255 values for "
                                     "which you want the multinomial."),
    ("LEFT", "Num Chars", "ends", "Default is 1"),
    ("RIGHT", "Num_chars", "ends", "Default is 1"),
    ("FIND", "Start Num", "==", "Specifies the character at which to start the search. The first character in "
                                "within is character number 1, and not 0. Default is 1"),
    ("FIND2", "Start Pos", "==", "Specifies the character at which to start the search. The first character in "
                                 "within is character 0. Default is 0"),
    ("FIND2", "End Pos", "==", "Specifies the character at which to stop searching. The first character in within "
                               "is character 0. Default is None"),
    ("SEARCH2", "End Pos", "==", "Specifies the character at which to stop searching. The first character in within "
                                 "is character 0. Default is None"),
    ("SEARCH", "Start Num", "ends", "Starts at 1 and not 0"),
    ("SEARCH2", "Start Pos", "ends", "Starts at 0"),
    ("SUBSTITUTE", "Instance Num", "==", "Specifies which occurrence of old_text you want to replace with new text. "
                                         "If you specify instance num, only that instance of old text is replaced. "
                                         "Otherwise, every occurrence of old text in text is changed to new text."),
    ("CHAR", "!Number", "starts", "A number between 1 and 255 specifying which character you want."),
    ("PAD", "!Side", "==", "Side from which to fill resulting string : left, right, both."),
    ("ISERR", "*Input", "==", "Ignored"),
    ("ISERROR", "*Input", "==", "Ignored"),
    ("IS_NTH_ELEMENT", "!Col", "==", "Column to be filtered."),
    ("IS_NTH_ELEMENT", "!Value", "==", "Every nth elements."),
    ("DATEVALUE", "Date Format", "ends", "%Y-%m-%d %H:%M:%S"),
    ("EDATE_M", "!Month", "==", "The number of months before or after start_date. A positive value for months "
                                "yields a future date; a negative value yields a past date"),
    ("EDATE_Y", "!Year", "==", "The number of years before or after start_date. A positive value for years "
                               "yields a future date; a negative value yields a past date"),
    ("EDATE_D", "!Day", "==", "The number of days before or after start_date. A positive value for days "
                              "yields a future date; a negative value yields a past date"),
    ("LARGE", "!K", "==", "The position (from the largest) in the array or cell range of data to return."),
    ("SMALL", "!K", "==", "The position (from the smallest) in the array or range of data to return."),
    ("PERCENTILE", "!K", "==", "The percentile value in the range 0..1, inclusive."),
    ("PERCENTILE_INC", "!K", "==", "The percentile value in the range 0..1, inclusive."),
    ("PERCENTILE_EXC", "!K", "==", "The percentile value in the range 0..1"),
] + [(n, "!Quart", "==", "Indicates which value to return. (0, 1, 2, 3, 4)")
     for n in ["QUARTILE", "QUARTILE_INC", "QUARTILE_EXC"]]


@pytest.mark.parametrize("name, label, how, text", PARAM_DESCRIPTIONS)
def test_quoted_parameter_descriptions(name, label, how, text):
    d = param_desc(name, label)
    assert {"==": d == text, "starts": d.startswith(text), "ends": d.endswith(text)}[how], d


def test_empty_parameter_descriptions():
    empty = [("DATE", lab) for lab in labels("DATE")] + [("TIME", lab) for lab in labels("TIME")]
    empty += [("DATEVALUE", "!Date"), ("TIMEVALUE", "!Time")]
    empty += [(n, "!Start Date") for n in ["EDATE_M", "EDATE_Y", "EDATE_D"]]
    assert all(param_desc(n, lab) == "" for n, lab in empty)


# --- column helpers -----------------------------------------------------------------

def get_column_twin(pdx, length, dtype, value):
    """The helper's algorithm written out in Python (errors of the Exception
    family lead to the broadcast)."""
    try:
        value.dtype
        if dtype and dtype.startswith("datetime"):
            return pdx.to_datetime(value)
        return value
    except Exception:
        if not dtype:
            dtype = str
        return pdx.Series(value, dtype=dtype, index=range(0, length))


class BadDtype(pd.Series):
    @property
    def dtype(self):
        raise ValueError("no dtype")


class Text(str):
    pass


GET_COLUMN_CASES = [
    (3, "float", 5),
    (3, "string", 5),
    (3, "", 5),
    (2, None, 5),
    (3, "int", 7),
    (2, "float", None),
    (2, "string", None),
    (0, "float", 5),
    (-1, "float", 5),
    (2, "datetime64[ns]", "2021-03-04"),
    (2, "int", "abc"),
    (2, "string", pd.Series([1, 2])),
    (2, "float", pd.Series(["a", "b"])),
    (2, "", pd.Series([1, 2])),
    (2, "datetime64[ns]", pd.Series(["2020-01-01", "2021-02-03"])),
    (2, "datetime64[ns]", pd.Series(["not a date", "also not"])),
    (2, "datetime64[ns]", pd.Series([1.5, 2.5])),
    (2, Text("datetime64[ns]"), pd.Series(["2020-01-01", "2021-02-03"])),
    (2, 5, pd.Series([1, 2])),
    (3, np.dtype("float64"), pd.Series([1, 2], index=[5, 6])),
    (2, "string", np.float64(2.5)),
    (2, "string", np.array([1, 2])),
    (2, "float", BadDtype([1.0, 2.0], index=[7, 8])),
    ("2", "float", 5),
]


@pytest.mark.filterwarnings("ignore:Could not infer format")
@pytest.mark.parametrize("length, dtype, value", GET_COLUMN_CASES)
def test_get_column_matches_its_algorithm(length, dtype, value):
    try:
        want = get_column_twin(pd, length, dtype, value)
    except Exception as e:
        with pytest.raises(type(e)) as got:
            ShapewrightC2.get_column(pd, length, dtype, value)
        assert str(got.value) == str(e)
        return
    got = ShapewrightC2.get_column(pd, length, dtype, value)
    if want is value:
        assert got is value
    elif isinstance(want, pd.Series):
        pd.testing.assert_series_equal(got, want)
    else:
        assert type(got) is type(want) and np.array_equal(got, want)


def test_get_column_broadcast_and_pass_through():
    col = ShapewrightC2.get_column(pd, 3, "float", 5)
    assert col.tolist() == [5.0, 5.0, 5.0] and col.dtype == np.float64
    assert col.index.equals(pd.RangeIndex(3))
    assert ShapewrightC2.get_column(pd, 2, "string", 5).tolist() == ["5", "5"]
    assert ShapewrightC2.get_column(pd, 2, "string", 5).dtype == "string"
    assert ShapewrightC2.get_column(pd, 2, "", 5).tolist() == ["5", "5"]
    s = pd.Series([1, 2])
    assert ShapewrightC2.get_column(pd, 9, "string", s) is s and s.dtype == np.int64
    # A frame filtered to other labels: the literal still gets 0 .. length - 1.
    frame = pd.DataFrame({"a": [1, 2, 3]}).iloc[[0, 2]]
    assert ShapewrightC2.get_column(pd, len(frame), "float", 1).index.tolist() == [0, 1]


def test_get_column_reads_a_replaced_series_dtype(monkeypatch):
    # A plain Series normally skips the dtype read; a replaced property is
    # read like any other attribute.
    own = pd.Series.dtype
    reads = []
    monkeypatch.setattr(pd.Series, "dtype", property(lambda self: reads.append(1) or own.fget(self)))
    s = pd.Series([1, 2])
    reads.clear()
    assert ShapewrightC2.get_column(pd, 2, "string", s) is s
    assert reads


def test_vectorised_forms_look_the_helpers_up_at_call_time(monkeypatch):
    if not registered("kvr_ifna_fast"):
        pytest.skip("IFNA has no vectorised form registered yet")
    calls = []
    real_pdx, real_column = ShapewrightC2.get_pdx, ShapewrightC2.get_column

    def get_pdx(engine):
        calls.append(("get_pdx", engine))
        return real_pdx(engine)

    def get_column(pdx, length, dtype, value):
        calls.append(("get_column", length, dtype))
        return real_column(pdx, length, dtype, value)

    want = ShapewrightC2.kvr_ifna_fast("SPARK", 2, pd.Series([None, 1.0]), 0)
    monkeypatch.setattr(ShapewrightC2, "get_pdx", staticmethod(get_pdx))
    monkeypatch.setattr(ShapewrightC2, "get_column", staticmethod(get_column))
    got = ShapewrightC2.kvr_ifna_fast("SPARK", 2, pd.Series([None, 1.0]), 0)
    pd.testing.assert_series_equal(got, want)
    assert ("get_pdx", "SPARK") in calls and ("get_column", 2, "") in calls


def test_get_column_broadcast_failure_keeps_the_first_error_as_context():
    with pytest.raises(ValueError) as e:
        ShapewrightC2.get_column(pd, 2, "int", "abc")
    assert isinstance(e.value.__context__, AttributeError)


def test_get_column_lets_interrupts_through():
    class Interrupting:
        @property
        def dtype(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        ShapewrightC2.get_column(pd, 2, "float", Interrupting())


def test_get_column_uses_the_module_it_is_given():
    calls = []
    fake = types.SimpleNamespace(Series=lambda v, dtype, index: calls.append(("Series", v, dtype, index)) or "col",
                                 to_datetime=lambda v: calls.append(("to_datetime", v)) or "dt")
    s = pd.Series(["2020-01-01"])
    assert ShapewrightC2.get_column(fake, 2, "int", 4) == "col"
    assert ShapewrightC2.get_column(fake, 1, "datetime64[ns]", s) == "dt"
    assert calls == [("Series", 4, "int", range(0, 2)), ("to_datetime", s)]


def test_get_column_n_and_get_pdx():
    s = pd.Series([1])
    assert ShapewrightC2.get_column_n(None, -1, s) is s
    assert ShapewrightC2.get_column_n(pdx=pd, length=0, value="x") == "x"
    for engine in ["PANDAS", "SPARK", "DASK", "anything", None, 3]:
        assert ShapewrightC2.get_pdx(engine) is pd
    assert ShapewrightC2.get_pdx(engine="RAPIDS") is pd
    assert ShapewrightC2.get_column(value=5, dtype="float", length=1, pdx=pd).tolist() == [5.0]


def test_get_pdx_reports_a_failed_import(monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError):
        ShapewrightC2.get_pdx("PANDAS")


@pytest.mark.parametrize("call, message", [
    (lambda: ShapewrightC2.get_pdx(), "get_pdx() takes exactly 1 positional argument (0 given)"),
    (lambda: ShapewrightC2.get_pdx("A", "B"), "get_pdx() takes exactly 1 positional argument (2 given)"),
    (lambda: ShapewrightC2.get_pdx(eng="A"), "get_pdx() got an unexpected keyword argument 'eng'"),
    (lambda: ShapewrightC2.get_column(pd, 1, "int"), "get_column() takes exactly 4 positional arguments (3 given)"),
    (lambda: ShapewrightC2.get_column(pd, 1, "int", 2, length=1),
     "get_column() got multiple values for keyword argument 'length'"),
    (lambda: ShapewrightC2.get_column_n(pd, 1), "get_column_n() takes exactly 3 positional arguments (2 given)"),
    (lambda: ShapewrightC2.get_column_n(pd, 1, 2, dtype="x"), "get_column_n() got an unexpected keyword argument 'dtype'"),
])
def test_helper_argument_errors(call, message):
    with pytest.raises(TypeError) as e:
        call()
    assert str(e.value) == message


def test_helper_annotations():
    assert ShapewrightC2.get_column.__annotations__ == {"pdx": "pd"}
    assert ShapewrightC2.get_column_n.__annotations__ == {"pdx": "pd"}
    assert ShapewrightC2.get_pdx.__annotations__ == {"engine": "KVREng"}
    assert type(vars(ShapewrightC2)["get_column"]) is staticmethod


# --- array-module choice (through a vectorised form that uses it) -------------------

class FromModule(np.ndarray):
    """A numpy array whose type claims to come from another module."""


def typed_array(module, values):
    cls = type("Col", (FromModule,), {"__module__": module})
    return np.asarray(values).view(cls)


@pytest.fixture
def not_fast():
    if not registered("kvr_not_fast"):
        pytest.skip("NOT has no vectorised form registered yet")
    return ShapewrightC2.kvr_not_fast


@pytest.fixture
def stand_in_cupy(monkeypatch):
    cupy = types.ModuleType("cupy")
    cupy.logical_not = lambda col: ("cupy", list(col))
    monkeypatch.setitem(sys.modules, "cupy", cupy)
    return cupy


@pytest.mark.parametrize("module", ["cupy", "cupy._core.core", "cudf.core.series", "cudf"])
def test_gpu_columns_use_cupy(not_fast, stand_in_cupy, module):
    assert not_fast("PANDAS", 2, typed_array(module, [True, False])) == ("cupy", [True, False])


@pytest.mark.parametrize("module", ["numpy", "pandas", "mycupy", "Cupy"])
def test_other_columns_use_numpy(not_fast, stand_in_cupy, module):
    got = not_fast("PANDAS", 2, typed_array(module, [True, False]))
    assert list(got) == [False, True]


@pytest.mark.parametrize("failure", [None, "raise"])
def test_gpu_columns_fall_back_to_numpy_when_cupy_fails(not_fast, monkeypatch, failure):
    if failure is None:
        monkeypatch.setitem(sys.modules, "cupy", None)
    else:
        monkeypatch.delitem(sys.modules, "cupy", raising=False)

        class Refuse:
            def find_spec(self, name, path=None, target=None):
                if name == "cupy":
                    raise RuntimeError("no GPU")

        monkeypatch.setattr(sys, "meta_path", [Refuse()] + sys.meta_path)
    got = not_fast("PANDAS", 2, typed_array("cupy", [True, False]))
    assert list(got) == [False, True]
