"""The parameter assignment code of a snippet call: its layout, its values,
and that no value or key can change what the call does."""
import datetime
import math

import pytest

from kelvaracore.clipkit import SnippetHelper, SnippetMeta, SnippetParam

assign = SnippetHelper.get_val_assignment_str


def meta(*params):
    m = SnippetMeta("/s/f.py", None, None, "", "", [])
    m.params = [SnippetParam(name, False, t, is_list, None, None, None) for name, t, is_list in params]
    return m


@pytest.mark.parametrize("param_type, value, text", [
    ("str", "price", "'price'"),
    ("int", 3, "3"),
    ("float", 0.5, "0.5"),
    ("float", 1e-05, "1e-05"),
    ("bool", True, "True"),
    ("bool", "true", "True"),
    ("bool", "FALSE", "False"),
    ("int", "7", "7"),
    ("date", datetime.date(2024, 1, 31), "'2024-01-31'"),
    ("datetime", datetime.datetime(2024, 1, 31, 8, 5), "'2024-01-31 08:05:00'"),
    ("object", "abc", "'abc'"),
    (None, "abc", "'abc'"),
    ("", 3, "'3'"),
    ("Color", "red", "'red'"),
    ("int", None, "None"),
    ("str", None, "'None'"),
    ("str", "it's", '"it\'s"'),
    ("str", "a\nb\\", "'a\\nb\\\\'"),
    ("int", "3); import os; (", "'3); import os; ('"),
    ("float", float("inf"), "float('inf')"),
    ("float", float("nan"), "float('nan')"),
    # Numbers of any length stay numbers; texts that are no decimal literal are quoted.
    ("int", 10 ** 450, "1" + "0" * 450),
    ("int", "-0", "-0"),
    ("float", ".5e-3", ".5e-3"),
    ("int", "007", "'007'"),
    ("int", "0x10", "'0x10'"),
    ("float", "1e", "'1e'"),
    ("float", ".", "'.'"),
])
def test_values(param_type, value, text):
    assert assign(param_type, value) == text


def test_layout_and_defaults_filled_in():
    m = meta(("n", "int", False), ("cols", "str", True), ("flag", "bool", False))
    params = {"cols": ["a", "b"], "n": 3, "extra": "x"}
    assert SnippetHelper.get_snippet_params_assigner(params, m, 4) == (
        "    cols=['a', 'b', ], \n"
        "    n=3, \n"
        "    extra='x', \n"
        "    flag=None, \n")
    assert params == {"cols": ["a", "b"], "n": 3, "extra": "x", "flag": None}
    assert SnippetHelper.get_snippet_params_assigner({"n": 3}, meta(("n", "int", False)), 0, True, False) == "n = 3\n"
    assert SnippetHelper.get_snippet_params_assigner({"n": 3}, meta(("n", "int", False)), -2) == "n=3, \n"
    assert SnippetHelper.get_snippet_params_assigner({}, meta(), 4) == ""


@pytest.mark.parametrize("param_type, value, text", [
    ("int", [1, 2], "[1, 2, ]"),
    ("int", 5, "[5, ]"),
    ("str", [], "[]"),
    ("int", [None], "[None, ]"),
    ("str", [None], "['None', ]"),
    ("int", (1, 2), "['(1, 2)', ]"),
    ("int", None, "None"),
])
def test_list_parameters(param_type, value, text):
    line = SnippetHelper.get_snippet_params_assigner({"v": value}, meta(("v", param_type, True)), 0, False, False)
    assert line == f"v={text}\n"


def test_bad_arguments():
    with pytest.raises((TypeError, AttributeError)):
        SnippetHelper.get_snippet_params_assigner(None, meta(("a", "int", False)), 4)
    with pytest.raises(TypeError):
        SnippetHelper.get_snippet_params_assigner({}, meta(), "4")
    with pytest.raises(TypeError):
        SnippetHelper.get_snippet_params_assigner({}, meta())


@pytest.mark.parametrize("key", ["a=1, b", "x); import os; (y", "class", "1x", "", "__debug__",
                                 "__\uff44\uff45\uff42\uff55\uff47__",  # full-width letters: read as __debug__
                                 "__de\U0001d41bug__"])  # a mathematical bold b
def test_keys_must_be_identifiers(key):
    with pytest.raises(ValueError, match="is not a valid identifier"):
        SnippetHelper.get_snippet_params_assigner({key: 1}, meta(), 4)


def test_keys_the_interpreter_reads_differently_still_run():
    # The interpreter takes these names in their NFKC form; nothing refuses them.
    assert run_call({"\uff49\uff46": 1, "\ufb01": 2, "caf\u00e9": 3}, meta()) == {"if": "1", "fi": "2", "caf\u00e9": "3"}


def run_call(params_dict, snippet_meta):
    """Build and run the call the way the data preparation engine does."""
    body = SnippetHelper.get_snippet_params_assigner(params_dict=params_dict, snippet_meta=snippet_meta,
                                                     indent_count=4, space_around_equals=False,
                                                     add_comma_to_end=True)
    source = f"__wrap_df = f(\n    __wrap_df,\n{body})"
    seen = {}

    def f(df, **kwargs):
        seen.update(kwargs)
        return df

    scope = {"f": f, "__wrap_df": "frame"}
    exec(compile(source, "<snippet call>", "exec"), scope)
    assert scope["__wrap_df"] == "frame"
    return seen


HOSTILE = "x'); import os; ('"


def test_hostile_values_stay_one_argument():
    m = meta(("col", "str", False), ("n", "int", False), ("flag", "bool", False), ("cols", "str", True),
             ("when", "date", False))
    seen = run_call({"col": HOSTILE, "n": "1); __import__('os'); (", "flag": "__import__('os')",
                     "cols": [HOSTILE, 'a"b'], "when": datetime.date(2024, 1, 31), "free": "\\'; x"}, m)
    assert seen == {"col": HOSTILE, "n": "1); __import__('os'); (", "flag": "__import__('os')",
                    "cols": [HOSTILE, 'a"b'], "when": "2024-01-31", "free": "\\'; x"}


def test_plain_values_arrive_typed():
    m = meta(("n", "int", False), ("x", "float", False), ("flag", "bool", False), ("ns", "int", True),
             ("big", "int", False))
    seen = run_call({"n": 3, "x": float("-inf"), "flag": "true", "ns": [1, None], "big": 10 ** 450}, m)
    assert seen["n"] == 3 and seen["flag"] is True and seen["ns"] == [1, None] and seen["big"] == 10 ** 450
    assert math.isinf(seen["x"]) and seen["x"] < 0
