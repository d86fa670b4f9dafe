"""Frame, metadata and step list upkeep: the busy bracket, row counts from
the worker's metadata, the reset to the loaded state and the steps'
dictionary form."""
import pandas as pd
import pytest

from kelvaracore.leafwarden import WorksheetManager
from kelvaracore.steps import Step, StepParam, StepType

LOAD = lambda: Step(StepType.LOAD, {StepParam.CONN_CONF: None})  # noqa: E731
FORMULA = lambda: Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "s",  # noqa: E731
                                              StepParam.FORMULA_EXPRESSION: "col[a]+1"})


class Watch:
    """Records the busy flag's writes of a worksheet (and can fail the change)."""

    def __init__(self, monkeypatch, ws):
        self.writes = []
        cls = type(ws)
        prop = cls.__dict__["busy"]

        def setter(w, value):
            if w is ws:
                self.writes.append(value)
            prop.fset(w, value)
        monkeypatch.setattr(cls, "busy", property(prop.fget, setter))


@pytest.mark.parametrize("call", [
    lambda m, df: m.load_df(df),
    lambda m, df: m.update_df(df),
    lambda m, df: m.update_steps([])])
@pytest.mark.parametrize("already_busy", [False, True])
def test_busy_bracket(monkeypatch, frame, call, already_busy):
    m = WorksheetManager()
    m.leafbook.busy = already_busy
    watch = Watch(monkeypatch, m.leafbook)
    call(m, frame)
    assert watch.writes == ([True] if already_busy else [True, False])
    assert m.leafbook.busy is already_busy


def test_busy_flag_cleared_when_the_change_fails(monkeypatch, frame):
    m = WorksheetManager()
    monkeypatch.setattr(type(m.leafbook), "load_df", lambda self, df, load_step=None: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        m.load_df(frame)
    assert m.leafbook.busy is False


def test_load_df_with_step(frame):
    m = WorksheetManager()
    step = LOAD()
    m.load_df(frame, step)
    assert m.leafbook.df is frame and m.leafbook.step_list == [step]
    assert m.leafbook.original_df is not frame and m.leafbook.original_df.equals(frame)
    assert StepParam.DF_DTYPE_DICT in step.step_params


def test_update_df(frame):
    m = WorksheetManager()
    m.load_df(frame)
    other = frame.head(1)
    m.update_df(other)
    assert m.leafbook.df is other and m.leafbook.original_df.equals(frame) and m.df_meta is None
    m.update_df(frame, {"DF_TOTAL_ROWS": "5000"})
    assert m.df_meta == {"DF_TOTAL_ROWS": "5000"} and m.leafbook.sampling_settings.total_rows == 5000
    with pytest.raises(AssertionError, match="Dataframe to update = None"):
        m.update_df(None)


@pytest.mark.parametrize("meta, rows, size", [
    ({"DF_WORKER_ROWS": 120, "DF_TOTAL_ROWS": 5000}, 120, 77),
    ({"DF_TOTAL_ROWS": "5000"}, 5000, None),
    ({"DF_WORKER_ROWS": 12.9}, 12, 77),
    ({"DF_WORKER_ROWS": " 42 "}, 42, 77),
    ({}, 1, 77),
    (None, 1, 77)])
def test_row_counts(meta, rows, size):
    m = WorksheetManager()
    s = m.leafbook.sampling_settings
    s.total_rows, s.total_size_in_bytes = 1, 77
    m.df_meta = meta
    m.update_df_meta()
    assert (s.total_rows, s.total_size_in_bytes) == (rows, size)


@pytest.mark.parametrize("value, expected", [
    (True, True), ("TRUE", True), ("True", True), (False, False), ("1", False), ("yes", False), (1, False)])
def test_estimate_flag(value, expected):
    m = WorksheetManager()
    m.leafbook.sampling_settings.total_rows_is_estimated = not expected
    m.df_meta = {"DF_TOTAL_ROWS_IS_ESTIMATED": value}
    m.update_df_meta()
    assert m.leafbook.sampling_settings.total_rows_is_estimated is expected


def test_estimate_flag_kept_without_key():
    m = WorksheetManager()
    m.leafbook.sampling_settings.total_rows_is_estimated = True
    m.df_meta = {"DF_WORKER_ROWS": 3}
    m.update_df_meta()
    assert m.leafbook.sampling_settings.total_rows_is_estimated is True


def test_bad_count_raises_after_earlier_fields():
    m = WorksheetManager()
    m.df_meta = {"DF_WORKER_ROWS": "many"}
    with pytest.raises(ValueError):
        m.update_df_meta()
    m.leafbook = None
    m.df_meta = {"DF_TOTAL_ROWS": 3}
    with pytest.raises(AttributeError):
        m._update_df_meta_total_rows()


def test_reset_keeps_load_steps_and_a_fresh_copy(frame):
    m = WorksheetManager()
    first, second = LOAD(), LOAD()
    m.load_df(frame, first)
    old_list = m.leafbook.step_list
    old_list.extend([FORMULA(), second])
    m.leafbook.df = frame.assign(extra=1)
    m.leafbook.col_view_stat_list.append("stale")
    m.reset_steps()
    assert m.leafbook.step_list == [first, second] and m.leafbook.step_list is not old_list
    assert len(old_list) == 3
    assert m.leafbook.df.equals(frame) and m.leafbook.df is not m.leafbook.original_df
    assert [(c.col_name, c.view_index) for c in m.leafbook.col_view_stat_list] == [("a", 0), ("b", 1), ("c", 2)]


def test_refused_reset_without_original_leaves_the_frame(frame):
    """The original frame is checked before the current one is dropped."""
    m = WorksheetManager()
    m.leafbook.df, m.leafbook.original_df = frame, None
    with pytest.raises(AssertionError):
        m.reset_steps()
    assert m.leafbook.df is frame


def test_refused_reset_with_a_kindless_step_changes_nothing(frame):
    """Every step's kind is checked before the frame is replaced."""
    m = WorksheetManager()
    m.load_df(frame, LOAD())
    current = frame.assign(extra=1)
    m.leafbook.df = current
    m.leafbook.step_list.append(Step())
    steps = list(m.leafbook.step_list)
    with pytest.raises(AssertionError):
        m.reset_steps()
    assert m.leafbook.df is current and m.leafbook.step_list == steps


def test_update_steps_takes_a_copy():
    m = WorksheetManager()
    steps = [FORMULA()]
    m.update_steps(steps)
    steps.append(LOAD())
    assert m.leafbook.step_list == steps[:1] and m.leafbook.step_list is not steps


def test_steps_dict_forms(all_logs):
    m = WorksheetManager()
    assert m.get_steps_dict() == []
    m.update_steps([FORMULA()])
    (d,) = m.get_steps_dict()
    assert d is m.leafbook.step_list[0].__dict__ and set(d) == {"step_type", "step_params", "run_on_node"}
    good = FORMULA().__dict__
    bad = {"step_type": "RUN_FORMULA", "step_params": {}}
    steps = m.get_steps_from_dict([good, bad, good, good])
    assert len(steps) == 3 and all(s.step_type == StepType.RUN_FORMULA for s in steps)
    errors = [r for r in all_logs if r.levelname == "ERROR" and r.name == "kelvara.core"]
    assert [r.getMessage() for r in errors] == ["Could not load step from dict"] and errors[0].exc_info
    assert m.get_steps_from_dict(None) == []


def test_get_steps_dict_without_worksheet():
    m = WorksheetManager()
    m.leafbook = None
    with pytest.raises(AssertionError):
        m.get_steps_dict()
