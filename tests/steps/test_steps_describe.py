"""One-line step descriptions and their fall-back."""
import base64

import pytest

from kelvaracore.api_base import ConnConf, ConnConfFactory
from kelvaracore.steps import Step, StepType


@ConnConfFactory.register
class _DescConf(ConnConf):
    conn_type: str = "TEST_DESC"
    table: str = ""

    @property
    def friendly_long_desc(self):
        return f"table {self.table}"


def b64(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


def describe(kind, params):
    """Describe a step without validating it, so every parameter set can be shown."""
    step = Step()
    step.step_type, step.step_params = kind, params
    return step.get_friendly_name()


@pytest.mark.parametrize("kind, params, text", [
    ("LOAD", {"CONN_CONF": {"conn_type": "TEST_DESC", "table": "t1"}}, "Loading table t1"),
    ("LOAD", {"CONN_CONF_FILE": "~/c.json"}, "Loading using conn file ~/c.json"),
    ("SAVE", {"CONN_CONF": _DescConf(table="t2")}, "Saving table t2"),
    ("SAVE", {"CONN_CONF": {"conn_type": "TEST_DESC", "table": "t3"}}, "Saving table t3"),
    ("JOIN", {"LEFT_KEY_COLUMN_NAME": "a", "RIGHT_KEY_COLUMN_NAME": "b", "JOIN_TECHNIQUE": "inner"},
     "inner join a to b"),
    ("DELETE_COLUMNS", {"COLUMN_LIST": ["x"]}, "Delete column x"),
    ("DELETE_COLUMNS", {"COLUMN_LIST": ["x", 2]}, "Delete columns x, 2"),
    ("DELETE_COLUMNS", {"COLUMN_LIST": []}, "Delete columns "),
    ("RENAME_COLUMN", {"FROM_COLUMN_NAME": "a", "TO_COLUMN_NAME": "b"}, "Rename column a to b"),
    ("RENAME_COLUMNS", {"COLUMNS_DICT": {"a": "b", "c": "d", "e": "f"}}, "Rename columns a to b, c to d, e to f"),
    ("CHANGE_COLUMN_TYPE", {"COLUMN_NAME": "a", "COLUMN_TYPE": "Text"}, "Change column a type to Text"),
    ("RUN_FILTER", {"FILTER_EXPRESSION": "a +\n b "}, "Filter with: a +  b"),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "n", "FORMULA_EXPRESSION": " 1\n"}, "Formula: n=1"),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "n", "FORMULA_EXPRESSION": "1", "FORMULA_RETURN_TYPE": ""},
     "Formula: n=1 Return Type: auto"),
    ("RUN_FORMULA", {"NEW_COLUMN_NAME": "n", "FORMULA_EXPRESSION": "1", "FORMULA_RETURN_TYPE": None},
     "Formula: n=1 Return Type: None"),
    ("ONE_HOT", {"COLUMN_NAME": "c", "COLUMN_PREFIX": "p_"}, "One Hot Encoding for c using prefix p_"),
    ("CATEGORICAL_MAP", {"COLUMN_NAME": "c", "COLUMN_SUFFIX": "_s"}, "Categorical Mapping for c using suffix _s"),
    ("SPLIT_COLUMN", {"COLUMN_NAME": "c", "SPLIT_USING": ",", "NUMBER_OF_SPLITS": 0},
     "Splitting column for c using ',' number of splits: 0"),
    ("SPLIT_COLUMN", {"COLUMN_NAME": "c", "SPLIT_USING": ",", "NUMBER_OF_SPLITS": -1},
     "Splitting column for c using ','"),
    ("HANDLE_MISSING", {"HANDLE_MISSING_TECHNIQUE": "mean", "COLUMN_LIST": [], "HANDLE_MISSING_CUSTOM_VALUE": ""},
     "Handling missing values with technique: mean"),
    ("HANDLE_MISSING", {"HANDLE_MISSING_TECHNIQUE": "custom", "COLUMN_LIST": ["a", "b"],
                        "HANDLE_MISSING_CUSTOM_VALUE": None},
     "Handling missing values with technique: custom for column(s): a, b custom_value: None"),
    ("NODE_HANDLE_MISSING_INFER", {"COLUMN_LIST": ["a"]}, "Handling missing values using AI (infer) for column(s): a"),
    ("PREDICT_API", {"PREDICT_API_URL": "http://m", "PREDICT_API_TOKEN": "secret"}, "Predicting using API URL: http://m"),
    ("NODE_PREDICT", {}, "Predicting using AI/ML model "),
    ("NODE_PREDICT", {"NODE_MODEL_MLFLOW_MODEL_URI": "runs:/1", "MODEL_CONF_FILE": "m.json"},
     "Predicting using AI/ML model runs:/1m.json"),
    ("UPDATE_VALUES", {"COLUMN_NAME": "c", "OLD_VALUE": 1, "NEW_VALUE": None},
     "Update values c from value: 1 to value: None"),
    ("RUN_CODE", {"SNIPPET_PATH": "~/snippets/remove_outliers.py", "CODE_BLOCK": "not base64!"},
     "Snippet: Remove outliers"),
    ("RUN_CODE", {"CODE_BLOCK": b64("def helper(x):\n    pass\n\ndef main(df):\n    return df\n")},
     "Run custom code main()"),
    ("RUN_SQL", {"CODE_BLOCK": b64("x" * 30)}, "Run SQL Query (" + "x" * 30 + ")"),
    ("RUN_SQL", {"CODE_BLOCK": b64("0123456789abcde" + "X" + "fghijklmnopqrst")},
     "Run SQL Query (0123456789abcde ... fghijklmnopqrst)"),
    ("RUN_SQL", {"CODE_BLOCK": b64("SELECT name, total FROM sales\nWHERE total > 100")},
     "Run SQL Query (SELECT name, to ... ERE total > 100)"),
    ("RUN_SQL", {"CODE_BLOCK": b64("SELECT *\nFROM t")}, "Run SQL Query (SELECT *FROM t)"),
    ("SORT", {"COLUMN_LIST": ["a", "b"]}, "Sort a Ascending, b Ascending"),
    ("SORT", {"COLUMN_LIST": ["a", "b"], "ASCENDING_LIST": [True, 0]}, "Sort a Ascending, b Descending"),
    ("GROUP_BY", {"COLUMN_LIST": ["a"], "GROUP_BY_AGG_DICT": {"b": "sum"}},
     "Group by ['a'] and summarize using {'b': 'sum'}"),
    ("TIME_SAMPLE", {"TIME_SAMPLE_DATE_COL": "d", "TIME_SAMPLE_SUMMARY_COL": "v", "TIME_SAMPLE_AGG_METHOD": "sum",
                     "TIME_SAMPLE_FREQUENCY": "M"}, "Time interval for d summarizing v wth sum by M frequency"),
    ("NODE_MODEL_BUILD", {"MODEL_CONF": {}}, "Unknown step type"),
    ("NODE_RUN_SQL", {}, "Unknown step type"),
    (None, {}, "Unknown step type"),
    # Names that cannot be encoded (lone surrogates, as undecodable file
    # names give) are described like any other text.
    ("RUN_FILTER", {"FILTER_EXPRESSION": "a\udcff > 1\n"}, "Filter with: a\udcff > 1"),
    ("SORT", {"COLUMN_LIST": ["\udcff", "b"], "ASCENDING_LIST": [1, 0]}, "Sort \udcff Ascending, b Descending"),
    ("RENAME_COLUMN", {"FROM_COLUMN_NAME": "\udcfe", "TO_COLUMN_NAME": "b"}, "Rename column \udcfe to b"),
])
def test_descriptions(kind, params, text, capsys):
    before = {k: v for k, v in params.items()}
    assert describe(StepType[kind] if kind else None, params) == text
    assert describe(kind, params) == text  # a kind given as its text reads the same
    assert params == before
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("kind, params, printed", [
    ("JOIN", {"LEFT_KEY_COLUMN_NAME": "a", "RIGHT_KEY_COLUMN_NAME": "b"}, "JOIN_TECHNIQUE"),
    ("SAVE", {}, "CONN_CONF_FILE"),
    ("SORT", {"COLUMN_LIST": ["a", "b"], "ASCENDING_LIST": [True]}, "list index out of range"),
    ("RUN_SQL", {"CODE_BLOCK": "////"}, "utf-8"),
    ("SPLIT_COLUMN", {"COLUMN_NAME": "c", "SPLIT_USING": ",", "NUMBER_OF_SPLITS": "2"}, "not supported"),
    ("LOAD", {"CONN_CONF": {"conn_type": "NO_SUCH_KIND"}}, "Unknown connection type"),
])
def test_failures_fall_back_to_the_kind(kind, params, printed, capsys):
    step = Step()
    step.step_type, step.step_params = StepType[kind], params
    assert step.get_friendly_name() == kind
    out = capsys.readouterr().out
    assert out.startswith("Could not get friendly name: ") and printed in out
    assert out.count("\n") == 1
