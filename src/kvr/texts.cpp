// The shared texts' out-of-line code (see texts.hpp).
#include "kvr/texts.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace kvr {

nb::object csv_row(nb::handle record, std::string_view header) {
    nb::list values;
    // The npos of a last name without a comma is cut to the size, so "a,b" gives [0,1) and [2,3),
    // then start = 4 ends the loop.
    for (size_t start = 0, end; start <= header.size(); start = end + 1) {
        end = std::min(header.find(',', start), header.size());
        std::string name(header.substr(start, end - start));
        values.append(to_str(record.attr(name.c_str())));
    }
    return one_line(nb::str(",").attr("join")(values));
}

// Both texts are split at every comma, quoted or not, so a value holding one makes the counts
// differ: the row then comes back unchanged, with a warning logged. Otherwise "a,b" and "1,2" give
// "a: 1" and "b: 2" on two lines.
nb::object csv_listing(nb::handle record, nb::handle header_text, nb::handle row_text, nb::handle warning) {
    nb::object header = header_text.attr("split")(","), row = row_text.attr("split")(",");
    if (length(header) != length(row)) {
        log(logger_of(record), "warning", warning);
        return nb::borrow(row_text);
    }
    nb::list lines;
    for (Py_ssize_t i = 0; i < length(header); ++i) lines.append(fcat({own(header[i]), nb::str(": "), own(row[i])}));
    return nb::str("\n").attr("join")(lines);
}

nb::object text_from_b64(nb::handle value) {
    static Lazy b64decode("base64", "b64decode");
    return b64decode(value).attr("decode")("utf-8");
}

nb::object b64_from_text(nb::handle text) {
    // Checked first so that a non-string gets the TypeError text bytes(value, "utf-8") gives.
    if (!PyUnicode_Check(text.ptr())) raise(PyExc_TypeError, "encoding without a string argument");
    static Lazy b64encode("base64", "b64encode");
    nb::object raw = take(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "strict"));
    return b64encode(raw).attr("decode")("ascii");
}

}  // namespace kvr
