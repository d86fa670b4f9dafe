"""The formula compiler: validation, the column and function passes, the
vectorisation test, the allow-list of compiled expressions, and the Spark
formula texts."""
import pandas as pd
import pytest

from kelvaracore.baseglyphs import KVREng
from kelvaracore.shapewright import ShapewrightC as S
from kelvaracore.shapewright2 import ShapewrightC2


def convert(formula, fast, rows=250, engine=KVREng.PANDAS):
    return S._convert_to_pandas_function(engine, rows if fast else -1, formula, fast)


def test_worked_example():
    f = "IF(1 > 0, ABS(-3), 0)"
    assert S._all_f_has_fast(f)
    assert convert(f, True) == (
        "ShapewrightC2.kvr_if_fast('PANDAS', 250,1 > 0, ShapewrightC2.kvr_abs_fast('PANDAS', 250,-3), 0)")
    assert convert(f, False) == "ShapewrightC2.kvr_if(1 > 0, ShapewrightC2.kvr_abs(-3), 0)"


@pytest.mark.parametrize("formula, fast, expected", [
    ("NOW()", True, "ShapewrightC2.kvr_now_fast('PANDAS', 250,)"),
    ("col[a] * 2 + 1", True, "df['a'] * 2 + 1"),
    ("col[a] * 2", False, "_kvr_row['a'] * 2"),
    ("LEN(col[x]) + N(1)", True,
     "ShapewrightC2.kvr_len_fast('PANDAS', 250,df['x']) + ShapewrightC2.kvr_n_fast('PANDAS', 250,1)"),
    ("N(1) + LEN('a')", False, "ShapewrightC2.kvr_n(1) + ShapewrightC2.kvr_len('a')"),
    ("col[it's] + col[a\\b]", False, "_kvr_row[\"it's\"] + _kvr_row['a\\\\b']"),
])
def test_conversion_forms(formula, fast, expected):
    assert convert(formula, fast) == expected


def test_engine_text_and_row_count_in_vectorised_calls():
    assert convert("ABS(1)", True, 7, KVREng.RAPIDS_DASK) == "ShapewrightC2.kvr_abs_fast('RAPIDS_DASK', 7,1)"


@pytest.mark.parametrize("formula, vectorised", [
    ("col[a] + 1", True),
    ("ABS(col[a])", True),
    ("T(col[a]) & LEFT(col[a], 1)", False),
    ("NOSUCH(1) + ABS(1)", True),  # an unknown name is left to the validation
    ("MEDIAN(1, 2)", False),
])
def test_vectorisability(formula, vectorised):
    assert S._all_f_has_fast(formula) is vectorised


def test_catalogue_lookups():
    assert S._find_f("ABS").name == "ABS"
    assert S._find_f("abs") is None
    assert S._has_fast_f("ABS") and S._has_fast_f("abs") and not S._has_fast_f("T")


@pytest.mark.parametrize("formula, error, message", [
    ("col[a] + col[b", AttributeError, "Formula does not have closing ] for col["),
    ("NOSUCH(col[a])", NameError, "Unknown function NOSUCH. "),
    ("aBS(1)", NameError, "Unknown function BS. "),
    ("ABS(1).__class__", RuntimeError, "Accessing private members with __ is not supported"),
    ("LEN('important')", RuntimeError, "Importing libraries is not supported"),
    ("LEN('im' + 'port')", RuntimeError, "Importing libraries is not supported"),
    ("LEN('lambda')", RuntimeError, "Using lambda functions is not supported"),
    ("LEN('contrast.')", RuntimeError, "Using ast is not supported"),
    ("LEN('eval(')", RuntimeError, "Using eval is not supported"),
    ("LEN('exec (')", RuntimeError, "Using exec is not supported"),
])
def test_validation_errors(formula, error, message):
    with pytest.raises(error) as err:
        convert(formula, False)
    assert (err.value.args[0]) == message


def test_column_names_are_not_validated():
    assert convert("col[__import__]", True) == "df['__import__']"


def test_column_pass_forms():
    f = "col[a] + col[b c]"
    assert S._replace_column_names_for_pandas(f) == "_kvr_row['a'] + _kvr_row['b c']"
    assert S._replace_column_names_for_pandas(f, remove_col_names=True) == "_col_name_ + _col_name_"
    assert S._replace_column_names_for_pandas(f, True, True) == "df['a'] + df['b c']"


def test_compilation():
    code = S._get_lambda_compiled("1 + 2")
    assert code.co_filename == "<formula>" and eval(code) == 3
    with pytest.raises(SyntaxError):
        S._get_lambda_compiled(convert("", False))


NOT_ALLOWED = "Formula may only use formula functions, column references, literals and operators"


@pytest.mark.parametrize("formula", [
    "ShapewrightC2.get_pdx(1).DataFrame().to_csv('x')",
    "ShapewrightC2.get_column",
    "ABS(1).real",
    "col[a].to_csv('x')",
    "{1: 2}",
    "[x for x in (1, 2)]",
    "ABS(df)",
    "ABS(ShapewrightC2)",
    "ABS(b'x')",
    "ABS(x=1)",
    "(1)[0]",
    "__\uff49mport__\t('os')",
    "ABS(__\uff49mport__)",
])
def test_allow_list_refuses(formula):
    for _ in range(2):  # a refusal is never remembered as a compiled expression
        with pytest.raises(RuntimeError) as err:
            S._get_lambda_compiled(convert(formula, True))
        assert str(err.value) == NOT_ALLOWED


@pytest.mark.parametrize("formula", [
    "IF(col[a] > 0, ABS(col[b]), col[c] * 2)",
    "IF(AND(col[a] >= 1, not col[b] != 2), 'x', None) if True else -1.5",
    "(1, 2, [3, 4]) == (1, 2, [3, 4]) and 2 ** 3 // 2 % 3 | 1 & 1 ^ 0 << 1 >> 1",
    "1 in [1] and 2 not in [1] and None is None and None is not None or ~1 < +2",
])
def test_allow_list_accepts(formula):
    for fast in (True, False):
        S._get_lambda_compiled(convert(formula, fast))


def test_unknown_bare_names_stay_name_errors():
    df = pd.DataFrame({"a": [1]})
    code = S._get_lambda_compiled(convert("abs(-1)", False))
    with pytest.raises(NameError, match="name 'abs' is not defined"):
        eval(code, {"__builtins__": {}}, {"ShapewrightC2": ShapewrightC2})
    with pytest.raises(NameError, match="name 'abs' is not defined"):
        S.instant_eval("abs(-1)", df, -1)


# --- Spark formula texts -----------------------------------------------------

@pytest.mark.parametrize("formula, evaluation, args", [
    ("IF(col[price] > 100, col[price] * col[qty], 0)", "IF(args[0] > 100, args[0] * args[1], 0)", "price, qty"),
    ("ABS(1)", "ABS(1)", ""),
    ("col[a] * 2", "args[0] * 2", "a"),
    ("col[a] + col[b]", "args[0] + args[1]", "a, b"),
    ("SUM(col[b], col[a], col[b])", "SUM(args[0], args[1], args[0])", "b, a"),
])
def test_spark_texts(formula, evaluation, args):
    assert S._get_spark_eval(formula) == evaluation
    assert S._get_formula_col_args(formula_str=formula) == args


@pytest.mark.parametrize("member", [S._get_spark_eval, S._get_formula_col_args])
def test_spark_texts_unclosed_reference(member):
    with pytest.raises(AttributeError, match=r"^Formula does not have closing \] for column statement col\[$"):
        member("col[a] + col[b")


@pytest.mark.parametrize("text, safe", [("a__b", "a_b"), ("Größe", "Gr_e"), ("_x", "_x"), ("", "")])
def test_python_safe_name(text, safe):
    assert S._get_python_safe_name(text) == safe


@pytest.mark.parametrize("name, function", [
    ("Sales 2024", "_kvr_formula_sales_2024"),
    ("Total Price (EUR)", "_kvr_formula_total_price_eur_"),
])
def test_spark_formula_name(name, function):
    assert S._get_spark_final_formula_name(name) == function
