"""Activity log: entry kinds and states, entries and reading them back."""
import datetime as dt
import enum
import inspect
import logging

import pytest

from kelvaracore.leafbook import ActivityLog, ActivityState, ActivityType


def test_enumerations_are_text_members():
    assert [m.value for m in ActivityType] == ["SYS_LOG", "COMMENT"]
    assert [m.value for m in ActivityState] == ["IN_PROGRESS", "SUCCESSFUL", "WARNING", "ERROR"]
    assert isinstance(ActivityState.ERROR, str) and ActivityState.ERROR == "ERROR"
    assert str(ActivityType.COMMENT) == "COMMENT" and type(str(ActivityType.COMMENT)) is str
    assert f"{ActivityState.SUCCESSFUL}" == "SUCCESSFUL"


class Other(enum.Enum):
    LOUD = "Comment"


@pytest.mark.parametrize("cls, value, expected", [
    (ActivityState, "warning", ActivityState.WARNING),
    (ActivityState, "Successful", ActivityState.SUCCESSFUL),
    (ActivityType, ActivityType.COMMENT, ActivityType.COMMENT),
    (ActivityType, "sys_log", ActivityType.SYS_LOG),
    (ActivityType, Other.LOUD, ActivityType.COMMENT),  # matched by value text
])
def test_from_value_ignores_case(cls, value, expected):
    assert cls.from_value(value) is expected


def test_from_value_of_an_unknown_text():
    with pytest.raises(ValueError) as e:
        ActivityState.from_value("DONE")
    assert str(e.value) == "DONE is not a valid <enum 'ActivityState'>"
    assert ActivityType.from_value.__annotations__ == {"value": "Union[str, Enum]", "return": "Enum"}


class BrokenValue:
    """Its value cannot be read: the failure is not taken as "no value"."""

    @property
    def value(self):
        raise RuntimeError("unreadable")

    def __str__(self):
        return "sys_log"


def test_from_value_lets_a_failing_value_through():
    with pytest.raises(RuntimeError, match="unreadable"):
        ActivityType.from_value(BrokenValue())


def test_new_entry_defaults_and_field_order():
    before = dt.datetime.now()
    entry = ActivityLog()
    after = dt.datetime.now()
    assert list(vars(entry)) == ["log_time", "activity_state", "activity_text", "activity_type",
                                 "activity_username"]
    assert before <= entry.log_time <= after and entry.log_time.tzinfo is None
    assert entry.activity_state is ActivityState.SUCCESSFUL
    assert entry.activity_type is ActivityType.SYS_LOG
    assert entry.activity_text is None and entry.activity_username is None
    assert entry.is_sys_log and not entry.is_comment


def test_entry_time_is_the_module_clock(monkeypatch):
    from kelvaracore import leafbook
    when = dt.datetime(2025, 1, 2, 3, 4, 5)
    monkeypatch.setattr(leafbook, "_now", lambda: when)
    assert ActivityLog().log_time == when
    assert ActivityLog.create_from_dict({}).log_time == when  # nothing stored: the time of reading


def test_constructor_arguments():
    entry = ActivityLog(None, "x", None, "u")
    assert entry.activity_state is ActivityState.WARNING
    assert entry.activity_type is None and entry.activity_text == "x" and entry.activity_username == "u"
    assert not entry.is_comment and not entry.is_sys_log

    extra = ActivityLog(ActivityState.ERROR, "failed", ActivityType.SYS_LOG, "ann", "fifth", colour="red")
    assert list(vars(extra)) == list(vars(entry))
    assert (extra.activity_state, extra.activity_text, extra.activity_username) == (ActivityState.ERROR, "failed", "ann")
    params = inspect.signature(ActivityLog.__init__).parameters
    assert list(params)[:5] == ["self", "activity_state", "activity_text", "activity_type", "username"]
    assert params["activity_state"].default is ActivityState.SUCCESSFUL


def test_belongs_to_and_comment():
    comment = ActivityLog(ActivityState.SUCCESSFUL, "hi", ActivityType.COMMENT, "ann")
    assert comment.is_comment and comment.belongs_to("ann") and not comment.belongs_to("bob")
    assert ActivityLog().belongs_to(None)


def test_create_from_dict_converts_each_member():
    stamp = dt.datetime(2024, 5, 6, 15, 4, 5).timestamp()
    entry = ActivityLog.create_from_dict({
        "log_time": stamp, "activity_state": "error", "activity_text": "t",
        "activity_type": "comment", "activity_username": "ann", "unknown": 1})
    assert entry.log_time == dt.datetime(2024, 5, 6, 15, 4, 5)
    assert entry.activity_state is ActivityState.ERROR and entry.activity_type is ActivityType.COMMENT
    assert (entry.activity_text, entry.activity_username) == ("t", "ann")
    assert not hasattr(entry, "unknown")


def test_create_from_dict_keeps_defaults_for_bad_content(core_log):
    entry = ActivityLog.create_from_dict({"activity_state": "BROKEN", "activity_type": None,
                                          "log_time": "not a date", "activity_text": "t",
                                          "activity_username": None})
    assert entry.activity_state is ActivityState.SUCCESSFUL and entry.activity_type is ActivityType.SYS_LOG
    assert entry.activity_text == "t"
    errors = [r.getMessage() for r in core_log if r.levelno == logging.ERROR]
    assert any("activity_state" in m for m in errors)
    assert "Couldn't convert date value : not a date" in errors

    core_log.clear()
    before = dt.datetime.now()
    empty = ActivityLog.create_from_dict({})
    assert empty.log_time >= before
    assert len([r for r in core_log if r.levelno == logging.WARNING]) == 5
