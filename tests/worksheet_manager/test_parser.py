"""The data preparation command parser of imported workbooks."""
import pytest

from kelvaracore.leafwarden import WorksheetManager
from kelvaracore.steps import StepParam as P, StepType as T

parse = WorksheetManager.process_dp_commands

EXAMPLE = "\n".join([
    "# recorded in the workbook",
    "Input_Columns(col[A], col[B], col[D], col[E])",
    "Rename_Column(col[A], col[Alpha])",
    "col[Sum] = col[Alpha] +",
    "    col[B]",
    "Filter(col[Sum] > 10)",
    'Update(col[B] "old" to "new")',
    "Reorder_Columns(col[B], col[Alpha])",
    "Drop_Column(col[D])",
    "Hide_Column(col[E])",
    "Sort(col[A])",
]) + "\n"


def forms(steps):
    return [(s.step_type, dict(s.step_params), s.run_on_node) for s in steps]


def test_worked_example():
    steps, msg = parse(EXAMPLE)
    assert forms(steps) == [
        (T.RENAME_COLUMN, {P.FROM_COLUMN_NAME: "A", P.TO_COLUMN_NAME: "Alpha"}, None),
        (T.RUN_FORMULA, {P.NEW_COLUMN_NAME: "Sum", P.FORMULA_EXPRESSION: "col[Alpha] +col[B]"}, None),
        (T.RUN_FILTER, {P.FILTER_EXPRESSION: "col[Sum] > 10"}, None),
        (T.UPDATE_VALUES, {P.COLUMN_NAME: "B", P.OLD_VALUE: "old", P.NEW_VALUE: "new"}, None),
        (T.DELETE_COLUMNS, {P.COLUMN_LIST: ["D"]}, None),
        (T.DELETE_COLUMNS, {P.COLUMN_LIST: ["E"]}, None),
    ]
    assert msg.split("\n") == [
        "Reordering of columns as the below will be ignored:",
        "col[B], col[Alpha]",
        "Deleting hidden column 'E'. Remove this step if column is needed.",
        "Could not process line 10: Sort(col[A])",
        ""]
    assert list(steps[1].step_params) == [P.NEW_COLUMN_NAME, P.FORMULA_EXPRESSION]


@pytest.mark.parametrize("line, kind, params", [
    ("Update(col[Qty] 0 to 1)", T.UPDATE_VALUES, {P.COLUMN_NAME: "Qty", P.OLD_VALUE: "0", P.NEW_VALUE: "1"}),
    ('Update(col[A] "x to y" to "z")', T.UPDATE_VALUES, {P.COLUMN_NAME: "A", P.OLD_VALUE: "x to y", P.NEW_VALUE: "z"}),
    ('Update(col[A] "x" to y)', T.UPDATE_VALUES, {P.COLUMN_NAME: "A", P.OLD_VALUE: "x", P.NEW_VALUE: "y"}),
    ("Filter(col[A] > 1) ", T.RUN_FILTER, {P.FILTER_EXPRESSION: "col[A] > 1"}),
    ("FilterRows(col[A] > 1)", T.RUN_FILTER, {P.FILTER_EXPRESSION: "FilterRows(col[A] > 1"}),
    ("col[X] = a = b", T.RUN_FORMULA, {P.NEW_COLUMN_NAME: "X", P.FORMULA_EXPRESSION: "a = b"}),
    ("col[ sp ]=   f(1)", T.RUN_FORMULA, {P.NEW_COLUMN_NAME: " sp ", P.FORMULA_EXPRESSION: "f(1)"}),
    ("Rename_Column(col[a b], col[c])", T.RENAME_COLUMN, {P.FROM_COLUMN_NAME: "a b", P.TO_COLUMN_NAME: "c"}),
    ("Hide_Column(col[E])", T.DELETE_COLUMNS, {P.COLUMN_LIST: ["E"]}),
    # A malformed known command still yields the step the position rules give.
    ("Rename_Column(col[a]", T.RENAME_COLUMN, {P.FROM_COLUMN_NAME: "a", P.TO_COLUMN_NAME: "ame_Column(col[a"}),
])
def test_single_commands(line, kind, params):
    steps, _ = parse(line)
    assert forms(steps) == [(kind, params, None)]


def test_five_quotes_give_no_step():
    steps, msg = parse('# c\nUpdate(col[A] "a"" to "b")\n')
    assert steps == []
    assert msg == ('Could not process no 2: Update(col[A] "a"" to "b")\n'
                   '  Too many " characters. Max 4 is supported\n')


def test_line_counting_and_joining():
    # A line of blanks vanishes in joining; an empty line stays and is counted.
    steps, msg = parse("Drop_Column(col[a])\n   \n\nWhat\n")
    assert msg == "Could not process line 3: What\n"
    # A first line that begins with a blank is only trimmed.
    steps, msg = parse("  Drop_Column(col[a])\r\nDrop_Column(col[b])\x0cNope")
    assert forms(steps) == [(T.DELETE_COLUMNS, {P.COLUMN_LIST: ["a"]}, None),
                            (T.DELETE_COLUMNS, {P.COLUMN_LIST: ["b"]}, None)]
    assert msg == "Could not process line 3: Nope\n"
    # A tab continues the line before it too.
    steps, _ = parse("col[x] = 1 +\n\t2")
    assert steps[0].step_params[P.FORMULA_EXPRESSION] == "1 +2"


def test_reorder_only_reports():
    steps, msg = parse("Reorder_Columns(col[b], col[a])")
    assert steps == [] and msg == "Reordering of columns as the below will be ignored:\ncol[b], col[a]\n"


def test_empty_text_and_no_text():
    assert parse("") == ([], "")
    for bad in (None, b"Drop_Column(col[a])", b""):
        with pytest.raises(TypeError):
            parse(bad)
