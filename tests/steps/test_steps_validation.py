"""Step validation: required keys, one-of-two keys, key counts and the key an
additional parameter has to be, per kind."""
import pytest

from kelvaracore.steps import Step, StepParam, StepType

JOIN6 = ["CONN_CONF", "LEFT_KEY_COLUMN_NAME", "RIGHT_KEY_COLUMN_NAME", "JOIN_TECHNIQUE",
         "JOIN_SUFFIX_FOR_OVERLAP", "JOIN_SUMMARY_COLUMN"]
OPTIONAL_JOIN = "Optional parameter(s) can only be NODE_ENG_CONF, RIGHT_LEAFBOOK_UUID or RIGHT_LEAFBOOK_NAME"


def params(*keys):
    return {k: None for k in keys}


@pytest.mark.parametrize("kind, keys", [
    ("LOAD", ["CONN_CONF_FILE"]),
    ("LOAD", ["CONN_CONF", "CONN_CONF_FILE", "OTHER"]),
    ("JOIN", JOIN6),
    ("JOIN", JOIN6 + ["NODE_ENG_CONF"]),
    ("JOIN", JOIN6 + ["RIGHT_LEAFBOOK_NAME", "OTHER"]),
    ("SPLIT_COLUMN", ["COLUMN_NAME", "SPLIT_USING", "NUMBER_OF_SPLITS"]),
    ("HANDLE_MISSING", ["HANDLE_MISSING_TECHNIQUE"]),
    ("HANDLE_MISSING", ["HANDLE_MISSING_TECHNIQUE", "HANDLE_MISSING_CUSTOM_VALUE", "OTHER"]),
    ("NODE_HANDLE_MISSING_INFER", []),
    ("NODE_HANDLE_MISSING_INFER", ["ANYTHING"]),
    ("SORT", ["COLUMN_LIST", "ASCENDING_LIST"]),
    ("RUN_CODE", ["CODE_BLOCK", "SNIPPET_PARAMS"]),
    ("RUN_CODE", ["CODE_BLOCK", "SNIPPET_PATH", "SNIPPET_PARAMS"]),
    ("PREDICT_API", ["PREDICT_API_URL", "PREDICT_API_TOKEN", "A", "B", "C", "D"]),
    ("NODE_PREDICT", ["NEW_COLUMN_NAME", "COLUMN_LIST", "A", "B"]),
    ("NODE_RUN_SQL", []),
    ("NODE_RUN_SQL", ["A", "B", "C"]),
    ("TIME_SAMPLE", ["TIME_SAMPLE_DATE_COL", "TIME_SAMPLE_SUMMARY_COL", "TIME_SAMPLE_AGG_METHOD",
                     "TIME_SAMPLE_FREQUENCY"]),
])
def test_valid_steps(kind, keys):
    Step(StepType[kind], params(*keys))


@pytest.mark.parametrize("kind, keys, message", [
    # key tests come before the count rule
    ("LOAD", ["A", "B", "C", "D"], "Must have step parameter CONN_CONF or CONN_CONF_FILE"),
    ("LOAD", ["conn_conf"], "Must have step parameter CONN_CONF or CONN_CONF_FILE"),
    ("LOAD", ["CONN_CONF", "A", "B", "C"], "LOAD step expects 3 or less, got 4"),
    ("SAVE", ["CONN_CONF", "NODE_ENG_CONF"], "SAVE step expects 1 parameter(s), got 2"),
    ("SAVE", ["CONN_CONF", "CONN_CONF_FILE"], "SAVE step expects 1 parameter(s), got 2"),
    ("NODE_MODEL_BUILD", [], "Must have step parameter MODEL_CONF or MODEL_CONF_FILE"),
    ("RENAME_COLUMNS", ["COLUMNS_DICT", "X"], "RENAME_COLUMNS step expects 1 parameters, got 2"),
    ("RUN_FILTER", ["FILTER_EXPRESSION", "X"], "RUN_FILTER step expects 1 parameter, got 2"),
    ("RUN_FORMULA", ["NEW_COLUMN_NAME", "FORMULA_EXPRESSION", "A", "B", "C"],
     "RUN_FORMULA step expects 4 or less parameters, got 5"),
    ("JOIN", JOIN6 + ["COLUMN_NAME"], OPTIONAL_JOIN),
    ("JOIN", JOIN6 + ["CONN_CONF_FILE"], OPTIONAL_JOIN),
    ("JOIN", JOIN6 + ["NODE_ENG_CONF", "A", "B", "C"], "JOIN step expects 6 to 9 parameters, got 10"),
    ("JOIN", [k for k in JOIN6 if k != "JOIN_TECHNIQUE"] + ["A", "B", "C", "D", "E"],
     "Step parameter JOIN_TECHNIQUE is missing"),
    ("SPLIT_COLUMN", ["COLUMN_NAME", "SPLIT_USING", "X"], "3rd step parameter can be NUMBER_OF_SPLITS"),
    ("SPLIT_COLUMN", ["COLUMN_NAME", "SPLIT_USING", "NUMBER_OF_SPLITS", "X"],
     "SPLIT_COLUMN step expects 3 or less parameters, got 4"),
    ("HANDLE_MISSING", ["HANDLE_MISSING_TECHNIQUE", "X"],
     "2nd or 3rd parameters need to be COLUMN_LIST or HANDLE_MISSING_CUSTOM_VALUE"),
    ("NODE_HANDLE_MISSING_INFER", ["A", "B"],
     "2nd parameters need to be COLUMN_LIST, or there shouldn't be a 2nd parameter to apply to all columns"),
    ("NODE_HANDLE_MISSING_INFER", ["COLUMN_LIST", "A", "B"],
     "NODE_HANDLE_MISSING_INFER step expects 2 or less parameters, got 3"),
    ("SORT", ["COLUMN_LIST", "X"], "Second parameter can only be ASCENDING_LIST"),
    ("RUN_CODE", ["CODE_BLOCK", "SNIPPET_PATH"], "Step parameter SNIPPET_PARAMS is missing"),
    ("RUN_CODE", ["SNIPPET_PATH", "SNIPPET_PARAMS"], "Step parameter CODE_BLOCK is missing"),
    ("RUN_CODE", ["CODE_BLOCK", "A", "B", "C", "D", "E"], "RUN_CODE step expects 1 to 5 parameters, got 6"),
    ("RUN_SQL", ["CODE_BLOCK", "TABLE_NAME", "X"], "RUN_SQL step expects 2 parameters, got 3"),
    ("UPDATE_VALUES", ["COLUMN_NAME", "OLD_VALUE", "NEW_VALUE", "X"], "UPDATE_VALUES step expects 3 parameters, got 4"),
    ("PREDICT_API", ["PREDICT_API_URL"], "Step parameter PREDICT_API_TOKEN is missing"),
    ("GROUP_BY", ["COLUMN_LIST"], "Step parameter GROUP_BY_AGG_DICT is missing"),
])
def test_broken_rules(kind, keys, message):
    with pytest.raises(AssertionError) as err:
        Step(StepType[kind], params(*keys))
    assert str(err.value) == message


def test_member_and_text_keys_and_kinds_are_alike():
    Step(StepType.SORT, {StepParam.COLUMN_LIST: [], "ASCENDING_LIST": []})
    with pytest.raises(AssertionError, match="^RUN_SQL step expects 2 parameters, got 3$"):
        Step("RUN_SQL", params("CODE_BLOCK", "TABLE_NAME", "X"))
    with pytest.raises(AttributeError, match="^Unknown step type run_sql$"):
        Step("run_sql", params("CODE_BLOCK", "TABLE_NAME"))


def test_validation_reads_only():
    step = Step(StepType.SORT, {"COLUMN_LIST": ["a"]})
    before = dict(step.__dict__)
    step.validate_step()
    assert step.__dict__ == before
    with pytest.raises(TypeError):
        step.validate_step(1)


def test_assertions_off_under_optimize(run_py_optimized):
    r = run_py_optimized("""
        from kelvaracore.steps import Step, StepType
        print(">", Step(StepType.LOAD, {}).step_type)
        print(">", Step(StepType.JOIN, {"A": 1}).step_type)
        try:
            Step.create_from_dict({"step_params": {}})
        except AttributeError as e:
            print(">", "raised", e)
    """)
    assert r.returncode == 0, r.stderr
    shown = [line[2:] for line in r.stdout.splitlines() if line.startswith("> ")]
    assert shown == ["LOAD", "JOIN", "raised Unknown step type None"]
