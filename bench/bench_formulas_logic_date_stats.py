"""Row-wise logic, date-time and statistics formulas against plain-Python
functions written the way the formula language defines them (imports inside
the body, the interpreter's own conversions, `statistics` and numpy calls).
Date fields run on a datetime and on a pandas Timestamp, statistics on seven
numbers. Target: median speed-up at least 3x, no row below 1x."""
import calendar
import os
import statistics
import sys
from datetime import datetime

import pandas as pd

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from formula_harness import compare, load_test_module  # noqa: E402

from kelvaracore.shapewright2 import ShapewrightC2 as S  # noqa: E402

# The reference written once, in the tests.
a_count = load_test_module("test_shapewright2_statistics").a_count


# --- logic -------------------------------------------------------------------------------

def p_if(logic, if_true, if_false):
    return if_true if logic else if_false


def p_and(*args):
    for a in args:
        if not a:
            return False
    return True


def p_or(*args):
    for a in args:
        if a:
            return True
    return False


def p_xor(*args):
    if len(args) < 2:
        raise NotImplementedError("XOR needs at least 2 arguments")
    only_one_true = False
    for a in args:
        if a:
            if only_one_true:
                return False
            only_one_true = True
    return only_one_true


def p_ifna(value, value_if_none):
    try:
        if value is None:
            return value_if_none
        if isinstance(value, str):
            return value_if_none if value == "" else value
        return value
    except Exception:
        return value_if_none


# --- date-time ---------------------------------------------------------------------------

def p_date(year, month, day):
    return datetime(int(year), int(month), int(day))


def p_time(hour, minute, second):
    return datetime(2000, 1, 1, int(hour), int(minute), int(second))


def p_datevalue(s, date_format="%Y-%m-%d %H:%M:%S"):
    dt = datetime.strptime(s, date_format)
    start_date = datetime(1900, 1, 1, 0, 0, 0)
    return int((dt - start_date).days + 2)


def p_timevalue(s):
    dt = datetime.strptime("2000-01-01 %s" % s, "%Y-%m-%d %H:%M:%S")
    start_date = datetime(2000, 1, 1, 0, 0, 0)
    return (dt - start_date).seconds * 1.15740740740741e-05


def field_twin(read, needs_calendar=False):
    if needs_calendar:
        def twin(t):
            import calendar  # noqa: F401
            import dateutil.parser
            try:
                return read(t)
            except Exception:
                return read(dateutil.parser.parse(t))
    else:
        def twin(t):
            import dateutil.parser
            try:
                return read(t)
            except Exception:
                return read(dateutil.parser.parse(t))
    return twin


FIELDS = [
    ("YEAR", lambda t: t.year, False),
    ("MONTH", lambda t: t.month, False),
    ("DAY", lambda t: t.day, False),
    ("DAYS_IN_MONTH", lambda t: calendar.monthrange(t.year, t.month)[1], True),
    ("DAY_OF_YEAR", lambda t: t.timetuple().tm_yday, False),
    ("DAY_OF_WEEK", lambda t: t.weekday(), False),
    ("WEEK_OF_YEAR", lambda t: t.isocalendar()[1], False),
    ("HOUR", lambda t: t.hour, False),
    ("MINUTE", lambda t: t.minute, False),
    ("SECOND", lambda t: t.second, False),
    ("IS_LEAP_YEAR", lambda t: calendar.isleap(t.year), True),
    ("MONTH_NAME", lambda t: t.strftime("%B"), False),
    ("DAY_NAME", lambda t: t.strftime("%A"), False),
    ("MILLISECOND", lambda t: t.microsecond, False),
]


def p_edate_m(dt, m):
    m = int(m)
    if m > 0:
        import calendar
        months_count = dt.month + m
        year = dt.year + (months_count - 1) // 12
        month = (months_count - 1) % 12 + 1
        last_day_of_month = calendar.monthrange(year, month)[1]
        day = dt.day if dt.day <= last_day_of_month else last_day_of_month
        return datetime(year, month, day)
    return (dt + pd.offsets.DateOffset(months=m)).to_pydatetime()


def p_edate_y(t, y):
    import dateutil.parser
    from dateutil.relativedelta import relativedelta
    try:
        return t + relativedelta(years=y)
    except Exception:
        return dateutil.parser.parse(t) + relativedelta(years=y)


def p_edate_d(t, d):
    import dateutil.parser
    from datetime import timedelta
    try:
        return t + timedelta(days=d)
    except Exception:
        return dateutil.parser.parse(t) + timedelta(days=d)


def p_days(dt_end, dt_start):
    return (dt_end - dt_start).days


# --- statistics --------------------------------------------------------------------------

def extreme(convert, better):
    def twin(*args):
        result = None
        for a in args:
            v = convert(a)
            if result is None or better(v, result):
                result = v
        return result
    return twin


def p_large(*args):
    k = args[-1]
    n = len(args) - 1
    if k <= 0 or k > n:
        raise ValueError("Wrong Kth largest: " + str(k))
    arr = sorted(args[:-1])
    return arr[n - k]


def p_small(*args):
    k = args[-1]
    n = len(args) - 1
    if k <= 0 or k > n:
        raise ValueError("Wrong Kth smallest: " + str(k))
    arr = sorted(args[:-1])
    return arr[k - 1]


def p_percentile(*args):
    import numpy
    k = float(args[-1])
    if k < 0 or k > 1:
        raise ValueError("Wrong % argument " + str(k))
    arr = [float(a) for a in args[:-1]]
    return numpy.percentile(arr, k * 100)


def p_quartile(*args):
    import numpy
    quart = float(args[-1])
    fractions = {0: 0.0, 1: 0.25, 2: 0.5, 3: 0.75, 4: 1.0}
    if quart not in fractions:
        raise ValueError("Wrong quart argument, requires 0,1,2,3,4. Got " + str(quart))
    arr = [float(a) for a in args[:-1]]
    return numpy.quantile(arr, fractions[quart])


def p_average(*args):
    arr = [float(a) for a in args]
    return sum(arr) / len(arr)


def p_averagea(*args):
    arr = [a_count(a) for a in args]
    return sum(arr) / len(arr)


def p_mode(*args):
    import statistics
    return statistics.mode(list(args))


def p_harmean(*args):
    import statistics
    return statistics.harmonic_mean(list(args))


def p_permut(x, y):
    import math
    return int(math.factorial(int(x)) / math.factorial(int(x) - int(y)))


def p_permutationa(x, y):
    return int(x) ** int(y)


def rank_twin(convert):
    def twin(*args):
        num = int(args[0])
        arr = []
        ind = -1
        for a in args:
            ind += 1
            if ind == 0:
                continue
            arr.append(convert(a))
        arr.sort()
        return arr[-1 * num]
    return twin


def p_avedev(*args):
    arr = [float(a) for a in args]
    avg = sum(arr) / len(arr)
    num = 0
    for x in arr:
        num += abs(x - avg)
    return num / len(arr)


def skipping(v):
    try:
        return [float(v)]
    except Exception:
        return []


def spread_twin(function, convert):
    def twin(*args):
        import statistics
        arr = []
        for a in args:
            if convert is skipping:
                arr.extend(skipping(a))
            else:
                arr.append(convert(a))
        return getattr(statistics, function)(arr)
    return twin


def main():
    dt = datetime(2024, 2, 29, 10, 20, 30, 250000)
    ts = pd.Timestamp("2024-02-29 10:20:30.250")
    rows = [
        ("IF", S.kvr_if, p_if, (True, 1, 2)),
        ("AND", S.kvr_and, p_and, (True, 1, "x")),
        ("OR", S.kvr_or, p_or, (False, 0, "x")),
        ("XOR", S.kvr_xor, p_xor, (True, 0, False)),
        ("NOT", S.kvr_not, lambda v: not v, (0,)),
        ("TRUE", S.kvr_true, lambda: True, ()),
        ("FALSE", S.kvr_false, lambda: False, ()),
        ("ISERR", S.kvr_iserr, lambda *args: False, (1, "x")),
        ("ISERROR", S.kvr_iserror, lambda *args: False, (1, "x")),
        ("ISLOGICAL", S.kvr_islogical, lambda x: isinstance(x, bool), (True,)),
        ("IS_NTH_ELEMENT", S.kvr_is_nth_element, lambda col, nth: col % nth == 0, (12, 3)),
        ("NA", S.kvr_na, lambda: None, ()),
        ("IFNA", S.kvr_ifna, p_ifna, ("", 0)),
        ("IS_EQUAL", S.kvr_is_equal, lambda a, b: a == b, (1, 1.0)),
        ("IS_UNEQUAL", S.kvr_is_unequal, lambda a, b: a != b, ("a", "b")),
        ("IS_LT_OR_EQ", S.kvr_is_lt_or_eq, lambda a, b: a <= b, (1, 2.5)),
        ("IS_GT_OR_EQ", S.kvr_is_gt_or_eq, lambda a, b: a >= b, (1, 2.5)),
        ("IS_GREATER_THAN", S.kvr_is_greater_than, lambda a, b: a > b, (3, 2)),
        ("IS_LESS_THAN", S.kvr_is_less_than, lambda a, b: a < b, ("a", "b")),
        ("DATE", S.kvr_date, p_date, (2024, 3, 7)),
        ("TIME", S.kvr_time, p_time, (13, 5, 0)),
        ("DATEVALUE", S.kvr_datevalue, p_datevalue, ("2024-03-07 10:00:00",)),
        ("TIMEVALUE", S.kvr_timevalue, p_timevalue, ("04:30:00",)),
    ]
    for name, read, needs_calendar in FIELDS:
        fn = getattr(S, "kvr_" + name.lower())
        twin = field_twin(read, needs_calendar)
        rows.append((name + " (datetime)", fn, twin, (dt,)))
        rows.append((name + " (Timestamp)", fn, twin, (ts,)))
    rows += [
        ("EDATE_M", S.kvr_edate_m, p_edate_m, (dt, 3)),
        ("EDATE_Y", S.kvr_edate_y, p_edate_y, (dt, 1)),
        ("EDATE_D", S.kvr_edate_d, p_edate_d, (dt, 10)),
        ("DAYS", S.kvr_days, p_days, (dt, datetime(2023, 12, 25))),
    ]
    values = (3.5, 1.25, 7, 2, 9.75, 4, 6.5)
    mixed = (3.5, True, "7", 2, None, 4, 6.5)
    rows += [
        ("MAX", S.kvr_max, extreme(float, lambda a, b: a > b), values),
        ("MIN", S.kvr_min, extreme(float, lambda a, b: a < b), values),
        ("MAXA", S.kvr_maxa, extreme(lambda v: a_count(v, 1.0, 0.0), lambda a, b: a > b), mixed),
        ("MINA", S.kvr_mina, extreme(lambda v: a_count(v, 1.0, 0.0), lambda a, b: a < b), mixed),
        ("LARGE", S.kvr_large, p_large, values + (2,)),
        ("SMALL", S.kvr_small, p_small, values + (2,)),
        ("PERMUT", S.kvr_permut, p_permut, (10, 3)),
        ("PERMUTATIONA", S.kvr_permutationa, p_permutationa, (10, 3)),
        ("AVERAGE", S.kvr_average, p_average, values),
        ("AVERAGEA", S.kvr_averagea, p_averagea, mixed),
        ("MODE", S.kvr_mode, p_mode, (1, 2, 2, 3, 3, 3, 4)),
        ("MODE_SNGL", S.kvr_mode_sngl, p_mode, (1, 2, 2, 3, 3, 3, 4)),
        ("HARMEAN", S.kvr_harmean, p_harmean, values),
    ]
    for name in ("PERCENTILE", "PERCENTILE_INC", "PERCENTILE_EXC"):
        rows.append((name, getattr(S, "kvr_" + name.lower()), p_percentile, values + (0.3,)))
    for name in ("QUARTILE", "QUARTILE_INC", "QUARTILE_EXC"):
        rows.append((name, getattr(S, "kvr_" + name.lower()), p_quartile, values + (1,)))
    rows += [
        ("RANK", S.kvr_rank, rank_twin(lambda v: v), (2,) + values),
        ("RANK_EQ", S.kvr_rank_eq, rank_twin(float), (2,) + values),
        ("AVEDEV", S.kvr_avedev, p_avedev, values),
    ]
    spreads = [("STDEV", "stdev", float), ("STDEV_S", "stdev", skipping), ("STDEVA", "stdev", a_count),
               ("STDEVP", "pstdev", float), ("STDEV_P", "pstdev", a_count), ("STDEVPA", "pstdev", a_count),
               ("VAR", "variance", float), ("VAR_S", "variance", float), ("VARA", "variance", a_count),
               ("VARP", "pvariance", float), ("VAR_P", "pvariance", float), ("VARPA", "pvariance", a_count)]
    for name, function, convert in spreads:
        args = mixed if convert is a_count else values
        rows.append((name, getattr(S, "kvr_" + name.lower()), spread_twin(function, convert), args))
    ratios = compare(rows, title="logic, date-time and statistics, row-wise")
    # The clock moves between the two calls: no result check for these.
    ratios.update(compare([("NOW", S.kvr_now, lambda: datetime.now(), ()),
                           ("TODAY", S.kvr_today, lambda: datetime.today(), ())],
                          title="clock (results not compared)", check=False))
    print(f"overall median speed-up {statistics.median(ratios.values()):.2f}x over {len(ratios)} rows")
    slow = [name for name, r in ratios.items() if r < 1]
    print("below 1x:", ", ".join(slow) if slow else "none")


if __name__ == "__main__":
    main()
