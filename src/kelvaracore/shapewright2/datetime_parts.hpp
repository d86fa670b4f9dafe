// Shared pieces of the date-time formulas: proleptic Gregorian calendar
// arithmetic on day numbers, the quick parser of numeric date texts, and the
// parts of add_datetime that live in their own files.
#pragma once

#include "formulas.hpp"

#include <cstdint>
#include <string_view>

namespace sw2 {

void add_datetime_fields(Formulas &f);
void add_datetime_shift(Formulas &f);

namespace cal {

inline bool is_leap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

inline int days_in_month(long long y, int m) {
    static const int len[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : len[m - 1];
}

inline long long floor_div(long long a, long long b) {
    long long q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a civil date (any year, proleptic Gregorian).
inline long long days_from_civil(long long y, int m, int d) {
    y -= m <= 2;
    long long era = floor_div(y, 400);
    long long yoe = y - era * 400;
    long long mp = (m + 9) % 12;
    long long doy = (153 * mp + 2) / 5 + d - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

inline void civil_from_days(long long z, long long &y, int &m, int &d) {
    z += 719468;
    long long era = floor_div(z, 146097);
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    d = (int)(doy - (153 * mp + 2) / 5 + 1);
    m = (int)(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

// Monday 0 .. Sunday 6.
inline int weekday(long long days) { return (int)(((days % 7) + 7 + 3) % 7); }

inline int day_of_year(long long y, int m, int d) {
    return (int)(days_from_civil(y, m, d) - days_from_civil(y, 1, 1) + 1);
}

// The ISO 8601 week number: the week holding the Thursday of the date's week.
inline int iso_week(long long y, int m, int d) {
    long long days = days_from_civil(y, m, d);
    long long thursday = days - weekday(days) + 3;
    long long ty;
    int tm, td;
    civil_from_days(thursday, ty, tm, td);
    return (int)((thursday - days_from_civil(ty, 1, 1)) / 7 + 1);
}

}  // namespace cal

// The fields a quick parse found (defaults as the interpreter's strptime
// gives them: 1900-01-01 00:00:00).
struct ParsedTime {
    int year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Parse ASCII `text` by `format` exactly as datetime.strptime would, for
// formats made of %Y %m %d %H %M %S, %%, blanks and punctuation. Returns
// false whenever the text, the format or the result is outside that safe
// ground (a mismatch, a directive not handled, an impossible date): the
// caller then asks the interpreter's strptime, which gives its own result or
// error.
bool quick_strptime(std::string_view text, std::string_view format, ParsedTime &out);

// pandas.to_datetime(v), looked up on first use.
inline nb::object to_datetime(nb::handle v) {
    static kvr::Lazy fn("pandas", "to_datetime");
    return fn(v);
}

}  // namespace sw2
