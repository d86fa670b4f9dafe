// Date arithmetic: EDATE_M, EDATE_Y and EDATE_D move a date by months, years
// or days; DAYS counts the whole days between two dates.
#include "datetime_parts.hpp"

#include <datetime.h>

#include <climits>
#include <cmath>

namespace sw2 {

namespace {

// An exact int well inside any count of days, months or years a date can move by.
bool small_count(nb::handle v, long &out) {
    // The exact type test keeps out bool, floats and numpy integers, so these take the callers'
    // general Python route.
    if (!PyLong_CheckExact(v.ptr())) return false;
    int overflow = 0;
    out = PyLong_AsLongAndOverflow(v.ptr(), &overflow);
    // -1 is both a legal count and the error mark, so the pending error is consulted only for that
    // value. A count too big for long also gives -1, but sets overflow and no error.
    kvr::throw_if_error(out == -1);
    // Years 1 to 9999 span about 3.65 million days, so a count beyond this bound leaves the
    // calendar whatever the date. It also keeps later sums such as y * 12 + k far from overflow.
    return !overflow && out > -4000000 && out < 4000000;
}

// Exact types only: a subclass such as pandas' Timestamp has its own arithmetic and must not be
// rebuilt as a plain datetime.
bool plain_datetime(nb::handle v) { return Py_TYPE(v.ptr()) == PyDateTimeAPI->DateTimeType; }
bool plain_date(nb::handle v) { return Py_TYPE(v.ptr()) == PyDateTimeAPI->DateType; }

// Gives a borrowed handle, None for a naive value. The argument must already be known to be a
// datetime, because the macros read its fields unchecked.
nb::handle tzinfo_of(nb::handle dt) {
#if PY_VERSION_HEX >= 0x030A0000
    return PyDateTime_DATE_GET_TZINFO(dt.ptr());
#else
    // Before 3.10 the tzinfo field may be read only when hastzinfo is set.
    return ((PyDateTime_DateTime *)dt.ptr())->hastzinfo ? ((PyDateTime_DateTime *)dt.ptr())->tzinfo : Py_None;
#endif
}

// Takes the time of day and zone from `like`, which must be a datetime. The year is narrowed to
// int here, so callers check 1 to 9999 first.
nb::object new_datetime(long long y, int m, int d, nb::handle like, int fold) {
    PyObject *r = PyDateTimeAPI->DateTime_FromDateAndTimeAndFold(
        (int)y, m, d, PyDateTime_DATE_GET_HOUR(like.ptr()), PyDateTime_DATE_GET_MINUTE(like.ptr()),
        PyDateTime_DATE_GET_SECOND(like.ptr()), PyDateTime_DATE_GET_MICROSECOND(like.ptr()),
        tzinfo_of(like).ptr(), fold, PyDateTimeAPI->DateTimeType);
    return kvr::take(r);
}

nb::object new_date(long long y, int m, int d) {
    return kvr::take(PyDateTimeAPI->Date_FromDate((int)y, m, d, PyDateTimeAPI->DateType));
}

// --- EDATE_M ---------------------------------------------------------------------

// A positive count: calendar months by hand, the day lowered to the month's
// length, at midnight (time of day and zone are not carried over).
nb::object months_forward(nb::handle dt, nb::handle m) {
    // Works through Python attributes and operators, so objects that merely look like dates and
    // counts of any size are accepted.
    nb::object month = dt.attr("month");
    nb::object months_count = kvr::take(PyNumber_Add(month.ptr(), m.ptr()));
    nb::int_ one_(1), twelve_(12);
    PyObject *one = one_.ptr(), *twelve = twelve_.ptr();
    // Counting months from zero keeps December in its own year: October plus 2 gives 12, then 11,
    // so 0 years and month 12. November plus 3 gives 14, then 13, so 1 year and month 2.
    nb::object mc1 = kvr::take(PyNumber_Subtract(months_count.ptr(), one));
    nb::object year_add = kvr::take(PyNumber_FloorDivide(mc1.ptr(), twelve));
    nb::object year_now = dt.attr("year");
    nb::object year = kvr::take(PyNumber_Add(year_now.ptr(), year_add.ptr()));
    nb::object rem = kvr::take(PyNumber_Remainder(mc1.ptr(), twelve));
    nb::object new_month = kvr::take(PyNumber_Add(rem.ptr(), one));
    nb::object day = dt.attr("day");
    long y, mm;
    // The direct build needs exact ints in range; anything else falls through to the Python calls
    // below, which also raise the error for an impossible year.
    if (small_count(year, y) && y >= 1 && y <= 9999 && small_count(new_month, mm) && PyLong_CheckExact(day.ptr())) {
        long d = PyLong_AsLong(day.ptr());
        kvr::throw_if_error(d == -1);
        int last = cal::days_in_month(y, (int)mm);
        if (d > last) d = last;
        if (d >= 1) {
            PyObject *r = PyDateTimeAPI->DateTime_FromDateAndTime((int)y, (int)mm, (int)d, 0, 0, 0, 0, Py_None,
                                                                  PyDateTimeAPI->DateTimeType);
            return kvr::take(r);
        }
    }
    static kvr::Lazy monthrange("calendar", "monthrange");
    // monthrange returns the weekday of the first day and then the month's length, hence item 1.
    nb::object last = kvr::take(PySequence_GetItem(monthrange(year, new_month).ptr(), 1));
    bool gt = kvr::checked(PyObject_RichCompareBool(day.ptr(), last.ptr(), Py_GT));
    return nb::handle((PyObject *)PyDateTimeAPI->DateTimeType)(year, new_month, gt ? last : day);
}

// Zero or a negative count: pandas' DateOffset, which keeps the time of day.
nb::object months_back(nb::handle dt, nb::handle m) {
    long k;
    // Zoned values, Timestamps and large counts are left to pandas.
    if (plain_datetime(dt) && small_count(m, k) && tzinfo_of(dt).is_none()) {
        long long y = PyDateTime_GET_YEAR(dt.ptr());
        // Months counted from year 0 with January as 0. For 2024-03-31 and k = -1: 24288 + 2 - 1 =
        // 24289, so year 2024, month 2, and day 31 drops to 29.
        long long total = y * 12 + (PyDateTime_GET_MONTH(dt.ptr()) - 1) + k;
        long long ny = cal::floor_div(total, 12);
        int nm = (int)(total - ny * 12) + 1;
        if (ny >= 1 && ny <= 9999) {
            int d = PyDateTime_GET_DAY(dt.ptr());
            int last = cal::days_in_month(ny, nm);
            return new_datetime(ny, nm, d > last ? last : d, dt, PyDateTime_DATE_GET_FOLD(dt.ptr()));
        }
    }
    static kvr::Lazy offset(+[]() -> nb::object { return kvr::import("pandas").attr("offsets").attr("DateOffset"); });
    nb::dict kw;
    kw["months"] = m;
    nb::object off = offset.get()(**kw);
    nb::object moved = kvr::take(PyNumber_Add(dt.ptr(), off.ptr()));
    // Adding a DateOffset to a datetime gives a Timestamp; callers get a standard datetime back.
    return moved.attr("to_pydatetime")();
}

// Year, month and day of a plain date-time or date, or of a Timestamp whose
// own year agrees with its date-time part.
bool calendar_parts(nb::handle v, long long &y, int &m, int &d) {
    // On false the outputs may be unset or already overwritten, so callers read them only after
    // true. NaT has a type of its own and is refused.
    static kvr::Lazy timestamp_class("pandas", "Timestamp");
    PyTypeObject *timestamp = (PyTypeObject *)timestamp_class.get().ptr();
    PyTypeObject *tp = Py_TYPE(v.ptr());
    if (tp != PyDateTimeAPI->DateTimeType && tp != PyDateTimeAPI->DateType && tp != timestamp) return false;
    y = PyDateTime_GET_YEAR(v.ptr());
    m = PyDateTime_GET_MONTH(v.ptr());
    d = PyDateTime_GET_DAY(v.ptr());
    if (tp == timestamp) {
        // Pandas can hold a Timestamp outside years 1 to 9999, whose datetime part cannot carry
        // the real year; comparing the two catches that.
        nb::object year = v.attr(KVR_S("year"));
        long own;
        if (!small_count(year, own) || own != y) return false;
    }
    return true;
}

nb::object edate_m(nb::handle dt, nb::handle m) {
    // Converted before the date is looked at, so a bad count fails first and both routes below see
    // the same integer.
    nb::object k = kvr::to_int(m);
    long kk, d, mm;
    long long y;
    int month, day;
    // Only a positive count takes this route, which, like months_forward, gives midnight without a
    // zone even for a plain date. Zero must go to months_back, which keeps the time of day.
    if (small_count(k, kk) && kk > 0 && calendar_parts(dt, y, month, day)) {
        // For 2024-11-30 and 3 months: 24288 + 10 + 3 = 24301, so year 2025, month 2, and day 30
        // drops to 28.
        long long total = y * 12 + (month - 1) + kk;
        long long ny = cal::floor_div(total, 12);
        mm = (long)(total - ny * 12) + 1;
        if (ny >= 1 && ny <= 9999) {
            int last = cal::days_in_month(ny, (int)mm);
            d = day > last ? last : day;
            PyObject *r = PyDateTimeAPI->DateTime_FromDateAndTime((int)ny, (int)mm, (int)d, 0, 0, 0, 0, Py_None,
                                                                  PyDateTimeAPI->DateTimeType);
            return kvr::take(r);
        }
    }
    // Compared as Python integers because the count may not fit in a long here.
    bool positive = kvr::checked(PyObject_RichCompareBool(k.ptr(), nb::int_(0).ptr(), Py_GT));
    return positive ? months_forward(dt, k) : months_back(dt, k);
}

// --- EDATE_Y and EDATE_D ------------------------------------------------------------

nb::object parse(nb::handle t) {
    static kvr::Lazy p("dateutil.parser", "parse");
    return p(t);
}

// t + offset; if that fails in any way, parse t as text and add again.
template <typename Add> nb::object add_or_parse(nb::handle t, Add &&add) {
    // An invalid object marks failure. `add` can run twice, so it must not consume what it
    // captures.
    nb::object r = kvr::try_except([&]() -> nb::object { return add(t); },
                                   [](nb::python_error &) -> nb::object { return nb::object(); });
    if (r.is_valid()) return r;
    nb::object dt = parse(t);
    // Outside the guard: an error from parsing or from this second addition reaches the caller.
    return add(dt);
}

nb::object plus_years(nb::handle t, nb::handle y) {
    long k;
    // The kind is remembered so that a date gives a date and a datetime gives a datetime.
    bool dt = plain_datetime(t), date = !dt && plain_date(t);
    if ((dt || date) && small_count(y, k)) {
        long long ny = PyDateTime_GET_YEAR(t.ptr()) + (long long)k;
        if (ny >= 1 && ny <= 9999) {
            int m = PyDateTime_GET_MONTH(t.ptr()), d = PyDateTime_GET_DAY(t.ptr());
            int last = cal::days_in_month(ny, m);
            // Only 29 February is affected: 2024-02-29 plus 1 year becomes 2025-02-28.
            if (d > last) d = last;
            // Zone and time of day are kept and fold is reset to 0, as datetime addition does.
            return dt ? new_datetime(ny, m, d, t, 0) : new_date(ny, m, d);
        }
    }
    static kvr::Lazy relativedelta("dateutil.relativedelta", "relativedelta");
    nb::dict kw;
    kw["years"] = y;
    nb::object off = relativedelta.get()(**kw);
    // Text fails here with a TypeError, which is what sends add_or_parse on to the parser.
    return kvr::take(PyNumber_Add(t.ptr(), off.ptr()));
}

nb::object plus_days(nb::handle t, nb::handle d) {
    long k;
    bool dt = plain_datetime(t), date = !dt && plain_date(t);
    if ((dt || date) && small_count(d, k)) {
        // Going through a serial day number lets month ends and leap days carry by themselves:
        // 2024-02-28 plus 2 is 2024-03-01.
        long long days = cal::days_from_civil(PyDateTime_GET_YEAR(t.ptr()), PyDateTime_GET_MONTH(t.ptr()),
                                              PyDateTime_GET_DAY(t.ptr())) + k;
        long long y;
        int m, dd;
        cal::civil_from_days(days, y, m, dd);
        if (y >= 1 && y <= 9999) return dt ? new_datetime(y, m, dd, t, 0) : new_date(y, m, dd);
    }
    // Also serves fractional counts, which timedelta accepts, and lets Python report a result
    // outside the calendar.
    static kvr::Lazy timedelta("datetime", "timedelta");
    nb::dict kw;
    kw["days"] = d;
    nb::object off = timedelta.get()(**kw);
    return kvr::take(PyNumber_Add(t.ptr(), off.ptr()));
}

// --- DAYS ---------------------------------------------------------------------------

nb::object days_between(nb::handle end, nb::handle start) {
    // Zoned values go to Python's subtraction, which may have to apply UTC offsets and refuses to
    // mix naive with zoned.
    if (plain_datetime(end) && plain_datetime(start) && tzinfo_of(end).is_none() && tzinfo_of(start).is_none()) {
        auto micros = [](PyObject *t) {
            long long days = cal::days_from_civil(PyDateTime_GET_YEAR(t), PyDateTime_GET_MONTH(t),
                                                  PyDateTime_GET_DAY(t));
            long long us = ((PyDateTime_DATE_GET_HOUR(t) * 60LL + PyDateTime_DATE_GET_MINUTE(t)) * 60LL +
                            PyDateTime_DATE_GET_SECOND(t)) * 1000000LL + PyDateTime_DATE_GET_MICROSECOND(t);
            // The whole calendar is about 3.2e17 microseconds, so neither this nor the difference
            // can overflow 64 bits.
            return days * 86400000000LL + us;
        };
        // Floored like timedelta.days: an end one hour before the start gives -1, not 0.
        return nb::int_(cal::floor_div(micros(end.ptr()) - micros(start.ptr()), 86400000000LL));
    }
    nb::object diff = kvr::take(PyNumber_Subtract(end.ptr(), start.ptr()));
    return diff.attr("days");
}

// --- vectorised ---------------------------------------------------------------------

// EDATE_D over columns: whole days as a numpy duration added to the dates.
nb::object shift_days_fast(nb::handle engine, nb::handle rc, nb::handle dt, nb::handle d) {
    nb::object pdx = get_pdx(engine);
    // A literal is spread over rc rows; a value that already has a dtype keeps its own length.
    nb::object dates = get_column(pdx, rc, "datetime64[ns]", dt);
    nb::object counts = get_column(pdx, rc, "int", d);
    nb::object delta = counts.attr("astype")("timedelta64[D]");
    return to_datetime(kvr::take(PyNumber_Add(dates.ptr(), delta.ptr())));
}

// Owns one buffer view for a scope. Create and destroy it with the interpreter lock held, since
// both ends call the Python API.
struct HeldBuffer {
    Py_buffer view{};
    bool held = false;
    HeldBuffer(nb::handle arr, bool writable) {
        // C-contiguous memory is demanded so that the raw pointer can be indexed as a flat array.
        // On failure the constructor throws and there is nothing to release.
        kvr::checked(PyObject_GetBuffer(arr.ptr(), &view, PyBUF_C_CONTIGUOUS | (writable ? PyBUF_WRITABLE : 0)));
        held = true;
    }
    ~HeldBuffer() {
        if (held) PyBuffer_Release(&view);
    }
    // A copy would release the same view twice.
    HeldBuffer(const HeldBuffer &) = delete;
    HeldBuffer &operator=(const HeldBuffer &) = delete;
};

// EDATE_M and EDATE_Y over columns: calendar months (a year is twelve), the
// day lowered to the last day of the month it lands in, the time of day
// kept; a missing date or count gives NaT.
nb::object shift_months_fast(nb::handle engine, nb::handle rc, nb::handle dt, nb::handle count, int per_unit) {
    nb::object pdx = get_pdx(engine);
    nb::object dates = get_column(pdx, rc, "datetime64[ns]", dt);
    nb::object counts = get_column(pdx, rc, "int", count);
    nb::object series = pdx.attr("Series");
    // cs is used again after the alignment below, which leaves both values Series.
    bool ds = kvr::is_instance(dates, series), cs = kvr::is_instance(counts, series);
    if (ds && cs) {
        nb::object di = dates.attr("index"), ci = counts.attr("index");
        if (!kvr::truthy(di.attr("equals")(ci))) {
            // Rows are paired by label, not position. A label found on one side only gets a
            // missing value on the other, and so ends as NaT.
            nb::object both = dates.attr("align")(counts);
            dates = kvr::take(PySequence_GetItem(both.ptr(), 0));
            counts = kvr::take(PySequence_GetItem(both.ptr(), 1));
        }
    } else if (cs) {
        // A single date against a column of counts is repeated to the column's length and takes
        // its index, so the result lines up with the counts.
        nb::list one;
        one.append(dates);
        nb::object repeated = kvr::take(PySequence_Repeat(one.ptr(), kvr::length(counts)));
        dates = series(repeated, nb::arg("index") = counts.attr("index"));
        dates = to_datetime(dates);
    } else if (!ds) {
        dates = to_datetime(series(nb::make_tuple(dates)));
    }
    nb::object index = dates.attr("index");
    nb::object tz = dates.attr("dt").attr("tz");
    // Drops the zone but keeps the wall clock, so 09:00 stays 09:00 when the shift crosses a
    // daylight saving change.
    if (!tz.is_none()) dates = dates.attr("dt").attr("tz_localize")(nb::none());
    nb::object np = numpy();
    // The cast to nanoseconds must come before the view: the loop reads raw int64 nanoseconds
    // since 1970, with NaT as INT64_MIN.
    nb::object dvals = np.attr("ascontiguousarray")(
        dates.attr("to_numpy")(nb::arg("dtype") = "datetime64[ns]")).attr("view")("int64");
    nb::object cvals;
    if (cs) {
        // Floats let a missing count travel as NaN, which the loop tests for.
        cvals = counts.attr("to_numpy")(nb::arg("dtype") = "float64", nb::arg("na_value") = np.attr("nan"));
    } else {
        nb::object c = counts.is_none() ? nb::object(np.attr("nan")) : nb::borrow(counts);
        cvals = np.attr("full")(kvr::length(dvals), c, nb::arg("dtype") = "float64");
    }
    cvals = np.attr("ascontiguousarray")(cvals);
    Py_ssize_t n = kvr::length(dvals);
    // Starts uninitialised: the loop fills each slot, or records a bad row that raises before the
    // array is used.
    nb::object out = np.attr("empty")(n, nb::arg("dtype") = "int64");
    {
        HeldBuffer bd(dvals, false), bc(cvals, false), bo(out, true);
        const int64_t *d = (const int64_t *)bd.view.buf;
        const double *c = (const double *)bc.view.buf;
        int64_t *o = (int64_t *)bo.view.buf;
        const int64_t day_ns = 86400LL * 1000000000LL;
        // No Python error can be raised while the lock is released, so the loop notes the first
        // bad row, stops, and the report follows later.
        Py_ssize_t bad = -1;
        bool infinite = false;
        {
            kvr::Unlocked nogil;
            for (Py_ssize_t i = 0; i < n; ++i) {
                if (d[i] == INT64_MIN || std::isnan(c[i])) {
                    o[i] = INT64_MIN;
                    continue;
                }
                if (!std::isfinite(c[i])) {
                    infinite = true;
                    bad = i;
                    break;
                }
                // Truncated before scaling, so 2.7 years is 24 months, not 32, and -1.5 months is
                // -1.
                double k = std::trunc(c[i]) * per_unit;
                // Keeps the cast to an integer and the calendar arithmetic in range; such a shift
                // is far beyond what nanosecond timestamps can hold anyway.
                if (std::fabs(k) > 1e9) {
                    bad = i;
                    break;
                }
                // Floor division keeps the time of day non-negative before 1970: -1 ns is day -1
                // plus 86399999999999 ns.
                long long days = cal::floor_div(d[i], day_ns);
                long long tod = d[i] - days * day_ns;
                long long y;
                int m, dd;
                cal::civil_from_days(days, y, m, dd);
                long long total = y * 12 + (m - 1) + (long long)k;
                long long ny = cal::floor_div(total, 12);
                int nm = (int)(total - ny * 12) + 1;
                int last = cal::days_in_month(ny, nm);
                long long nd = cal::days_from_civil(ny, nm, dd > last ? last : dd);
                // 64 bits hold only about 106751 days of nanoseconds either side of 1970, so the
                // product is formed in 128 bits and then tested.
                __int128 ns = (__int128)nd * day_ns + tod;
                // INT64_MIN itself is refused too, because it would read back as NaT.
                if (ns <= (__int128)INT64_MIN || ns > (__int128)INT64_MAX) {
                    bad = i;
                    break;
                }
                o[i] = (int64_t)ns;
            }
        }
        // The lock is held again here, so Python errors can be raised; the reported position
        // counts from 0.
        if (bad >= 0) {
            if (infinite) kvr::raise(PyExc_OverflowError, "cannot convert float infinity to integer");
            static kvr::Lazy oob("pandas.errors", "OutOfBoundsDatetime");
            kvr::raise_obj(oob.get(), nb::str("Out of bounds nanosecond timestamp after the shift at position {}")
                                          .attr("format")(bad));
        }
    }
    nb::object result = series(out.attr("view")("datetime64[ns]"), nb::arg("index") = index);
    // Pandas raises here if the shifted wall time does not exist or is ambiguous in the zone.
    if (!tz.is_none()) result = result.attr("dt").attr("tz_localize")(tz);
    return result;
}

}  // namespace

void add_datetime_shift(Formulas &f) {
    // datetime.h gives each source file its own PyDateTimeAPI pointer, so it must be filled here
    // before a function above runs. A failed import throws instead of leaving it null.
    PyDateTimeAPI = (PyDateTime_CAPI *)kvr::checked(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));

    f.def("kvr_edate_m", "(dt: datetime, m: int) -> datetime",
          [](nb::handle dt, nb::handle m) { return edate_m(dt, m); });
    f.def("kvr_edate_m_fast", "(engine, row_count, dt, m)",
          [](nb::handle e, nb::handle rc, nb::handle dt, nb::handle m) { return shift_months_fast(e, rc, dt, m, 1); });

    f.def("kvr_edate_y", "(t, y: int) -> datetime", [](nb::handle t, nb::handle y) {
        static kvr::Lazy parser("dateutil.parser", nullptr);
        static kvr::Lazy relativedelta("dateutil.relativedelta", "relativedelta");
        // Loaded outside add_or_parse, whose guard would swallow a failed import and go on to
        // parse the value.
        parser.get();
        relativedelta.get();
        return add_or_parse(t, [&](nb::handle v) { return plus_years(v, y); });
    });
    // A year is passed as 12 months per unit, so 29 February falls back to the 28th in a common
    // year.
    f.def("kvr_edate_y_fast", "(engine, row_count, dt, y)",
          [](nb::handle e, nb::handle rc, nb::handle dt, nb::handle y) { return shift_months_fast(e, rc, dt, y, 12); });

    f.def("kvr_edate_d", "(t, d: int) -> datetime", [](nb::handle t, nb::handle d) {
        static kvr::Lazy parser("dateutil.parser", nullptr);
        parser.get();
        return add_or_parse(t, [&](nb::handle v) { return plus_days(v, d); });
    });
    f.def("kvr_edate_d_fast", "(engine, row_count, dt, d)",
          [](nb::handle e, nb::handle rc, nb::handle dt, nb::handle d) { return shift_days_fast(e, rc, dt, d); });

    f.def("kvr_days", "(dt_end: datetime, dt_start: datetime) -> int",
          [](nb::handle end, nb::handle start) { return days_between(end, start); });
    f.def("kvr_days_fast", "(engine, row_count, dt_end, dt_start)",
          [](nb::handle engine, nb::handle rc, nb::handle end, nb::handle start) {
              nb::object pdx = get_pdx(engine);
              nb::object e = get_column(pdx, rc, "datetime64[ns]", end);
              nb::object s = get_column(pdx, rc, "datetime64[ns]", start);
              // Series are subtracted by label. The day count is floored as in days_between, and a
              // missing date on either side leaves a missing result.
              nb::object diff = kvr::take(PyNumber_Subtract(e.ptr(), s.ptr()));
              return diff.attr("dt").attr("days");
          });
}

}  // namespace sw2
