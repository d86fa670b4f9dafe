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
nb::object csv_row(nb::handle record, std::string_view header);

// A record's CSV header and row (texts split at ","), shown as "name: value"
// lines; when they do not pair up (a comma in a value), `warning` goes to the
// record's logger and the row text is given back as it is.
nb::object csv_listing(nb::handle record, nb::handle header_text, nb::handle row_text, nb::handle warning);

// Whether a value counts as given: neither None nor the empty text.
inline bool is_given(nb::handle value) { return !value.is_none() && !eq(value, nb::str("")); }

// The text that base64 `value` (text or bytes; characters outside the
// standard alphabet skipped, as base64.b64decode does) encodes, read as
// strict UTF-8.
nb::object text_from_b64(nb::handle value);

// base64 of the UTF-8 bytes of `text`, as text; anything but text is the
// TypeError bytes(x, "utf-8") raises.
nb::object b64_from_text(nb::handle text);

}  // namespace kvr
