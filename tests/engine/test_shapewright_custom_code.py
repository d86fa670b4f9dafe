"""Custom code and snippet steps: the wrapper, the signature checks, the
normalised result, indentation removal and function source capture."""
import base64

import pandas as pd
import pytest

from kelvaracore.shapewright import ShapewrightC
from kelvaracore.steps import Step, StepParam, StepType


def b64(code):
    return base64.b64encode(code.encode("utf-8")).decode()


def code_step(code, **params):
    p = {StepParam.CODE_BLOCK: b64(code)}
    p.update({StepParam[k]: v for k, v in params.items()})
    return Step(StepType.RUN_CODE, p)


def run(code, df=None, **params):
    df = pd.DataFrame({"a": [1, 2, 3]}) if df is None else df
    return ShapewrightC().run_step(df, code_step(code, **params))


def test_last_function_runs_with_top_level_imports_and_helpers():
    out = run("""
import math
OFFSET = 10

def helper(x):
    return math.sqrt(x) + OFFSET

def op(df):
    df["b"] = df["a"].map(helper)
    return df
""")
    assert out["b"].round(3).tolist() == [11.0, 11.414, 11.732]


def test_module_names_resolve_in_user_code():
    out = run("def op(df):\n    return pd.DataFrame({'n': [len(df)], 'enc': [base64.b64encode(b'x').decode()]})\n")
    assert out.to_dict("list") == {"n": [3], "enc": ["eA=="]}


def test_code_indented_as_a_whole_runs():
    code = "\n        def op(df):\n            df['c'] = '    kept    '\n            return df\n"
    assert run(code)["c"].tolist() == ["    kept    "] * 3


@pytest.mark.parametrize("code, message", [
    ("def op(df, extra=1):\n    return df\n",
     "The last function in your code op() must take only one parameter named df. It takes 2 parameters. "
     "E.g. def my_operation(df): ..."),
    ("def op(data):\n    return data\n",
     "The last function in your code op() must take a param named df. Current param name is data. "
     "E.g. def my_operation(df): ..."),
])
def test_signature_checks(code, message):
    with pytest.raises(AttributeError) as err:
        run("import sys\nsys.modules['__ran__'] = 1\n" + code)
    assert str(err.value) == message
    import sys
    assert "__ran__" not in sys.modules


@pytest.mark.parametrize("body, expected", [
    ("return pd.DataFrame({'x': [1, 2]}, index=[7, 9])", {"x": [1, 2]}),
    ("return df.set_index(['a', 'k'])", {"a": [1, 2, 3], "k": ["p", "q", "r"], "v": [0, 0, 0]}),
    ("return pd.Series([5, 6], index=[3, 4])", {"index": [3, 4], "result": [5, 6]}),
    ("return 5", {"result": [5]}),
    ("return None", {"result": [None]}),
    ("return [1, 2]", {"result": [[1, 2]]}),
])
def test_results_become_frames_with_a_fresh_index(body, expected):
    df = pd.DataFrame({"a": [1, 2, 3], "k": ["p", "q", "r"], "v": [0, 0, 0]})
    out = run(f"def op(df):\n    {body}\n", df=df)
    assert list(out.index) == list(range(len(out)))
    assert out.to_dict("list") == expected


def test_result_that_cannot_be_a_frame_raises():
    code = """
class OddSequence:
    pass

def op(df):
    return OddSequence()
"""
    with pytest.raises(SystemError) as err:
        run(code)
    assert str(err.value).startswith("The result is not a dataframe and could not turn it into one ")
    assert isinstance(err.value.__cause__, ValueError)
    assert str(err.value.__cause__) in str(err.value)


def test_user_errors_propagate_unchanged():
    with pytest.raises(ZeroDivisionError):
        run("def op(df):\n    return 1 / 0\n")
    with pytest.raises(SyntaxError):
        run("def op(df):\n    return (\n")


def test_code_without_function():
    with pytest.raises(AttributeError):
        run("x = 1\n")


def test_registry_must_hold_one_function():
    with pytest.raises(SystemError, match=r"^Could not register function f\(\). Please try again$"):
        ShapewrightC._exec_code(pd.DataFrame(), code_block="def f(df):\n    return df\n__func_registry.append(f)\n",
                                primary_function_name="f")


def test_chained_assignment_warning_is_silenced():
    pd.set_option("mode.chained_assignment", "warn")
    try:
        run("def op(df):\n    return df\n")
        assert pd.get_option("mode.chained_assignment") is None
    finally:
        pd.set_option("mode.chained_assignment", "warn")


def test_snippet_step_passes_parameters_and_none_for_missing_ones():
    code = """
import pandas as pd

def scale(df, factor: float, column: str, note: str = "x"):
    df[column] = df[column] * factor
    df["note"] = note
    return df
"""
    out = run(code, SNIPPET_PATH="lib/scale.py", SNIPPET_PARAMS={"factor": 2.5, "column": "a"})
    assert out.to_dict("list") == {"a": [2.5, 5.0, 7.5], "note": [None] * 3}


def test_snippet_without_params_fails():
    with pytest.raises(KeyError):
        ShapewrightC._step_run_code(pd.DataFrame({"a": [1]}), type("S", (), {
            "step_type": StepType.RUN_CODE,
            "step_params": {StepParam.CODE_BLOCK: b64("def f(df):\n    return df\n"), StepParam.SNIPPET_PATH: "f.py"}})())


def test_get_custom_code_block_decodes_and_removes_indent():
    step = code_step("    def op(df):\n        return df")
    assert ShapewrightC.get_custom_code_block(step) == "def op(df):\n    return df\n"
    with pytest.raises(AssertionError):
        ShapewrightC.get_custom_code_block(Step(StepType.RUN_SQL, {StepParam.CODE_BLOCK: b64("x"),
                                                                   StepParam.TABLE_NAME: "t"}))


@pytest.mark.parametrize("code, expected", [
    ("def f():\n    return 1", "def f():\n    return 1"),
    ("\n    a = 1\n      b = 2\n  c = 3", "\na = 1\n  b = 2\n  c = 3\n"),
    # the indent is removed where a line begins with it, never inside the line
    ("    a = 1\n  x = '    y'\n    s = '    z'", "a = 1\n  x = '    y'\ns = '    z'\n"),
    ("\t\tx = 1\n\t\ty = '\t\t'", "x = 1\ny = '\t\t'\n"),
    ("", ""),
    ("   \n  \n", "   \n  \n"),
])
def test_remove_indents(code, expected):
    assert ShapewrightC.remove_indents(code) == expected


def test_remove_indents_keeps_the_same_text_object():
    code = "x = 1\n    y = 2"
    assert ShapewrightC.remove_indents(code) is code


def sample_function(df):
    return df


def test_get_custom_function_code(capsys):
    assert ShapewrightC._get_custom_function_code(sample_function) == "def sample_function(df):\n    return df\n"
    assert ShapewrightC._get_custom_function_code(5) == ""
    assert capsys.readouterr().out == ""
    assert ShapewrightC._get_custom_function_code(len) == ""
    out = capsys.readouterr().out
    assert out.startswith("Could not capture code, and therefore cannot create a step. Code execution completed "
                          "as usual. ")

