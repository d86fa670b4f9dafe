"""The worksheet record: construction, load step, frames, busy flag, view
state and the texts it renders."""
import base64
import datetime as dt
import decimal
import re
import threading

import pandas as pd
import pytest

from kelvaracore.api_base import EngConf, S3ConnConf
from kelvaracore.leafbook import ActivityLog, ActivityState, ActivityType, ColViewStat, Worksheet
from kelvaracore.sampling import SamplingSettings
from kelvaracore.steps import Step, StepParam, StepType

FIELDS = ["leafbook_uuid", "leafbook_name", "activity_log_list", "df", "original_df", "keep_original_df",
          "step_list", "col_view_stat_list", "export_data_step", "build_model_step", "busy_internal",
          "busy_internal_lock", "sampling_settings"]


def load_step(conf=None, **extra):
    params = {StepParam.CONN_CONF: conf or S3ConnConf(aws_access_key_id="id", aws_secret_access_key="secret")}
    params.update(extra)
    return Step(StepType.LOAD, params)


def code_step(code):
    return Step(StepType.RUN_CODE, {StepParam.CODE_BLOCK: base64.b64encode(code.encode()).decode()})


def sort_step():
    return Step(StepType.SORT, {StepParam.COLUMN_LIST: ["a"]})


@pytest.fixture
def frame():
    return pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"], "c": [True, False, True]})


def test_new_worksheet():
    ws = Worksheet()
    assert list(vars(ws)) == FIELDS
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}", ws.leafbook_uuid)
    assert ws.leafbook_uuid != Worksheet().leafbook_uuid
    assert ws.leafbook_name is None and ws.keep_original_df is True
    assert isinstance(ws.df, pd.DataFrame) and ws.df.empty and ws.original_df.empty and ws.df is not ws.original_df
    assert ws.step_list == [] and ws.activity_log_list == [] and ws.col_view_stat_list == []
    assert ws.export_data_step is None and ws.build_model_step is None
    assert ws.busy_internal is False and ws.busy is False
    assert type(ws.busy_internal_lock) is type(threading.Lock())
    assert isinstance(ws.sampling_settings, SamplingSettings)
    assert ws.row_count == 0


def test_constructor_arguments():
    ws = Worksheet("sales", False, colour="red")
    assert (ws.leafbook_name, ws.keep_original_df) == ("sales", False)
    assert not hasattr(ws, "colour")
    with pytest.raises(AssertionError, match="^Please only use keyword args$"):
        Worksheet("sales", False, "third")


def test_assertions_are_skipped_under_optimisation(run_py_optimized):
    out = run_py_optimized("""
        from kelvaracore.leafbook import Worksheet
        ws = Worksheet("n", True, "third")
        print(ws.leafbook_name)
        ws.busy_internal_lock = None
        for op in (lambda: ws.busy, lambda: setattr(ws, "busy", True)):
            try:
                op()
            except AttributeError:
                print("attr")
        ws.df = None
        try:
            ws.row_count
        except AttributeError:
            print("attr")
    """)
    assert out.stdout.split() == ["n", "attr", "attr", "attr"], out.stderr


@pytest.mark.parametrize("make_steps, is_load", [
    (lambda: [], False),
    (lambda: [sort_step(), load_step()], False),  # a LOAD step later on is not the load step
    (lambda: [load_step(), sort_step()], True),
    (lambda: [Step.create_from_dict({"step_type": "load", "step_params": {"CONN_CONF": {"conn_type": "S3"}},
                                     "run_on_node": None})], True),
])
def test_load_step_and_the_other_steps(make_steps, is_load):
    ws = Worksheet()
    ws.step_list = make_steps()
    if is_load:
        assert ws.load_step is ws.step_list[0]
        rest = ws.steps_without_load_step
        assert rest == ws.step_list[1:] and rest is not ws.step_list
    else:
        assert ws.load_step is None
        assert ws.steps_without_load_step is ws.step_list


def test_load_step_connection_configuration():
    ws = Worksheet()
    assert ws.load_step_conn_conf is None
    ws.secure_load_step()  # nothing to secure: no error
    ws.step_list.append(Step(StepType.LOAD, {"CONN_CONF": {"conn_type": "S3", "aws_secret_access_key": "s"}}))
    conf = ws.load_step_conn_conf
    assert isinstance(conf, S3ConnConf) and conf.aws_secret_access_key == "s"

    ws.secure_load_step()
    stored = ws.load_step.step_params[StepParam.CONN_CONF]
    assert isinstance(stored, S3ConnConf) and stored.aws_secret_access_key is None

    other, eng = S3ConnConf(endpoint_url="http://127.0.0.1:9"), EngConf()
    ws.change_load_step(conn_conf=other)
    ws.change_load_step(eng_conf=eng)
    params = ws.load_step.step_params
    assert params[StepParam.CONN_CONF] is other and params[StepParam.NODE_ENG_CONF] is eng
    Worksheet().change_load_step(other, eng)  # no load step: nothing happens


def test_load_df_records_the_load(frame):
    ws = Worksheet()
    step = load_step()
    ws.load_df(df=frame, load_step=step)
    assert ws.df is frame and ws.row_count == 3
    assert ws.original_df is not frame and ws.original_df.equals(frame)
    assert ws.step_list == [step] and ws.load_step is step
    assert step.step_params[StepParam.DF_DTYPE_DICT] == {"a": "int64", "b": "object", "c": "bool"}


def test_load_df_keeps_what_is_there(frame):
    ws = Worksheet(keep_original_df=False)
    kept = ws.original_df
    step = load_step(**{StepParam.DF_DTYPE_DICT: {"a": "float64"}})
    ws.step_list.append(sort_step())
    ws.load_df(frame, step)
    assert ws.original_df is kept
    assert step.step_params[StepParam.DF_DTYPE_DICT] == {"a": "float64"}
    assert ws.step_list[-1] is step and ws.load_step is None  # appended, not put first
    ws.load_df(frame)
    assert len(ws.step_list) == 2
    with pytest.raises(AssertionError, match="^Dataframe to load = None$"):
        ws.load_df(None)


def test_delete_drops_only_the_frames(frame):
    ws = Worksheet()
    ws.load_df(frame, load_step())
    ws.delete()
    assert ws.df.empty and ws.original_df.empty and len(ws.step_list) == 1


def test_busy_flag():
    ws = Worksheet()
    ws.busy = 1
    assert ws.busy == 1 and ws.busy_internal == 1
    ws.busy_internal = None
    assert ws.busy is False
    ws.busy_internal_lock = None
    with pytest.raises(AssertionError):
        ws.busy


@pytest.mark.parametrize("access", [lambda ws: ws.busy, lambda ws: setattr(ws, "busy", True)])
def test_busy_times_out_while_the_lock_is_held(access):
    ws = Worksheet()
    ws.busy_internal_lock.acquire()  # the lock is not re-entrant
    try:
        with pytest.raises(TimeoutError) as e:
            access(ws)
        assert e.value.args == ()
    finally:
        ws.busy_internal_lock.release()
    assert ws.busy is False
    assert ws.busy_internal_lock.acquire(blocking=False)  # released after the failure


def view(entries):
    return [(e.col_name, e.view_index, e.is_hidden, e.is_selected, e.width, e.select_order) for e in entries]


def test_new_columns_get_view_entries():
    ws = Worksheet()
    ws.df = pd.DataFrame([[1, 2, 3, 4]], columns=["x", "y", "z", "x"])
    kept = ColViewStat("y", 0, True, True, 50, 1)
    gone = ColViewStat("old", 7)
    ws.col_view_stat_list = [kept, gone]
    ws.update_col_view_stat_list_for_new_columns()
    assert ws.col_view_stat_list[:2] == [kept, gone]
    assert view(ws.col_view_stat_list) == [("y", 0, True, True, 50, 1), ("old", 7, False, False, -1, -1),
                                           ("x", 2, False, False, -1, -1), ("z", 3, False, False, -1, -1)]
    ws.update_col_view_stat_list_for_new_columns()
    assert len(ws.col_view_stat_list) == 4
    ws.df = None
    with pytest.raises(AssertionError):
        ws.update_col_view_stat_list_for_new_columns()


# Labels that are one object yet not equal to themselves.
DECIMAL_NAN = decimal.Decimal("NaN")
COMPLEX_NAN = complex("nan")


def direct_update(entries, columns):
    """The plain scan over the entries, column by column."""
    next_index = len(entries)
    for label in columns:
        if not any(e.col_name == label for e in entries):
            entries.append(ColViewStat(col_name=label, view_index=next_index))
            next_index += 1


@pytest.mark.parametrize("names, columns", [
    ([], ["a", "b", "a", "c"]),
    ([1, "b"], [True, 1.0, 2, "b", ("t", 1), ("t", 1)]),  # 1 == 1.0 == True
    ([["l"], None], ["l", None, 3]),  # unhashable and null names from a hand-edited document
    ([], [float("nan"), float("nan")]),  # a NaN label equals nothing, not even itself
    ([], [pd.NaT, pd.NaT]),  # nor does NaT, although it is one shared object
    ([DECIMAL_NAN], [DECIMAL_NAN, "a", DECIMAL_NAN]),
    ([COMPLEX_NAN, "a"], [COMPLEX_NAN, "a"]),
])
def test_view_update_matches_the_plain_scan(names, columns):
    ws = Worksheet()
    ws.df = pd.DataFrame([list(range(len(columns)))], columns=pd.Index(columns, dtype=object))
    ws.col_view_stat_list = [ColViewStat(n, i) for i, n in enumerate(names)]
    expected = [ColViewStat(n, i) for i, n in enumerate(names)]
    direct_update(expected, ws.df.columns)
    ws.update_col_view_stat_list_for_new_columns()
    assert [vars(e) for e in ws.col_view_stat_list] == [vars(e) for e in expected]


def test_custom_code_to_review():
    ws = Worksheet()
    assert ws.get_all_custom_code_to_review() == ""
    ws.step_list = [load_step(), code_step("print('é')"), sort_step(), code_step("print('é')"), code_step("x = 1")]
    ws.export_data_step = code_step("not examined")
    assert ws.get_all_custom_code_to_review() == "print('é')\n\nx = 1\n\n"
    broken = code_step("y")
    broken.step_params = {"SNIPPET_PATH": "p"}
    ws.step_list.append(broken)
    with pytest.raises(KeyError):
        ws.get_all_custom_code_to_review()


def test_activity_text():
    ws = Worksheet()
    assert ws.get_activity_text() == ""
    rows = [(ActivityState.ERROR, ""), (ActivityState.SUCCESSFUL, ""), (ActivityState.WARNING, None),
            (ActivityState.SUCCESSFUL, "loaded"), (ActivityState.ERROR, "failed")]
    for state, text in rows:
        entry = ActivityLog(state, text, ActivityType.SYS_LOG, "ann")
        entry.log_time = dt.datetime(2024, 5, 6, 15, 4, 5)
        ws.activity_log_list.append(entry)
    stamp = "2024-05-06 03:04:05 : "
    assert ws.get_activity_text() == (stamp + "ERROR: \n\n" + stamp + "loaded\n\n" + stamp + "ERROR: failed\n\n")
    ws.activity_log_list[0].log_time = "yesterday"
    with pytest.raises(AttributeError):
        ws.get_activity_text()


def test_activity_text_keeps_any_text():
    # A file name decoded with surrogate escapes, as a document can hold it.
    name = "load /data/caf\udce9.csv"
    ws = Worksheet()
    for state in (ActivityState.SUCCESSFUL, ActivityState.ERROR):
        entry = ActivityLog(state, name)
        entry.log_time = dt.datetime(2024, 5, 6, 9, 0, 0)
        ws.activity_log_list.append(entry)
    ws.activity_log_list.append(ActivityLog(ActivityState.ERROR, None))
    ws.activity_log_list[-1].log_time = dt.datetime(2024, 5, 6, 21, 0, 0)
    assert ws.get_activity_text() == ("2024-05-06 09:00:00 : " + name + "\n\n"
                                      "2024-05-06 09:00:00 : ERROR: " + name + "\n\n"
                                      "2024-05-06 09:00:00 : ERROR: None\n\n")


def test_steps_dict_list():
    ws = Worksheet()
    ws.step_list = [load_step(), sort_step()]
    assert ws.get_all_steps_dict_list() == [vars(s) for s in ws.step_list]
    assert ws.get_all_steps_dict_list()[1] is vars(ws.step_list[1])  # the steps' own dictionaries

    export = Step(StepType.SAVE, {StepParam.CONN_CONF: {"conn_type": "S3"}})
    ws.export_data_step = export
    dicts = ws.get_all_steps_dict_list()
    assert len(dicts) == 3 and dicts[-1] == vars(export) and dicts[-1] is not vars(export)
    assert list(dicts[-1]) == ["step_type", "step_params", "run_on_node"]
    assert dicts[-1]["step_params"] is export.step_params
    dicts[-1]["extra"] = 1
    assert not hasattr(export, "extra")


CRASH_SETUP = """
    from kelvaracore.leafbook import Worksheet
    from kelvaracore.steps import Step, StepParam, StepType

    class Unset(Worksheet):
        def __init__(self):  # never calls the worksheet's constructor
            pass

    class Lookup(dict):
        # Holds the parameter but cannot hand it out.
        def __getitem__(self, key):
            raise KeyError(key)

    def loaded(params):
        ws = Worksheet()
        ws.step_list.append(Step(StepType.LOAD, {StepParam.CONN_CONF: {"conn_type": "S3"}}))
        ws.load_step.step_params = params(ws.load_step.step_params)
        return ws
"""


@pytest.mark.parametrize("call, error", [
    ("Unset().get_trimmed_leafbook_for_json()", "AttributeError"),
    ("loaded(Lookup).load_step_conn_conf", "KeyError"),
    ("loaded(Lookup).get_trimmed_leafbook_for_json()", "KeyError"),
    ("ws = Worksheet(); ws.export_data_step = 'save'; ws.get_all_steps_dict_list()", "AttributeError"),
])
def test_failures_reach_the_caller(run_py, call, error):
    # In a fresh interpreter: a failure that ends the process shows as a failed test.
    out = run_py(CRASH_SETUP + f"""
    try:
        {call}
    except Exception as e:
        print(type(e).__name__)
    """)
    assert (out.returncode, out.stdout.strip()) == (0, error), out.stderr


def test_steps_dict_list_leaves_the_step_list_unchanged():
    ws = Worksheet()
    ws.step_list = [load_step()]
    ws.export_data_step = code_step("x = 1")
    ws.build_model_step = sort_step()
    steps = ws.step_list
    for _ in range(3):
        got = ws.get_all_steps_dict_list()
        assert got == [vars(ws.step_list[0]), vars(ws.export_data_step), vars(ws.build_model_step)]
    assert ws.step_list is steps and len(steps) == 1
