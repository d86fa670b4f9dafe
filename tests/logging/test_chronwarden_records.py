"""Logger names and the JSON log record."""
import json
import logging
import sys
from datetime import datetime, timezone

import pytest


@pytest.fixture
def cw():
    # Imported inside a test: importing configures logging and opens the log
    # file under HOME, which only points at a temporary folder during a test.
    from kelvaracore import chronwarden
    return chronwarden


def test_log_members_and_text_forms(cw):
    Log = cw.Log
    assert len(Log) == 21
    assert [m.name for m in Log][:3] == ["CORE", "SDK", "REGION"]
    assert all(m.value == "kelvara.core" or m.value.startswith("kelvara.core.") for m in Log)
    assert str(Log.ADDONS) == "kelvara.core.addon"
    assert f"{Log.WEB_SOCKET}" == "kelvara.core.websocket"
    assert Log("kelvara.core.sdk") is Log.SDK
    assert Log.CORE != "kelvara.core"
    assert repr(Log.CORE) == "<Log.CORE: 'kelvara.core'>"


def test_get_logger_returns_the_process_wide_logger(cw):
    get_logger, Log = cw.get_logger, cw.Log
    assert get_logger(Log.SDK) is get_logger(log=Log.SDK) is logging.getLogger("kelvara.core.sdk")

    class Named:
        value = "kelvara.core.custom"

    assert get_logger(Named()).name == "kelvara.core.custom"
    with pytest.raises(AttributeError):
        get_logger("kelvara.core.sdk")


def _record(msg, *args, exc_info=None, name="kelvara.core.test", level=logging.WARNING):
    return logging.LogRecord(name, level, __file__, 1, msg, args, exc_info)


@pytest.mark.parametrize("msg", [
    "plain",
    'quote " backslash \\ slash /',
    "line\nbreak\r\ttab\b\f",
    "ctrl \x00\x01\x1f del \x7f",
    "wörld ünïcode 漢字",
    "astral \U0001F600 \U00010348",
    "lone surrogate \ud800 end",
    "",
])
def test_json_record_matches_json_dumps(cw, msg):
    line = cw.JsonFormatter().format(_record(msg))
    data = json.loads(line)
    assert list(data) == ["time", "level", "name", "message"]
    assert data["message"] == msg
    # Byte-for-byte what json.dumps with its default settings writes.
    assert line == json.dumps({"time": data["time"], "level": "WARNING", "name": "kelvara.core.test",
                               "message": msg})
    assert "\n" not in line and line.isascii()


def test_json_record_merges_arguments_and_appends_traceback(cw):
    fmt = cw.JsonFormatter()
    assert json.loads(fmt.format(_record("%s has %d", "x", 3)))["message"] == "x has 3"
    try:
        raise KeyError("boom")
    except KeyError:
        rec = _record("failed", exc_info=sys.exc_info())
    line = fmt.format(rec)
    msg = json.loads(line)["message"]
    assert msg.startswith("failed\nTraceback (most recent call last):")
    assert msg.endswith("KeyError: 'boom'")
    assert "\n" not in line
    # The formatter leaves the record alone (no cached text, no message attribute).
    assert rec.exc_text is None and not hasattr(rec, "message")


def test_json_record_without_active_exception_still_appends_text(cw):
    rec = _record("m", exc_info=(None, None, None))
    assert json.loads(cw.JsonFormatter().format(rec))["message"] == "m\nNoneType: None"


def test_json_record_time_is_utc_with_microseconds(cw):
    before = datetime.now(timezone.utc).replace(tzinfo=None)
    stamp = json.loads(cw.JsonFormatter().format(_record("t")))["time"]
    after = datetime.now(timezone.utc).replace(tzinfo=None)
    assert len(stamp) == 26 and stamp[10] == "T" and len(stamp.split(".")[1]) == 6
    assert before <= datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%f") <= after


def test_json_record_time_follows_a_patched_clock(cw, monkeypatch):
    seen = []

    class FrozenClock(datetime):
        @classmethod
        def now(cls, tz=None):
            seen.append(tz)
            return datetime(2024, 2, 29, 23, 59, 58, 5, tzinfo=tz)

    monkeypatch.setattr(cw, "datetime", FrozenClock)
    assert json.loads(cw.JsonFormatter().format(_record("t")))["time"] == "2024-02-29T23:59:58.000005"
    assert seen == [timezone.utc]


def test_json_record_with_unusual_values_falls_back_to_json_dumps(cw):
    rec = _record("m")
    rec.levelname = 30
    assert json.loads(cw.JsonFormatter().format(rec))["level"] == 30


def test_json_time_is_utc_whatever_the_local_zone(run_py):
    r = run_py("""
        import json, logging
        from datetime import datetime, timezone
        from kelvaracore.chronwarden import JsonFormatter
        rec = logging.LogRecord("n", 20, "f", 1, "m", (), None)
        stamp = json.loads(JsonFormatter().format(rec))["time"]
        gap = datetime.now(timezone.utc).replace(tzinfo=None) - datetime.fromisoformat(stamp)
        print(abs(gap.total_seconds()) < 60)
    """, env={"TZ": "Pacific/Kiritimati", "KVR_DISABLE_FILE_LOGGING": "1"})
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip().endswith("True")


def test_members_called_on_a_wrong_receiver_raise(cw):
    with pytest.raises(AttributeError, match="value"):
        cw.Log.__str__(object())
    with pytest.raises(AttributeError):
        cw.Log.__str__(None)
