// Date-time fields: YEAR, MONTH, DAY, DAYS_IN_MONTH, DAY_OF_YEAR, DAY_OF_WEEK,
// WEEK_OF_YEAR, HOUR, MINUTE, SECOND, IS_LEAP_YEAR, MONTH_NAME, DAY_NAME and
// MILLISECOND (which, like the column field it mirrors, counts microseconds).
//
// Row-wise: the field is read from the value itself (a date-time, a date, a
// pandas Timestamp) without any parsing; when that fails in any way the
// value is parsed with dateutil's defaults and the field read from the
// result. Plain date-times, dates and Timestamps are read natively from
// their parts; anything else goes through its own attributes and methods.
//
// Vectorised: the column (or a literal broadcast to one) is converted to
// date-times and the field taken through pandas' `dt` accessor.
#include "datetime_parts.hpp"

#include <datetime.h>

#include <clocale>
#include <cstring>

namespace sw2 {

namespace {

enum class Field {
    Year, Month, Day, DaysInMonth, DayOfYear, DayOfWeek, WeekOfYear,
    Hour, Minute, Second, IsLeapYear, MonthName, DayName, Microsecond
};

struct Member {
    const char *name;     // kvr_<name>, kvr_<name>_fast
    Field field;
    const char *result;   // row-wise result annotation
    const char *column;   // the `dt` accessor's field
    bool call;            // ... which is a method
};

const Member kMembers[] = {
    {"year", Field::Year, "int", "year", false},
    {"month", Field::Month, "int", "month", false},
    {"day", Field::Day, "int", "day", false},
    {"days_in_month", Field::DaysInMonth, "int", "daysinmonth", false},
    {"day_of_year", Field::DayOfYear, "int", "dayofyear", false},
    {"day_of_week", Field::DayOfWeek, "int", "dayofweek", false},
    {"week_of_year", Field::WeekOfYear, "int", nullptr, false},
    {"hour", Field::Hour, "int", "hour", false},
    {"minute", Field::Minute, "int", "minute", false},
    {"second", Field::Second, "int", "second", false},
    {"is_leap_year", Field::IsLeapYear, "bool", "is_leap_year", false},
    {"month_name", Field::MonthName, "str", "month_name", true},
    {"day_name", Field::DayName, "str", "day_name", true},
    {"millisecond", Field::Microsecond, "int", "microsecond", false},
};

bool time_field(Field f) {
    return f == Field::Hour || f == Field::Minute || f == Field::Second || f == Field::Microsecond;
}

PyTypeObject *timestamp_type() {
    static kvr::Lazy tp("pandas", "Timestamp");
    return (PyTypeObject *)tp.get().ptr();
}

struct Parts {
    long long y;
    int m, d, H, M, S, us;
};

// The parts of a plain date-time, date or Timestamp. A Timestamp keeps its own
// year (it may lie outside the date-time range); only when it agrees with
// the date-time part are the parts used here.
bool native_parts(PyObject *t, Field f, Parts &p) {
    PyTypeObject *tp = Py_TYPE(t);
    bool is_dt = tp == PyDateTimeAPI->DateTimeType;
    bool is_date = tp == PyDateTimeAPI->DateType;
    bool is_ts = !is_dt && !is_date && tp == timestamp_type();
    if (!is_dt && !is_date && !is_ts) return false;
    if (is_date && time_field(f)) return false;  // a date has no time of day
    p.y = PyDateTime_GET_YEAR(t);
    p.m = PyDateTime_GET_MONTH(t);
    p.d = PyDateTime_GET_DAY(t);
    if (!is_date) {
        p.H = PyDateTime_DATE_GET_HOUR(t);
        p.M = PyDateTime_DATE_GET_MINUTE(t);
        p.S = PyDateTime_DATE_GET_SECOND(t);
        p.us = PyDateTime_DATE_GET_MICROSECOND(t);
    }
    if (is_ts) {
        nb::object y = kvr::take(PyObject_GetAttr(t, KVR_S("year").ptr()));
        long year = PyLong_AsLong(y.ptr());
        kvr::throw_if_error(year == -1);
        if (year != p.y) return false;
    }
    return true;
}

// Month and weekday names as strftime gives them in the process's locale,
// remade whenever the time or character locale changes.
struct Names {
    std::string time_locale, ctype_locale;
    PyObject *month[12] = {};
    PyObject *day[7] = {};
};

PyObject *name_of(Field f, int index) {
    static Names names;
    const char *lt = std::setlocale(LC_TIME, nullptr);
    const char *lc = std::setlocale(LC_CTYPE, nullptr);
    std::string t = lt ? lt : "", c = lc ? lc : "";
    if (!names.month[0] || t != names.time_locale || c != names.ctype_locale) {
        Names fresh;
        fresh.time_locale = t;
        fresh.ctype_locale = c;
        nb::handle date = (PyObject *)PyDateTimeAPI->DateType;
        for (int m = 0; m < 12; ++m)
            fresh.month[m] = date(2000, m + 1, 1).attr("strftime")("%B").release().ptr();
        for (int d = 0; d < 7; ++d)  // 2024-01-01 is a Monday
            fresh.day[d] = date(2024, 1, d + 1).attr("strftime")("%A").release().ptr();
        for (PyObject *o : names.month) Py_XDECREF(o);
        for (PyObject *o : names.day) Py_XDECREF(o);
        names = fresh;
    }
    return f == Field::MonthName ? names.month[index] : names.day[index];
}

nb::object native_field(const Parts &p, Field f) {
    switch (f) {
        case Field::Year: return nb::int_(p.y);
        case Field::Month: return nb::int_(p.m);
        case Field::Day: return nb::int_(p.d);
        case Field::DaysInMonth: return nb::int_(cal::days_in_month(p.y, p.m));
        case Field::DayOfYear: return nb::int_(cal::day_of_year(p.y, p.m, p.d));
        case Field::DayOfWeek: return nb::int_(cal::weekday(cal::days_from_civil(p.y, p.m, p.d)));
        case Field::WeekOfYear: return nb::int_(cal::iso_week(p.y, p.m, p.d));
        case Field::Hour: return nb::int_(p.H);
        case Field::Minute: return nb::int_(p.M);
        case Field::Second: return nb::int_(p.S);
        case Field::Microsecond: return nb::int_(p.us);
        case Field::IsLeapYear: return nb::bool_(cal::is_leap(p.y));
        case Field::MonthName: return nb::borrow(name_of(f, p.m - 1));
        case Field::DayName: return nb::borrow(name_of(f, cal::weekday(cal::days_from_civil(p.y, p.m, p.d))));
    }
    return nb::none();
}

nb::object seq_item(nb::handle seq, Py_ssize_t i) {
    return kvr::take(PySequence_GetItem(seq.ptr(), i));
}

kvr::Lazy &calendar() {
    static kvr::Lazy c("calendar", nullptr);
    return c;
}

// The field through the value's own attributes and methods.
nb::object python_field(nb::handle t, Field f) {
    switch (f) {
        case Field::Year: return t.attr("year");
        case Field::Month: return t.attr("month");
        case Field::Day: return t.attr("day");
        case Field::DaysInMonth: {
            nb::object y = t.attr("year"), m = t.attr("month");
            return seq_item(calendar().attr("monthrange")(y, m), 1);
        }
        case Field::DayOfYear: return t.attr("timetuple")().attr("tm_yday");
        case Field::DayOfWeek: return t.attr("weekday")();
        case Field::WeekOfYear: return seq_item(t.attr("isocalendar")(), 1);
        case Field::Hour: return t.attr("hour");
        case Field::Minute: return t.attr("minute");
        case Field::Second: return t.attr("second");
        case Field::Microsecond: return t.attr("microsecond");
        case Field::IsLeapYear: {
            nb::object y = t.attr("year");
            return calendar().attr("isleap")(y);
        }
        case Field::MonthName: return t.attr("strftime")("%B");
        case Field::DayName: return t.attr("strftime")("%A");
    }
    return nb::none();
}

nb::object field_of(nb::handle t, Field f) {
    Parts p;
    if (native_parts(t.ptr(), f, p)) return native_field(p, f);
    return python_field(t, f);
}

nb::object row_field(nb::handle t, Field f) {
    static kvr::Lazy parse("dateutil.parser", "parse");
    nb::handle parser = parse.get();  // a missing package fails every call
    if (f == Field::DaysInMonth || f == Field::IsLeapYear) calendar().get();
    nb::object r = kvr::try_except([&]() -> nb::object { return field_of(t, f); },
                                   [](nb::python_error &) -> nb::object { return nb::object(); });
    if (r.is_valid()) return r;
    nb::object parsed = parser(t);
    return field_of(parsed, f);
}

// WEEK_OF_YEAR over a column: the ISO week as int64, or as float64 with NaN
// where a date is missing (an integer column cannot hold a missing value).
nb::object week_column(nb::handle col) {
    nb::object week = col.attr("dt").attr("isocalendar")()["week"];
    bool missing = kvr::truthy(week.attr("isna")().attr("any")());
    if (missing) return week.attr("astype")("float64");
    return week.attr("astype")(nb::handle((PyObject *)&PyLong_Type));
}

}  // namespace

void add_datetime_fields(Formulas &f) {
    PyDateTimeAPI = (PyDateTime_CAPI *)kvr::checked(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));
    for (const Member &m : kMembers) {
        const Member *mp = &m;
        f.def(std::string("kvr_") + m.name, std::string("(t) -> ") + m.result,
              [mp](nb::handle t) { return row_field(t, mp->field); });
        std::string fast = std::string("kvr_") + m.name + "_fast";
        std::string params = mp->field == Field::WeekOfYear ? "(engine, row_count, col) -> int"
                                                            : "(engine, row_count, col)";
        f.def(fast, params, [mp](nb::handle engine, nb::handle rc, nb::handle col) -> nb::object {
            nb::object pdx = get_pdx(engine);
            nb::object c = get_column(pdx, rc, "datetime64[ns]", col);
            if (mp->field == Field::WeekOfYear) return week_column(c);
            nb::object v = c.attr("dt").attr(mp->column);
            return mp->call ? v() : v;
        });
    }
}

}  // namespace sw2
