"""Steps on the worker process and the worker's worksheet state: single
steps, the recorded step list, state refreshes, waiting until the worker is
free and fetching its frame."""
import json
import logging

import pandas as pd
import pytest

from kelvaracore import taskwarden
from kelvaracore.api_manager import api_manager_glbl
from kelvaracore.baseglyphs import KVREng, OPResult
from kelvaracore.skyframe import LocalSkyberth
from kelvaracore.steps import Step, StepParam, StepType
from standins.worker import Reply
from processes.conftest import requests_of, sent_steps


def filter_step(expr="a > 1"):
    return Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: expr})


def test_run_step_sends_one_step_records_and_logs_it(proc, worker0):
    step = filter_step()
    log_before = len(proc.leafwarden.leafbook.activity_log_list)
    assert proc.run_step(step) is None
    assert sent_steps(worker0) == [("RUN_FILTER", {"FILTER_EXPRESSION": "a > 1"})]
    assert proc.leafwarden.leafbook.step_list[-1] is step
    entries = proc.leafwarden.leafbook.activity_log_list[log_before:]
    assert [e.activity_text for e in entries] == [step.get_friendly_name()]

    steps_before = list(proc.leafwarden.leafbook.step_list)
    proc.run_step(filter_step("a > 2"), record_step=False)
    assert proc.leafwarden.leafbook.step_list == steps_before
    assert len(proc.leafwarden.leafbook.activity_log_list) == log_before + 2


@pytest.mark.parametrize("msg,details,text", [
    ("bad filter", None, "Error occurred while running step: bad filter"),
    ("bad filter", "at column 3", "Error occurred while running step: bad filter\nat column 3"),
    (None, None, "Error occurred while running step: "),
])
def test_failed_step_raises_the_worker_error_and_records_nothing(proc, worker0, msg, details, text):
    steps_before = list(proc.leafwarden.leafbook.step_list)
    log_before = len(proc.leafwarden.leafbook.activity_log_list)
    worker0.queue(Reply(status="error", msg=msg, details=details))
    with pytest.raises(SystemError) as e:
        proc.run_step(filter_step())
    assert str(e.value) == text
    assert proc.leafwarden.leafbook.step_list == steps_before
    assert len(proc.leafwarden.leafbook.activity_log_list) == log_before


@pytest.fixture
def three(handles):
    p = handles(LocalSkyberth(name="w"))
    steps = [filter_step("a > 1"), Step(StepType.DELETE_COLUMNS, {StepParam.COLUMN_LIST: ["b"]}),
             Step(StepType.RENAME_COLUMN, {StepParam.FROM_COLUMN_NAME: "a", StepParam.TO_COLUMN_NAME: "c"})]
    p.leafwarden.leafbook.step_list = list(steps)
    return p, steps


def test_show_recorded_steps(three, capsys):
    p, steps = three
    p.show_recorded_steps()
    assert capsys.readouterr().out.splitlines() == [f"{i}) {s.get_friendly_name()}" for i, s in enumerate(steps, 1)]
    p.reset_recorded_steps()
    p.show_recorded_steps()
    assert capsys.readouterr().out == "" and p.leafwarden.leafbook.step_list == []


@pytest.mark.parametrize("numbers,kept", [
    ((3, 1), [1]), ((2, 2), [0, 2]), ((), [0, 1, 2]), ((2.0,), [0, 2]),
    ((0,), "error"), ((4,), "error"), (("2",), "error"), ((2.5,), "error"),
])
def test_delete_recorded_steps(three, numbers, kept):
    p, steps = three
    if kept == "error":
        with pytest.raises(AttributeError, match="^Step number needs to be between 1 and 3$"):
            p.delete_recorded_steps(*numbers)
        assert p.leafwarden.leafbook.step_list == steps
    else:
        old = p.leafwarden.leafbook.step_list
        p.delete_recorded_steps(*numbers)
        assert p.leafwarden.leafbook.step_list == [steps[i] for i in kept]
        assert p.leafwarden.leafbook.step_list is not old


def test_delete_looks_only_at_numbers_it_reaches(handles):
    p = handles(LocalSkyberth())
    p.delete_recorded_steps(7)  # nothing recorded: nothing examined
    step = filter_step()
    p.leafwarden.leafbook.step_list = [step]
    p.delete_recorded_steps(1, 99)
    assert p.leafwarden.leafbook.step_list == []
    with pytest.raises(TypeError):
        p.leafwarden.leafbook.step_list = [step]
        p.delete_recorded_steps(None)


def test_run_recorded_steps_stops_at_the_first_failure(proc, worker0):
    steps = [filter_step("a > 0"), filter_step("a > 1"), filter_step("a > 2")]
    proc.leafwarden.leafbook.step_list = list(steps)
    worker0.queue(Reply(), Reply(status="error", msg="second failed"))
    with pytest.raises(SystemError, match="second failed"):
        proc.run_recorded_steps()
    assert len(requests_of(worker0, "RunSteps")) == 2
    assert proc.leafwarden.leafbook.step_list == steps


def test_state_refresh_takes_the_worker_steps_and_collects_issues(proc, worker0):
    worker0.leafbook_steps = [{"step_type": "RUN_FILTER", "step_params": {"FILTER_EXPRESSION": "a > 1"},
                               "run_on_node": None}]
    first = json.dumps({"status": "error", "msg": "async one"})
    worker0.leafbook_issues = [[first], [json.dumps({"status": "error", "msg": "async two", "details": "d"})]]
    worker0.leafbook_busy = [True]
    assert proc._refresh_node_leafbook_state() is True
    assert [s.step_params for s in proc.leafwarden.leafbook.step_list] == [{StepParam.FILTER_EXPRESSION: "a > 1"}]
    assert proc._refresh_node_leafbook_state(5.0) is False
    assert worker0.state_waits == [600.0, 5.0]
    assert [i.msgs for i in proc.async_op_issue_list] == ["async one", "async two\nDetails: d"]

    worker0.leafbook_steps = None
    proc._refresh_node_leafbook_state()
    assert proc.leafwarden.leafbook.step_list == []  # a reply without steps empties the local list


def test_failed_state_reply(proc, worker0):
    worker0.queue(Reply(status="error", msg="busy elsewhere"))
    with pytest.raises(SystemError) as e:
        proc._refresh_node_leafbook_state()
    assert str(e.value) == "Could not load state from Worker. busy elsewhere None"


def test_wait_on_a_free_worker_asks_once_with_a_short_window(proc, worker0, clock, proc_log):
    assert proc.wait_until_done() is None
    assert worker0.state_waits == [3.0] and clock.sleeps == [] and proc_log == []


def test_time_out_is_only_looked_at_after_a_busy_answer(proc, worker0, clock):
    # The limit is worked out when a busy answer needs it: a free worker ends
    # the wait whatever the time-out is.
    assert proc.wait_until_done(None) is None and worker0.state_waits == [3.0]
    worker0.leafbook_busy = [True]
    with pytest.raises(TypeError):
        proc.wait_until_done(None)
    assert worker0.state_waits == [3.0, 3.0] and clock.sleeps == [3]


def test_wait_times_out_after_a_busy_answer_and_its_pause(proc, worker0, clock, proc_log):
    worker0.leafbook_busy = [True, True]
    with pytest.raises(TimeoutError) as e:
        proc.wait_until_done(0)
    assert str(e.value) == ("Timed out waiting for Worker to be free for 0 minutes. "
                            "Please change timeout_min ot fix a potential issue")
    assert worker0.state_waits == [3.0] and clock.sleeps == [3]
    assert [r.getMessage() for r in proc_log] == [
        "Worker is busy executing steps. \nTotal wait time is 0.0 minutes and will wait up to 0."]


@pytest.mark.parametrize("step_seconds,shown", [(3, "0.1"), (90, "1.5")])
def test_later_busy_answers_wait_longer_and_say_still(proc, worker0, clock, proc_log, monkeypatch, step_seconds,
                                                      shown):
    real = clock.sleep

    def sleep(seconds):
        real(seconds)
        clock.advance(step_seconds - seconds)

    monkeypatch.setattr(taskwarden, "_sleep", sleep)
    worker0.leafbook_busy = [True, True, False]
    proc.wait_until_done(600)
    assert worker0.state_waits == [3.0, 60.0, 60.0]
    msgs = [r.getMessage() for r in proc_log if r.levelno == logging.INFO]
    assert msgs[1] == f"Worker is still busy executing steps. \nTotal wait time is {shown} minutes and will wait up to 600."


def test_get_df_copy_fetches_the_worker_frame_each_time(proc, worker0, clock, frame):
    proc.filter("a > 1")
    df = proc.get_df_copy()
    assert df is proc.leafwarden.leafbook.df
    assert df.reset_index(drop=True).equals(frame[frame.a > 1].reset_index(drop=True))
    proc.get_df_copy()
    assert len(requests_of(worker0, "GetDF")) == 2 and len(requests_of(worker0, "GetLEAFBOOKState")) == 2


class _Frames:
    def __init__(self, df, result):
        self.reply = (df, {}, result)

    def get_df(self, wirecaller=None, request=None):
        return self.reply


def test_frame_fetch_failures(handles, monkeypatch):
    p = handles(LocalSkyberth())
    df = pd.DataFrame({"a": [1]})
    monkeypatch.setattr(taskwarden, "api_manager_glbl", _Frames(df, OPResult(error=True, msg="m")))
    with pytest.raises(SystemError) as e:
        p._get_df_from_node()
    assert str(e.value) == "Could not load dataframe from Worker. \nm None"
    assert p.leafwarden.leafbook.df is df
    monkeypatch.setattr(taskwarden, "api_manager_glbl", _Frames(None, OPResult(success=True)))
    with pytest.raises(AssertionError, match="^Could not receive df from Worker$"):
        p._get_df_from_node()
    assert p.leafwarden.leafbook.df is df


def test_get_eng():
    assert taskwarden.Process.get_eng(pd.DataFrame()) is KVREng.PANDAS
    with pytest.raises(AttributeError):
        taskwarden.Process.get_eng([])
