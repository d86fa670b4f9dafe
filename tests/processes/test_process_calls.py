"""The data preparation calls, custom code, snippet and SQL steps and the
join step: each sends one step of its kind with its parameters in order."""
import base64
import inspect
import json
import os

import pytest

from kelvaracore import taskwarden
from processes.conftest import params, sent_steps


CALLS = [
    ("delete_columns", (["a"],), {}, "DELETE_COLUMNS", [("COLUMN_LIST", ["a"])]),
    ("rename_column", (), {"to_column_name": "c", "from_column_name": "a"}, "RENAME_COLUMN",
     [("FROM_COLUMN_NAME", "a"), ("TO_COLUMN_NAME", "c")]),
    ("rename_columns", ({"a": "c"},), {}, "RENAME_COLUMNS", [("COLUMNS_DICT", {"a": "c"})]),
    ("change_column_type", ("a", 5), {}, "CHANGE_COLUMN_TYPE", [("COLUMN_NAME", "a"), ("COLUMN_TYPE", 5)]),
    ("filter", ("a > 1",), {}, "RUN_FILTER", [("FILTER_EXPRESSION", "a > 1")]),
    ("one_hot", ("b", "p_"), {}, "ONE_HOT", [("COLUMN_NAME", "b"), ("COLUMN_PREFIX", "p_")]),
    ("categorical_map", ("b", "_n"), {}, "CATEGORICAL_MAP", [("COLUMN_NAME", "b"), ("COLUMN_SUFFIX", "_n")]),
    ("split_column", ("b", "-"), {}, "SPLIT_COLUMN", [("COLUMN_NAME", "b"), ("SPLIT_USING", "-")]),
    ("handle_missing", ("mean", None), {}, "HANDLE_MISSING",
     [("HANDLE_MISSING_TECHNIQUE", "mean"), ("HANDLE_MISSING_CUSTOM_VALUE", None)]),
    ("handle_missing", ("custom", "0", []), {}, "HANDLE_MISSING",
     [("HANDLE_MISSING_TECHNIQUE", "custom"), ("HANDLE_MISSING_CUSTOM_VALUE", "0"), ("COLUMN_LIST", [])]),
    ("sort_column", (["a", "b"],), {}, "SORT", [("COLUMN_LIST", ["a", "b"]), ("ASCENDING_LIST", [True, True])]),
    ("sort_column", (["a", "b"], [False]), {}, "SORT", [("COLUMN_LIST", ["a", "b"]), ("ASCENDING_LIST", [True, True])]),
    ("sort_column", ([], None), {}, "SORT", [("COLUMN_LIST", []), ("ASCENDING_LIST", [])]),
    ("group_by_column", (["b"], {"a": "sum"}), {}, "GROUP_BY", [("COLUMN_LIST", ["b"]), ("GROUP_BY_AGG_DICT", {"a": "sum"})]),
    ("time_sample", ("d", "a", "sum", "D"), {}, "TIME_SAMPLE",
     [("TIME_SAMPLE_DATE_COL", "d"), ("TIME_SAMPLE_SUMMARY_COL", "a"), ("TIME_SAMPLE_AGG_METHOD", "sum"),
      ("TIME_SAMPLE_FREQUENCY", "D")]),
    ("update_values", ("b", "x", "y"), {}, "UPDATE_VALUES", [("COLUMN_NAME", "b"), ("OLD_VALUE", "x"), ("NEW_VALUE", "y")]),
    ("run_formula", ("c", "=a*2"), {}, "RUN_FORMULA", [("NEW_COLUMN_NAME", "c"), ("FORMULA_EXPRESSION", "=a*2")]),
]


@pytest.mark.parametrize("name,args,kwargs,kind,expected", CALLS)
def test_each_call_sends_one_step(rec, name, args, kwargs, kind, expected):
    p, r = rec
    assert getattr(p, name)(*args, **kwargs) is None
    [step] = r.steps
    assert params(step) == (kind, expected) and step.run_on_node is None


def test_sort_keeps_a_list_of_the_right_length(rec):
    p, r = rec
    ascending = [False, True]
    p.sort_column(["a", "b"], ascending)
    assert r.steps[0].step_params[taskwarden.StepParam.ASCENDING_LIST] is ascending
    with pytest.raises(TypeError):
        p.sort_column(["a"], 5)
    with pytest.raises(TypeError):
        p.filter()
    with pytest.raises(TypeError):
        p.rename_column("a", "b", "c")
    assert len(r.steps) == 1


def test_calls_against_the_worker(proc, worker0, frame, clock):
    proc.filter("a > 1")
    proc.sort_column(["a", "b"], [False])
    proc.handle_missing("mean", None)
    sent = sent_steps(worker0)
    assert sent[1] == ("SORT", {"COLUMN_LIST": ["a", "b"], "ASCENDING_LIST": [True, True]})
    assert sent[2] == ("HANDLE_MISSING", {"HANDLE_MISSING_TECHNIQUE": "mean", "HANDLE_MISSING_CUSTOM_VALUE": None})
    proc.run_custom_sql("select a, b from sales where a > 2", "sales")
    assert proc.get_df_copy().to_dict("list") == {"a": [3], "b": ["x"]}
    assert [s.step_type.value for s in proc.leafwarden.leafbook.step_list][-4:] == \
        ["RUN_FILTER", "SORT", "HANDLE_MISSING", "RUN_SQL"]


# -- code, snippets and SQL -----------------------------------------------------------------

def doubled(df):
    # Größe: text outside ASCII travels as UTF-8
    return df * 2


def test_custom_code_sends_the_function_source(rec):
    p, r = rec
    p.run_custom_code(doubled)
    [step] = r.steps
    kind, [(key, value)] = params(step)
    assert (kind, key) == ("RUN_CODE", "CODE_BLOCK")
    assert base64.b64decode(value).decode("utf-8") == inspect.getsource(doubled)


@pytest.mark.parametrize("arg,tail", [
    ("not a function", "Parameter passed as custom code is not a function (not callable)"),
    (len, None),
])
def test_custom_code_that_cannot_be_captured(rec, arg, tail):
    p, r = rec
    with pytest.raises(AttributeError) as e:
        p.run_custom_code(arg)
    assert str(e.value).startswith("Could not capture custom code. ") and r.steps == []
    if tail:
        assert str(e.value) == "Could not capture custom code. " + tail
    else:
        assert isinstance(e.value.__cause__, TypeError)


def test_sql_step(rec):
    p, r = rec
    p.run_custom_sql("select 'é' from t", "t")
    kind, items = params(r.steps[0])
    assert kind == "RUN_SQL" and [k for k, _ in items] == ["CODE_BLOCK", "TABLE_NAME"]
    assert base64.b64decode(items[0][1]).decode() == "select 'é' from t" and items[1][1] == "t"
    with pytest.raises(TypeError):
        p.run_custom_sql(5, "t")
    with pytest.raises(TypeError):
        p.run_custom_sql("select 1")


SNIPPET = "def add_one(df, column: str, by: int = 1):\n    df[column] = df[column] + by\n    return df\n"


def test_snippet_found_in_the_working_folder(rec, tmp_path, monkeypatch):
    p, r = rec
    monkeypatch.chdir(tmp_path)
    (tmp_path / "snippets").mkdir()
    (tmp_path / "snippets" / "add_one.py").write_text(SNIPPET)
    p.run_snippet("add_one", column="a", by=2)
    kind, items = params(r.steps[0])
    assert kind == "RUN_CODE" and [k for k, _ in items] == ["SNIPPET_PATH", "CODE_BLOCK", "SNIPPET_PARAMS"]
    assert items[0][1] == "snippets/add_one.py"
    assert base64.b64decode(items[1][1]).decode() == SNIPPET
    assert list(items[2][1].items()) == [("column", "a"), ("by", 2)]
    p.run_snippet("add_one")
    assert params(r.steps[1])[1][2] == ("SNIPPET_PARAMS", {})


def test_snippet_beside_the_calling_code_under_home(rec, home, tmp_path, monkeypatch):
    import importlib.util
    p, r = rec
    monkeypatch.chdir(tmp_path)
    folder = home / "project"
    (folder / "snippets").mkdir(parents=True)
    (folder / "snippets" / "add_one.py").write_text(SNIPPET)
    (folder / "runner.py").write_text("def run(p):\n    p.run_snippet('add_one')\n")
    spec = importlib.util.spec_from_file_location("runner_mod", folder / "runner.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    mod.run(p)
    assert params(r.steps[0])[1][0] == ("SNIPPET_PATH", "~/project/snippets/add_one.py")


@pytest.mark.parametrize("loaded, error, text", [
    (5, TypeError, "cannot unpack non-iterable int object"),
    (("meta",), ValueError, "not enough values to unpack (expected 2, got 1)"),
])
def test_snippet_loader_answer_is_unpacked_as_python_does(rec, monkeypatch, loaded, error, text):
    p, r = rec
    monkeypatch.setattr(type(p), "_load_snippet", lambda self, name: loaded)
    with pytest.raises(error) as e:
        p.run_snippet("add_one")
    assert str(e.value) == text and r.steps == []


def test_missing_snippet(rec, tmp_path, monkeypatch):
    p, r = rec
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError) as e:
        p.run_snippet("nowhere.py")
    rel = os.path.join("snippets", "nowhere.py.py")
    assert str(e.value) == (f"Could not locate snippet 'nowhere.py'. Please make sure {rel} exists in the same "
                            "directory as where the snippet is run from.")
    assert e.value.__cause__ is None and r.steps == []


# -- join -----------------------------------------------------------------------------------

RIGHT = {"conn_type": "S3", "s3_bucket": "b", "file_path": "right.csv"}


@pytest.mark.parametrize("form", ["dict", "json"])
def test_join_step(rec, form):
    p, r = rec
    p.join(RIGHT if form == "dict" else json.dumps(RIGHT), "a", "a2")
    kind, items = params(r.steps[0])
    assert kind == "JOIN"
    assert [k for k, _ in items] == ["CONN_CONF", "RIGHT_LEAFBOOK_NAME", "LEFT_KEY_COLUMN_NAME", "RIGHT_KEY_COLUMN_NAME",
                                     "JOIN_TECHNIQUE", "JOIN_SUFFIX_FOR_OVERLAP", "JOIN_SUMMARY_COLUMN"]
    assert items[0][1].s3_bucket == "b" and [v for _, v in items[1:]] == [None, "a", "a2", "Left", "_right", False]
    p.join(RIGHT, "a", "a2", "right sheet", "Sideways")
    assert params(r.steps[1])[1][1] == ("RIGHT_LEAFBOOK_NAME", "right sheet")
    assert params(r.steps[1])[1][4] == ("JOIN_TECHNIQUE", "Sideways")


@pytest.mark.parametrize("conn,text", [
    (None, "Right conn_conf to join must be provided"), ("", "Right conn_conf to join must be provided"),
    ({}, "Right conn_conf to join must be provided"),
    ("[1]", "Wrong conn_conf. Please provide a dict, json string or path to a json file"),
    (taskwarden.ConnConfFactory.create_or_get(RIGHT), "Wrong conn_conf. Please provide a dict, json string or path to a json file"),
])
def test_join_refusals(rec, conn, text):
    p, r = rec
    with pytest.raises(ValueError) as e:
        p.join(conn, "a", "b")
    assert str(e.value) == text and r.steps == []


def test_join_and_snippet_against_the_worker(proc, worker0, clock, tmp_path, monkeypatch):
    from standins.worker import Reply
    worker0.queue(Reply(msg="joined"))  # the stand-in's engine joins only frames in memory
    proc.join(RIGHT, "a", "a2", join_technique="Inner")
    assert sent_steps(worker0)[-1][0] == "JOIN" and sent_steps(worker0)[-1][1]["JOIN_TECHNIQUE"] == "Inner"
    monkeypatch.chdir(tmp_path)
    (tmp_path / "snippets").mkdir()
    (tmp_path / "snippets" / "add_one.py").write_text(SNIPPET)
    proc.run_snippet("add_one", column="a", by=10)
    assert sent_steps(worker0)[-1][1]["SNIPPET_PARAMS"] == {"column": "a", "by": 10}
    assert [s.step_type.value for s in proc.leafwarden.leafbook.step_list][-2:] == ["JOIN", "RUN_CODE"]
    assert list(proc.get_df_copy()["a"]) == [13, 11, 12]
