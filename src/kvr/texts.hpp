// Texts many modules make the same way: on one line, a record's CSV row and
// listing, base64 of UTF-8 text and back, and the values that count as given.
#pragma once

#include "context.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace kvr {

// `text` on one line: each line feed and carriage return becomes a space.
inline nb::object one_line(nb::handle text) { return text.attr("replace")("\n", " ").attr("replace")("\r", " "); }

// A record's CSV row under its CSV header ("name,size,..."): str() of each
// attribute the header names, in its order, joined with "," and on one line.
inline nb::object csv_row(nb::handle record, std::string_view header) {
    nb::list values;
    for (size_t start = 0, end; start <= header.size(); start = end + 1) {
        end = std::min(header.find(',', start), header.size());
        std::string name(header.substr(start, end - start));
        values.append(to_str(record.attr(name.c_str())));
    }
    return one_line(nb::str(",").attr("join")(values));
}

// A record's CSV header and row (texts split at ","), shown as "name: value"
// lines; when they do not pair up (a comma in a value), `warning` goes to the
// record's logger and the row text is given back as it is.
inline nb::object csv_listing(nb::handle record, nb::handle header_text, nb::handle row_text, nb::handle warning) {
    nb::object header = header_text.attr("split")(","), row = row_text.attr("split")(",");
    if (length(header) != length(row)) {
        log(logger_of(record), "warning", warning);
        return nb::borrow(row_text);
    }
    nb::list lines;
    for (Py_ssize_t i = 0; i < length(header); ++i) lines.append(fcat({own(header[i]), nb::str(": "), own(row[i])}));
    return nb::str("\n").attr("join")(lines);
}

// Whether a value counts as given: neither None nor the empty text.
inline bool is_given(nb::handle value) { return !value.is_none() && !eq(value, nb::str("")); }

// The text that base64 `value` (text or bytes; characters outside the
// standard alphabet skipped, as base64.b64decode does) encodes, read as
// strict UTF-8.
inline nb::object text_from_b64(nb::handle value) {
    static Lazy b64decode("base64", "b64decode");
    return b64decode(value).attr("decode")("utf-8");
}

// base64 of the UTF-8 bytes of `text`, as text; anything but text is the
// TypeError bytes(x, "utf-8") raises.
inline nb::object b64_from_text(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) raise(PyExc_TypeError, "encoding without a string argument");
    static Lazy b64encode("base64", "b64encode");
    nb::object raw = take(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "strict"));
    return b64encode(raw).attr("decode")("ascii");
}

}  // namespace kvr
