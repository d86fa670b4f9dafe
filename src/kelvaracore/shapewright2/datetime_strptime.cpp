// A quick path for datetime.strptime on numeric dates and times.
//
// The interpreter's strptime turns the format into a regular expression, in
// which every directive is a list of alternatives tried in order (%m is
// "1[0-2]|0[1-9]|[1-9]"), a blank run is "\s+", and the match must then cover
// the whole text. Here each directive takes the first alternative that
// matches at its place, exactly as the expression does on its first try.
// When that first try reaches the end of the format and of the text, the
// expression finds the very same match, so the fields are the same; in every
// other case (a needed backtrack, a mismatch, leftover text, an impossible
// date, a directive or character not handled here) the caller asks the
// interpreter, which then gives its own result or error.
#include "datetime_parts.hpp"

namespace sw2 {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Blanks that "\s" matches among ASCII characters.
bool blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

bool all_ascii(std::string_view s) {
    for (char c : s)
        if ((unsigned char)c >= 0x80) return false;
    return true;
}

// One directive at text[i]: the length it takes (0 when no alternative
// matches) and its value.
size_t field(char directive, std::string_view t, size_t i, int &value) {
    auto at = [&](size_t k) -> char { return i + k < t.size() ? t[i + k] : '\0'; };
    char a = at(0), b = at(1);
    auto two = [&]() { value = (a - '0') * 10 + (b - '0'); return (size_t)2; };
    auto one = [&]() { value = a - '0'; return (size_t)1; };
    switch (directive) {
        case 'Y':
            if (digit(a) && digit(b) && digit(at(2)) && digit(at(3))) {
                value = (a - '0') * 1000 + (b - '0') * 100 + (at(2) - '0') * 10 + (at(3) - '0');
                return 4;
            }
            return 0;
        case 'm':  // 1[0-2]|0[1-9]|[1-9]
            if (a == '1' && b >= '0' && b <= '2') return two();
            if (a == '0' && b >= '1' && b <= '9') return two();
            if (a >= '1' && a <= '9') return one();
            return 0;
        case 'd':  // 3[01]|[12]\d|0[1-9]|[1-9]| [1-9]  (the last one is left to the interpreter)
            if (a == '3' && (b == '0' || b == '1')) return two();
            if ((a == '1' || a == '2') && digit(b)) return two();
            if (a == '0' && b >= '1' && b <= '9') return two();
            if (a >= '1' && a <= '9') return one();
            return 0;
        case 'H':  // 2[0-3]|[0-1]\d|\d
            if (a == '2' && b >= '0' && b <= '3') return two();
            if ((a == '0' || a == '1') && digit(b)) return two();
            if (digit(a)) return one();
            return 0;
        case 'M':  // [0-5]\d|\d
            if (a >= '0' && a <= '5' && digit(b)) return two();
            if (digit(a)) return one();
            return 0;
        case 'S':  // 6[0-1]|[0-5]\d|\d
            if (a == '6' && (b == '0' || b == '1')) return two();
            if (a >= '0' && a <= '5' && digit(b)) return two();
            if (digit(a)) return one();
            return 0;
    }
    return 0;
}

}  // namespace

bool quick_strptime(std::string_view text, std::string_view format, ParsedTime &out) {
    if (!all_ascii(text) || !all_ascii(format)) return false;
    ParsedTime r;
    bool seen[128] = {};
    size_t i = 0;  // position in text
    for (size_t k = 0; k < format.size(); ++k) {
        char c = format[k];
        if (c == '%') {
            if (++k >= format.size()) return false;
            char dir = format[k];
            if (dir == '%') {
                if (i >= text.size() || text[i] != '%') return false;
                ++i;
                continue;
            }
            if (dir != 'Y' && dir != 'm' && dir != 'd' && dir != 'H' && dir != 'M' && dir != 'S') return false;
            if (seen[(int)dir]) return false;  // the interpreter refuses a repeated directive
            seen[(int)dir] = true;
            int value = 0;
            size_t len = field(dir, text, i, value);
            if (!len) return false;
            i += len;
            switch (dir) {
                case 'Y': r.year = value; break;
                case 'm': r.month = value; break;
                case 'd': r.day = value; break;
                case 'H': r.hour = value; break;
                case 'M': r.minute = value; break;
                case 'S': r.second = value; break;
            }
        } else if (blank(c)) {
            while (k + 1 < format.size() && blank(format[k + 1])) ++k;
            if (i >= text.size() || !blank(text[i])) return false;
            while (i < text.size() && blank(text[i])) ++i;
        } else if (std::isalnum((unsigned char)c) || c < 0x20 || c == 0x7f) {
            return false;  // letters match regardless of case there; leave them to it
        } else {
            if (i >= text.size() || text[i] != c) return false;
            ++i;
        }
    }
    if (i != text.size()) return false;
    // Values the date-time constructor refuses, and the leap day of a format
    // without a year, are the interpreter's to report.
    if (r.year < 1 || r.second > 59) return false;
    if (!seen[(int)'Y'] && r.month == 2 && r.day == 29) return false;
    if (r.day > cal::days_in_month(r.year, r.month)) return false;
    out = r;
    return true;
}

}  // namespace sw2
