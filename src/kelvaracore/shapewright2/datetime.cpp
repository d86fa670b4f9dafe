// Date-time formulas: DATE and TIME build date-times, NOW and TODAY read the
// clock, DATEVALUE and TIMEVALUE read date and time texts. The fields (YEAR
// to MILLISECOND) are in datetime_fields.cpp, the arithmetic (EDATE_M,
// EDATE_Y, EDATE_D, DAYS) in datetime_shift.cpp.
#include "datetime_parts.hpp"

#include <datetime.h>

namespace sw2 {

namespace {

nb::handle datetime_type() { return (PyObject *)PyDateTimeAPI->DateTimeType; }

// A C int when the int fits, else a value no field accepts.
long small(nb::handle i) {
    int overflow = 0;
    long v = PyLong_AsLongAndOverflow(i.ptr(), &overflow);
    kvr::throw_if_error(v == -1);
    return overflow ? -1 : v;
}

// datetime(args...) through the class itself: its result, or its own error
// for parts out of range.
template <typename... A> nb::object construct(A &&...parts) {
    return datetime_type()(std::forward<A>(parts)...);
}

nb::object make_datetime(int y, int m, int d, int H, int M, int S) {
    return kvr::take(PyDateTimeAPI->DateTime_FromDateAndTime(y, m, d, H, M, S, 0, Py_None,
                                                             PyDateTimeAPI->DateTimeType));
}

nb::object date_of(nb::handle year, nb::handle month, nb::handle day) {
    nb::object y = kvr::to_int(year), m = kvr::to_int(month), d = kvr::to_int(day);
    long yy = small(y), mm = small(m), dd = small(d);
    if (yy >= 1 && yy <= 9999 && mm >= 1 && mm <= 12 && dd >= 1 && dd <= cal::days_in_month(yy, (int)mm))
        return make_datetime((int)yy, (int)mm, (int)dd, 0, 0, 0);
    return construct(y, m, d);
}

nb::object time_of(nb::handle hour, nb::handle minute, nb::handle second) {
    nb::object h = kvr::to_int(hour), m = kvr::to_int(minute), s = kvr::to_int(second);
    long hh = small(h), mm = small(m), ss = small(s);
    if (hh >= 0 && hh <= 23 && mm >= 0 && mm <= 59 && ss >= 0 && ss <= 59)
        return make_datetime(2000, 1, 1, (int)hh, (int)mm, (int)ss);
    return construct(2000, 1, 1, h, m, s);
}

// --- text parsing ------------------------------------------------------------

constexpr const char *kDefaultFormat = "%Y-%m-%d %H:%M:%S";
// The day fraction of one second, as the formula language has always used it
// (15 significant digits, so noon is 0.5000000000000011).
constexpr double kSecondFraction = 1.15740740740741e-05;

// The characters of an exact ASCII str (see ascii_text), read in place.
std::string_view ascii_view(nb::handle s) {
    return std::string_view((const char *)PyUnicode_DATA(s.ptr()), (size_t)PyUnicode_GET_LENGTH(s.ptr()));
}

// datetime.strptime(s, format) by the interpreter.
nb::object strptime(nb::handle s, nb::handle format) {
    return datetime_type().attr("strptime")(s, format);
}

// (dt - start).<field> with the interpreter's date-time arithmetic.
nb::object delta_field(nb::handle dt, int y, const char *field) {
    nb::object start = make_datetime(y, 1, 1, 0, 0, 0);
    nb::object delta = kvr::take(PyNumber_Subtract(dt.ptr(), start.ptr()));
    return delta.attr(field);
}

// The quick path reads ASCII texts only; any other text (also one that holds
// a lone surrogate and so has no UTF-8 form) goes to the interpreter, which
// gives its own result or error.
bool ascii_text(nb::handle s) { return PyUnicode_CheckExact(s.ptr()) && PyUnicode_IS_ASCII(s.ptr()); }

nb::object datevalue(nb::handle s, nb::handle format) {
    ParsedTime p;
    if (ascii_text(s) && ascii_text(format) && quick_strptime(ascii_view(s), ascii_view(format), p)) {
        long long days = cal::days_from_civil(p.year, p.month, p.day) - cal::days_from_civil(1900, 1, 1);
        return nb::int_(days + 2);
    }
    nb::object dt = strptime(s, format);
    nb::object days = delta_field(dt, 1900, "days");
    nb::object sum = kvr::take(PyNumber_Add(days.ptr(), nb::int_(2).ptr()));
    return kvr::to_int(sum);
}

nb::object timevalue(nb::handle s) {
    nb::object text;
    if (PyUnicode_CheckExact(s.ptr())) text = kvr::take(PyUnicode_Concat(nb::str("2000-01-01 ").ptr(), s.ptr()));
    else text = kvr::take(PyUnicode_Format(KVR_S("2000-01-01 %s").ptr(), s.ptr()));
    ParsedTime p;
    if (ascii_text(text) && quick_strptime(ascii_view(text), kDefaultFormat, p)) {
        long seconds = p.hour * 3600L + p.minute * 60L + p.second;
        return nb::float_((double)seconds * kSecondFraction);
    }
    nb::object dt = strptime(text, nb::str(kDefaultFormat));
    nb::object seconds = delta_field(dt, 2000, "seconds");
    nb::object frac = nb::float_(kSecondFraction);
    return kvr::take(PyNumber_Multiply(seconds.ptr(), frac.ptr()));
}

// --- vectorised DATE and TIME --------------------------------------------------

nb::handle str_type() { return (PyObject *)&PyUnicode_Type; }

nb::object column_text(nb::handle engine, nb::handle row_count, nb::handle v, nb::object &pdx) {
    if (!pdx.is_valid()) pdx = get_pdx(engine);
    return get_column(pdx, row_count, "int", v).attr("astype")(str_type());
}

}  // namespace

void add_datetime(Formulas &f) {
    PyDateTimeAPI = (PyDateTime_CAPI *)kvr::checked(PyCapsule_Import(PyDateTime_CAPSULE_NAME, 0));

    f.def("kvr_date", "(year: int, month: int, day: int) -> datetime",
          [](nb::handle y, nb::handle m, nb::handle d) { return date_of(y, m, d); });
    // Year, month and day texts joined (month and day padded to two digits)
    // and read by pandas: 2024, 3, 7 give "20240307".
    f.def("kvr_date_fast", "(engine, row_count, year, month, day)",
          [](nb::handle engine, nb::handle rc, nb::handle y, nb::handle m, nb::handle d) {
              nb::object pdx = get_pdx(engine);
              nb::object ys = get_column(pdx, rc, "int", y).attr("astype")(str_type());
              nb::object ms = get_column(pdx, rc, "int", m).attr("astype")(str_type());
              nb::object ds = get_column(pdx, rc, "int", d).attr("astype")(str_type());
              ms = ms.attr("str").attr("zfill")(2);
              ds = ds.attr("str").attr("zfill")(2);
              nb::object pd_temp = kvr::add(kvr::add(ys, ms), ds);
              return to_datetime(pd_temp);
          });

    f.def("kvr_time", "(hour: int, minute: int, second: int) -> datetime",
          [](nb::handle h, nb::handle m, nb::handle s) { return time_of(h, m, s); });
    // "2000-01-01 H:M:S", nothing padded, read by pandas.
    f.def("kvr_time_fast", "(engine, row_count, hour, minute, second)",
          [](nb::handle engine, nb::handle rc, nb::handle h, nb::handle m, nb::handle s) {
              nb::object pdx;
              nb::object hs = column_text(engine, rc, h, pdx);
              nb::object ms = column_text(engine, rc, m, pdx);
              nb::object ss = column_text(engine, rc, s, pdx);
              nb::str time_str("2000-01-01");
              nb::object new_str = kvr::add(kvr::add(time_str, nb::str(" ")), hs);
              new_str = kvr::add(kvr::add(new_str, nb::str(":")), ms);
              new_str = kvr::add(kvr::add(new_str, nb::str(":")), ss);
              return to_datetime(new_str);
          });

    // Local wall-clock time, read at each row.
    f.def("kvr_now", "() -> datetime", []() {
        static kvr::Lazy now(+[]() -> nb::object { return datetime_type().attr("now"); });
        return now();
    });
    // One instant for the whole column: numpy reads "now" as UTC, to the second.
    f.def("kvr_now_fast", "(engine, row_count)", [](nb::handle, nb::handle) {
        static kvr::Lazy dt64("numpy", "datetime64");
        return dt64("now");
    });
    f.def("kvr_today", "() -> datetime", []() {
        static kvr::Lazy today(+[]() -> nb::object { return datetime_type().attr("today"); });
        return today();
    });
    // The local date, of day unit.
    f.def("kvr_today_fast", "(engine, row_count)", [](nb::handle, nb::handle) {
        static kvr::Lazy dt64("numpy", "datetime64");
        return dt64("today");
    });

    // Day serial number: whole days since 1900-01-01, plus 2.
    f.def("kvr_datevalue", "(s: str, date_format: str = '%Y-%m-%d %H:%M:%S') -> int",
          [](nb::handle s, nb::handle format) { return datevalue(s, format); });
    // Fraction of the day of an H:M:S text.
    f.def("kvr_timevalue", "(s: str) -> Union[int, float]", [](nb::handle s) { return timevalue(s); });

    add_datetime_fields(f);
    add_datetime_shift(f);
}

}  // namespace sw2
