"""Date-time formulas of the formula library: construction, the clock, date
and time texts, the fourteen fields, and date arithmetic, row-wise and
vectorised."""
import calendar
import locale
import math
import random
from datetime import date, datetime, time, timedelta, timezone

import dateutil.parser
import numpy as np
import pandas as pd
import pytest

from formulas_testkit import outcome
from kelvaracore.shapewright2 import ShapewrightC2 as S

NAN = float("nan")


@pytest.fixture
def c_locale():
    old = locale.setlocale(locale.LC_TIME)
    locale.setlocale(locale.LC_TIME, "C")
    yield
    locale.setlocale(locale.LC_TIME, old)


# --- DATE and TIME -----------------------------------------------------------------------

@pytest.mark.parametrize("args, result", [
    ((2024, 3, 7), datetime(2024, 3, 7)),
    ((2024.9, 3, 7), datetime(2024, 3, 7)),
    (("2024", "12", "31"), datetime(2024, 12, 31)),
    ((2024, 2, 29), datetime(2024, 2, 29)),
    ((True, 1, 1), datetime(1, 1, 1)),
])
def test_date(args, result):
    got = S.kvr_date(*args)
    assert got == result and type(got) is datetime


@pytest.mark.parametrize("args, result", [
    ((13, 5, 0), datetime(2000, 1, 1, 13, 5)),
    ((0.9, 59.5, "59"), datetime(2000, 1, 1, 0, 59, 59)),
])
def test_time(args, result):
    got = S.kvr_time(*args)
    assert got == result and type(got) is datetime


@pytest.mark.parametrize("fn, args", [
    ("date", (2024, 2, 30)), ("date", (2023, 2, 29)), ("date", (0, 1, 1)), ("date", (2024, 13, 1)),
    ("date", (10 ** 20, 1, 1)), ("date", (2024, 1, "x")), ("date", (None, 1, 1)), ("date", (NAN, 1, 1)),
    ("time", (24, 0, 0)), ("time", (1, 60, 0)), ("time", (1, 1, -1)), ("time", (2 ** 40, 0, 0)),
])
def test_construction_errors_are_the_interpreters(fn, args):
    def reference(*a):
        parts = [int(v) for v in a]
        return datetime(*parts) if fn == "date" else datetime(2000, 1, 1, *parts)
    expected = outcome(reference, *args)
    assert isinstance(expected, tuple)
    assert outcome(getattr(S, "kvr_" + fn), *args) == expected


def test_date_and_time_fast():
    got = S.kvr_date_fast("PANDAS", 2, 2024, pd.Series([3, 12]), pd.Series([7, 31]))
    assert got.tolist() == [pd.Timestamp("2024-03-07"), pd.Timestamp("2024-12-31")]
    assert str(got.dtype) == "datetime64[ns]"
    got = S.kvr_time_fast("PANDAS", 2, 9, 5, pd.Series([7, 59]))
    assert got.tolist() == [pd.Timestamp("2000-01-01 09:05:07"), pd.Timestamp("2000-01-01 09:05:59")]
    with pytest.raises(ValueError):
        S.kvr_date_fast("PANDAS", 1, 2024, 2, 30)


# --- NOW and TODAY -------------------------------------------------------------------------

def test_now_and_today_read_the_local_clock():
    before = datetime.now()
    now, today = S.kvr_now(), S.kvr_today()
    after = datetime.now()
    for v in (now, today):
        assert type(v) is datetime and v.tzinfo is None
        assert before <= v <= after


def test_now_and_today_fast_give_one_value():
    before = np.datetime64(datetime.now(timezone.utc).replace(tzinfo=None), "s")
    now = S.kvr_now_fast("PANDAS", 3)
    after = np.datetime64(datetime.now(timezone.utc).replace(tzinfo=None), "s")
    assert isinstance(now, np.datetime64) and np.datetime_data(now.dtype)[0] == "s"
    assert before <= now <= after                                   # UTC, to the second
    today = S.kvr_today_fast("PANDAS", 3)
    assert np.datetime_data(today.dtype)[0] == "D"
    assert today in (np.datetime64(date.today()), np.datetime64(date.today() - timedelta(days=1)))


# --- DATEVALUE and TIMEVALUE -----------------------------------------------------------------

@pytest.mark.parametrize("args, result", [
    (("2000-01-01 00:00:00",), 36526),
    (("2000-01-01 23:59:59",), 36526),
    (("1900-01-01 00:00:00",), 2),
    (("1899-12-31 00:00:00",), 1),
    (("1900-02-28 00:00:00",), 60),
    (("1900-03-01 00:00:00",), 61),
    (("07/03/2024", "%d/%m/%Y"), 45358),
    (("2000-01-01", "%Y-%m-%d"), 36526),
    (("2024-7-3  1:2:3",), 45476),
])
def test_datevalue(args, result):
    got = S.kvr_datevalue(*args)
    assert got == result and type(got) is int


@pytest.mark.parametrize("s, result", [
    ("00:00:00", 0.0),
    ("04:30:00", 0.18750000000000042),
    ("12:00:00", 0.5000000000000011),
    ("23:59:59", 0.9999884259259282),
    ("4:5:6", 0.1702083333333337),
    (" 12:00:00", 0.5000000000000011),
    (time(4, 30), 0.18750000000000042),     # any value goes in as its text
])
def test_timevalue(s, result):
    got = S.kvr_timevalue(s)
    assert got == result and type(got) is float


def reference_datevalue(s, date_format="%Y-%m-%d %H:%M:%S"):
    dt = datetime.strptime(s, date_format)
    return int((dt - datetime(1900, 1, 1, 0, 0, 0)).days + 2)


def reference_timevalue(s):
    dt = datetime.strptime("2000-01-01 %s" % s, "%Y-%m-%d %H:%M:%S")
    return (dt - datetime(2000, 1, 1, 0, 0, 0)).seconds * 1.15740740740741e-05


@pytest.mark.parametrize("args", [
    ("2000-01-01",), ("2024-02-30 00:00:00",), ("2024-02-29 00:00:60",), ("0000-01-01 00:00:00",),
    ("2024-01-01 00:00:00 ",), ("2024-01-01\t00:00:00",), ("2024-1-1 0:0:0",), ("24-01-01 00:00:00",),
    ("2024-01-01 24:00:00",), ("2024-01-0100:00:00",), ("２０２４-01-01 00:00:00",), (None,), (20240101,),
    ("2024-01-01", 5), ("29/02", "%d/%m"), ("29/02/2024", "%d/%m/%Y"), ("5/2/2024", "%d/%m/%Y"),
    ("x2024", "x%Y"), ("X2024", "x%Y"), ("2024%", "%Y%%"), ("2024", "%Y%"), ("2024 10", "%Y %q"),
    ("2024-01-01 00:00:00+0100", "%Y-%m-%d %H:%M:%S%z"), ("2024 2024", "%Y %Y"), ("1 5", "%m %d"),
    ("10 5", "%m %d"), ("2024/12/31 ", "%Y/%m/%d "), ("2024/12/ 5", "%Y/%m/%d"),
    # texts without a UTF-8 form (a lone surrogate): the interpreter's ValueError
    ("2024-01-05 00:00:00\udc80",), ("\ud800",), ("2024", "%Y\udc80"),
])
def test_datevalue_equals_the_interpreters_strptime(args):
    assert outcome(S.kvr_datevalue, *args) == outcome(reference_datevalue, *args)


@pytest.mark.parametrize("s", [
    "04:30", "24:00:00", "12:00:00.5", "12:00:00x", "12:60:00", "12:00:60", "12:00:61", "1:2:3",
    "\u200312:00:00", "12: 00:00", "", None, 5, (1, 2), "12:00:00 ", "023:00:00", "12:00\udc80", "\udfff",
])
def test_timevalue_equals_the_interpreters_strptime(s):
    assert outcome(S.kvr_timevalue, s) == outcome(reference_timevalue, s)


def test_date_texts_equal_the_interpreter_on_random_texts():
    rnd = random.Random(7)
    pieces = ["0", "1", "2", "3", "5", "9", "12", "29", "31", "60", "2024", "1999", "-", "/", ":", " ", "  ", "x"]
    formats = ["%Y-%m-%d %H:%M:%S", "%d/%m/%Y", "%Y-%m-%d", "%m %d %Y", "%H:%M", "%Y%m%d", "%d.%m.%Y %H"]
    for _ in range(3000):
        fmt = rnd.choice(formats)
        if rnd.random() < 0.5:   # a well-formed text, then maybe damaged
            d = datetime(rnd.randint(1, 9999), rnd.randint(1, 12), rnd.randint(1, 28), rnd.randint(0, 23),
                         rnd.randint(0, 59), rnd.randint(0, 59))
            s = d.strftime(fmt).lstrip("0") if rnd.random() < 0.2 else d.strftime(fmt)
            if rnd.random() < 0.3:
                i = rnd.randint(0, len(s))
                s = s[:i] + rnd.choice(pieces) + s[i + 1:]
        else:
            s = "".join(rnd.choice(pieces) for _ in range(rnd.randint(1, 8)))
        assert outcome(S.kvr_datevalue, s, fmt) == outcome(reference_datevalue, s, fmt), (s, fmt)
        t = ":".join(rnd.choice(["0", "00", "7", "09", "23", "24", "59", "60", "61", "5x", ""]) for _ in range(3))
        assert outcome(S.kvr_timevalue, t) == outcome(reference_timevalue, t), t


# --- fields ----------------------------------------------------------------------------------

FIELDS = {
    "year": lambda t: t.year,
    "month": lambda t: t.month,
    "day": lambda t: t.day,
    "days_in_month": lambda t: calendar.monthrange(t.year, t.month)[1],
    "day_of_year": lambda t: t.timetuple().tm_yday,
    "day_of_week": lambda t: t.weekday(),
    "week_of_year": lambda t: t.isocalendar()[1],
    "hour": lambda t: t.hour,
    "minute": lambda t: t.minute,
    "second": lambda t: t.second,
    "is_leap_year": lambda t: calendar.isleap(t.year),
    "month_name": lambda t: t.strftime("%B"),
    "day_name": lambda t: t.strftime("%A"),
    "millisecond": lambda t: t.microsecond,
}


def reference_field(name, t):
    read = FIELDS[name]
    try:
        return read(t)
    except Exception:
        return read(dateutil.parser.parse(t))


def test_fields_of_a_timestamp(c_locale):
    t = pd.Timestamp("2024-02-29 10:20:30.250")
    expected = {"year": 2024, "month": 2, "day": 29, "days_in_month": 29, "day_of_year": 60, "day_of_week": 3,
                "week_of_year": 9, "hour": 10, "minute": 20, "second": 30, "is_leap_year": True,
                "month_name": "February", "day_name": "Thursday", "millisecond": 250000}
    for name, value in expected.items():
        for v in (t, t.to_pydatetime()):
            got = getattr(S, "kvr_" + name)(v)
            assert got == value and type(got) is type(value), name


class Shifted(datetime):
    """A date-time whose fields are its own: read through its attributes."""
    @property
    def year(self):
        return 1999

    def weekday(self):
        return 42


@pytest.mark.parametrize("value", [
    datetime(2021, 1, 1), datetime(2024, 12, 31, 23, 59, 59, 999999), date(2023, 2, 10), date(1900, 6, 1),
    datetime(2000, 3, 1, tzinfo=timezone(timedelta(hours=5))), datetime(1, 1, 1), datetime(9999, 12, 31),
    pd.Timestamp("2021-01-03 04:05:06.000007"), pd.Timestamp(np.datetime64("10000-03-01", "s")),
    pd.Timestamp("2024-03-10 23:30", tz="US/Eastern"), pd.Timestamp("2023-01-01 00:00:00.000000999"),
    pd.NaT, Shifted(2020, 5, 17, 1, 2, 3), "03/04/2021", "2024-01-07", "10:30", "2021-01-01T12:34:56.789",
    None, NAN, 45000, "", "abc", [2024],
])
@pytest.mark.parametrize("name", list(FIELDS))
def test_fields_equal_their_definition(c_locale, name, value):
    expected = outcome(reference_field, name, value)
    got = outcome(getattr(S, "kvr_" + name), value)
    if isinstance(expected, float) and math.isnan(expected):
        assert math.isnan(got)
    else:
        assert got == expected and type(got) is type(expected)


def test_field_examples():
    assert S.kvr_month("03/04/2021") == 3 and S.kvr_day("03/04/2021") == 4      # month first
    assert S.kvr_day_of_week(date(2024, 1, 1)) == 0 and S.kvr_day_of_week(date(2024, 1, 7)) == 6
    assert S.kvr_week_of_year("2021-01-01") == 53
    assert S.kvr_days_in_month("2023-02-10") == 28 and S.kvr_day_of_year("2024-12-31") == 366
    assert S.kvr_is_leap_year(date(1900, 5, 5)) is False and S.kvr_is_leap_year("2000-07-01") is True
    assert S.kvr_hour("10:30") == 10 and S.kvr_year("10:30") == date.today().year
    assert math.isnan(S.kvr_year(pd.NaT))
    with pytest.raises(TypeError):
        S.kvr_hour(date(2024, 1, 1))
    with pytest.raises(TypeError):
        S.kvr_year(None)
    with pytest.raises(ValueError):
        S.kvr_year("abc")


def test_names_follow_the_time_locale(c_locale):
    t = datetime(2024, 3, 4)
    assert S.kvr_month_name(t) == "March" and S.kvr_day_name(t) == "Monday"
    assert S.kvr_month_name_fast("PANDAS", 1, t).tolist() == ["March"]
    assert S.kvr_day_name_fast("PANDAS", 1, t).tolist() == ["Monday"]


def test_fields_fast():
    got = S.kvr_year_fast("PANDAS", 3, "2021-05-06")
    assert got.tolist() == [2021] * 3 and list(got.index) == [0, 1, 2]
    col = pd.Series(["2024-01-01", "2024-01-07 13:14:15.000016", None])
    assert S.kvr_day_of_week_fast("PANDAS", 3, col).tolist()[:2] == [0, 6]
    assert S.kvr_hour_fast("PANDAS", 3, col).tolist()[1] == 13
    assert S.kvr_millisecond_fast("PANDAS", 3, col).tolist()[1] == 16
    assert S.kvr_is_leap_year_fast("PANDAS", 3, col).tolist() == [True, True, False]
    assert math.isnan(S.kvr_month_fast("PANDAS", 3, col).iloc[2])
    assert S.kvr_days_in_month_fast("PANDAS", 1, date(2023, 2, 10)).tolist() == [28]
    assert S.kvr_day_of_year_fast("PANDAS", 1, "2024-12-31").tolist() == [366]


def test_week_of_year_fast_with_missing_dates():
    got = S.kvr_week_of_year_fast("PANDAS", 2, pd.Series(["2021-01-01", None]))
    assert got.dtype == np.float64
    assert got.iloc[0] == 53.0 and math.isnan(got.iloc[1])
    got = S.kvr_week_of_year_fast("PANDAS", 2, pd.Series(["2021-01-01", "2024-02-29"]))
    assert got.dtype == np.int64 and got.tolist() == [53, 9]
    assert S.kvr_week_of_year_fast.__annotations__ == {"return": "int"}


@pytest.mark.filterwarnings("ignore::UserWarning")
def test_fields_fast_errors():
    with pytest.raises((ValueError, AttributeError)):
        S.kvr_year_fast("PANDAS", 2, pd.Series(["not a date", "x"]))
    with pytest.raises(TypeError):
        S.kvr_year_fast("PANDAS", 3)


# --- date arithmetic, row-wise ---------------------------------------------------------------

@pytest.mark.parametrize("dt, m, result", [
    (datetime(2024, 1, 31), 1, datetime(2024, 2, 29)),
    (datetime(2023, 1, 31), 1, datetime(2023, 2, 28)),
    (datetime(2024, 6, 15, 10, 30), 6, datetime(2024, 12, 15)),        # time of day dropped
    (datetime(2024, 11, 30), 3, datetime(2025, 2, 28)),
    (datetime(2024, 12, 15), 12, datetime(2025, 12, 15)),
    (datetime(2024, 5, 31, 8, 15), 0, datetime(2024, 5, 31, 8, 15)),  # time kept
    (datetime(2024, 5, 31, 8, 15), 0.7, datetime(2024, 5, 31, 8, 15)),
    (datetime(2024, 3, 31, 8, 15), -1, datetime(2024, 2, 29, 8, 15)),
    (datetime(2024, 3, 31), -1.9, datetime(2024, 2, 29)),
    (datetime(2024, 1, 15), -25, datetime(2021, 12, 15)),
    (pd.Timestamp("2024-01-31 10:00"), 1, datetime(2024, 2, 29)),
    (pd.Timestamp("2024-03-31 10:00"), -1, datetime(2024, 2, 29, 10)),
    (date(2024, 1, 31), 13, datetime(2025, 2, 28)),
    (datetime(2024, 1, 1, tzinfo=timezone.utc), 2, datetime(2024, 3, 1)),
    (datetime(1, 3, 31, 5), -2, datetime(1, 1, 31, 5)),
])
def test_edate_m(dt, m, result):
    got = S.kvr_edate_m(dt, m)
    assert got == result and type(got) is datetime


def reference_edate_m(dt, m):
    m = int(m)
    if m > 0:
        months_count = dt.month + m
        year = dt.year + (months_count - 1) // 12
        month = (months_count - 1) % 12 + 1
        last = calendar.monthrange(year, month)[1]
        return datetime(year, month, dt.day if dt.day <= last else last)
    return (dt + pd.offsets.DateOffset(months=m)).to_pydatetime()


@pytest.mark.parametrize("dt, m", [
    ("2024-01-31", 1), ("2024-01-31", -1), (None, 1), (datetime(2024, 1, 1), None), (datetime(2024, 1, 1), "x"),
    (datetime(9999, 12, 1), 1), (datetime(1, 1, 1), -1), (datetime(2024, 1, 1), 10 ** 20),
    (datetime(2024, 1, 1), NAN), (datetime(2024, 1, 1), "3"),
])
def test_edate_m_errors_and_edges_follow_the_definition(dt, m):
    expected = outcome(reference_edate_m, dt, m)
    got = outcome(S.kvr_edate_m, dt, m)
    assert got == expected or (isinstance(got, tuple) and got[0] is expected[0])


def reference_shift(t, offset):
    """t + offset(); when that fails in any way, the parsed text + offset()."""
    try:
        return t + offset()
    except Exception:
        return dateutil.parser.parse(t) + offset()


@pytest.mark.parametrize("t", [
    datetime(2024, 2, 29, 13, 14, 15, 16), date(2024, 2, 29), pd.Timestamp("2024-02-29 01:02:03.000000004"),
    "2024-02-29", "2024-03-01 10:00", datetime(2024, 1, 1, tzinfo=timezone(timedelta(hours=-3)), fold=1),
    datetime(9999, 12, 31), datetime(1, 1, 1), None, "abc", 45000,
])
@pytest.mark.parametrize("n", [1, -1, 0, 8000, -8000, 1.0, 1.5, True, NAN, None, "1"])
def test_edate_y_and_edate_d_equal_their_definition(t, n):
    from dateutil.relativedelta import relativedelta

    for fn, ref in ((S.kvr_edate_y, lambda: reference_shift(t, lambda: relativedelta(years=n))),
                    (S.kvr_edate_d, lambda: reference_shift(t, lambda: timedelta(days=n)))):
        expected = outcome(ref)
        got = outcome(fn, t, n)
        assert got == expected and type(got) is type(expected), (fn, t, n)
        if isinstance(got, datetime):
            assert got.tzinfo == expected.tzinfo and got.fold == expected.fold


def test_edate_examples():
    assert S.kvr_edate_y("2024-02-29", 1) == datetime(2025, 2, 28)
    ts = pd.Timestamp("2024-03-01 10:00")
    assert S.kvr_edate_d(ts, -1) == pd.Timestamp("2024-02-29 10:00") and type(S.kvr_edate_d(ts, -1)) is pd.Timestamp
    assert S.kvr_edate_d("2024-03-01", -1) == datetime(2024, 2, 29)
    assert S.kvr_edate_d(datetime(2024, 1, 1), 1.5) == datetime(2024, 1, 2, 12)
    with pytest.raises(ValueError):
        S.kvr_edate_y("2024-01-01", 1.5)


@pytest.mark.parametrize("end, start, result", [
    (datetime(2024, 3, 1), datetime(2024, 2, 1), 29),
    (datetime(2024, 1, 1), datetime(2024, 1, 1, 12), -1),
    (datetime(2024, 1, 1, 12), datetime(2024, 1, 1), 0),
    (datetime(2024, 1, 1), datetime(2024, 1, 1, 0, 0, 0, 1), -1),
    (datetime(9999, 12, 31, 23, 59, 59, 999999), datetime(1, 1, 1), 3652058),
    (pd.Timestamp("2024-03-01"), datetime(2024, 2, 1), 29),
    (date(2024, 3, 1), date(2024, 2, 1), 29),
    (datetime(2024, 1, 2, tzinfo=timezone.utc), datetime(2024, 1, 1, 21, tzinfo=timezone(timedelta(hours=-2))), 0),
    (datetime(2024, 1, 2, tzinfo=timezone.utc), datetime(2024, 1, 1, 23, tzinfo=timezone(timedelta(hours=-2))), -1),
])
def test_days(end, start, result):
    got = S.kvr_days(end, start)
    assert got == result and type(got) is int


@pytest.mark.parametrize("end, start", [
    ("2024-03-01", datetime(2024, 2, 1)), (None, datetime(2024, 2, 1)),
    (datetime(2024, 1, 1, tzinfo=timezone.utc), datetime(2024, 1, 1)),
])
def test_days_errors(end, start):
    with pytest.raises(TypeError):
        S.kvr_days(end, start)


# --- date arithmetic, vectorised ------------------------------------------------------------

def dates(*texts):
    return pd.Series(pd.to_datetime(list(texts), format="ISO8601"))


def test_edate_m_fast_moves_by_calendar_months():
    got = S.kvr_edate_m_fast("PANDAS", 2, dates("2024-01-31", "2024-03-31"), 1)
    assert str(got.dtype) == "datetime64[ns]"
    assert got.tolist() == [pd.Timestamp("2024-02-29"), pd.Timestamp("2024-04-30")]
    got = S.kvr_edate_m_fast("PANDAS", 3, dates("2024-01-31 10:11:12", "2024-03-31", "2023-12-15"),
                             pd.Series([13, -1, -24]))
    assert got.tolist() == [pd.Timestamp("2025-02-28 10:11:12"), pd.Timestamp("2024-02-29"),
                            pd.Timestamp("2021-12-15")]


def test_edate_y_fast_moves_by_calendar_years():
    got = S.kvr_edate_y_fast("PANDAS", 2, dates("2024-02-29", "2023-03-01 06:00"), 1)
    assert got.tolist() == [pd.Timestamp("2025-02-28"), pd.Timestamp("2024-03-01 06:00")]
    got = S.kvr_edate_y_fast("PANDAS", 2, "2024-02-29", pd.Series([-4, 2.9]))
    assert got.tolist() == [pd.Timestamp("2020-02-29"), pd.Timestamp("2026-02-28")]


def test_edate_fast_missing_values_give_nat():
    got = S.kvr_edate_m_fast("PANDAS", 3, dates("2024-01-31", None, "2024-05-05"), pd.Series([1, 1, None]))
    assert got.iloc[0] == pd.Timestamp("2024-02-29") and got.iloc[1:].isna().all()
    got = S.kvr_edate_y_fast("PANDAS", 2, dates("2024-01-31", "2024-05-05"), pd.Series([1, NAN]))
    assert str(got.dtype) == "datetime64[ns]" and got.isna().tolist() == [False, True]
    assert S.kvr_edate_m_fast("PANDAS", 2, dates("2024-01-31", "2024-05-05"), None).isna().all()


def test_edate_fast_shapes_and_errors():
    index = pd.Index([10, 20])
    col = pd.Series(pd.to_datetime(["2024-01-31", "2024-02-29"]), index=index)
    got = S.kvr_edate_m_fast("PANDAS", 2, col, pd.Series([1, 2], index=index))
    assert list(got.index) == [10, 20] and got.tolist() == [pd.Timestamp("2024-02-29"), pd.Timestamp("2024-04-29")]
    tz = pd.Series(pd.to_datetime(["2024-01-31 12:00"]).tz_localize("Europe/Berlin"))
    got = S.kvr_edate_m_fast("PANDAS", 1, tz, 1)
    assert got.iloc[0] == pd.Timestamp("2024-02-29 12:00", tz="Europe/Berlin")
    with pytest.raises(pd.errors.OutOfBoundsDatetime):
        S.kvr_edate_y_fast("PANDAS", 1, dates("2200-01-01"), 100)
    with pytest.raises(OverflowError):
        S.kvr_edate_m_fast("PANDAS", 1, dates("2200-01-01"), pd.Series([float("inf")]))


def test_edate_d_and_days_fast():
    got = S.kvr_edate_d_fast("PANDAS", 2, dates("2024-03-01", "2024-12-31 05:00"), pd.Series([-1, 1]))
    assert got.tolist() == [pd.Timestamp("2024-02-29"), pd.Timestamp("2025-01-01 05:00")]
    assert S.kvr_edate_d_fast("PANDAS", 2, "2024-03-01", 2).tolist() == [pd.Timestamp("2024-03-03")] * 2
    got = S.kvr_days_fast("PANDAS", 3, "2024-03-01", "2024-02-01")
    assert got.tolist() == [29] * 3
    got = S.kvr_days_fast("PANDAS", 2, dates("2024-01-01", "2024-01-02 12:00"), dates("2024-01-01 12:00", "2024-01-01"))
    assert got.tolist() == [-1, 1]
