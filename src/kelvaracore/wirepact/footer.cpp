// APIFooter: the key names of the JSON footer that ends every websocket
// message, and its writer (`generate`) and reader (`locate`).
//
// The reader runs on every incoming message, whose body may be hundreds of
// megabytes, so it looks only at the end of the message: it scans the
// string's own storage or the bytes' buffer backwards for the opening
// separator and copies nothing but the footer text.
#include "footer.hpp"
#include "scan.hpp"

#include <cstring>
#include <string>

namespace wirepact {

namespace {

// Footer keys in declaration order; each value is its name.
const char *const FOOTER_KEYS[] = {
    "COMPRESSION",
    "IS_STR_BEFORE_COMPRESSION",
    "START_MULTI_PART_APP_TO_NODE",
    "STOP_MULTI_PART_APP_TO_NODE",
    "START_MULTI_PART_NODE_TO_APP",
    "STOP_MULTI_PART_NODE_TO_APP",
    "OP_RESULT",
    "OP_RESULT_MSG",
    "OP_RESULT_DETAILS",
    "NODE_PATH",
    "CLOUD_PATH",
    "CLIENT_PATH",
    "FILE_OPERATION",
    "FILE_CHUNK",
    "FILE_MODIFIED_EPOCH",
    "CUSTOM_RESPONSE_DICT",
    "DF_META",
    "DF_DTYPE",
    "DF_WORKER_ROWS",
    "DF_TOTAL_ROWS",
    "DF_TOTAL_ROWS_IS_ESTIMATED",
};

const char *const NOT_FOUND_MSG =
    "Could not get message footer. Found the end tag but not the opening tag";

// The JSON escape of "<". The separator can only occur inside a JSON string
// (a key or a value), so writing the "<" of each occurrence escaped keeps the
// footer valid JSON that any decoder reads back to the same values, and the
// footer text never holds the separator: a value holding "<)(>" (a path, an
// error text) survives the round trip. Every other footer is written exactly
// as the encoder produced it.
constexpr char LT_ESCAPE[] = "\\u003c";
constexpr Py_ssize_t LT_ESCAPE_LEN = 6;

// "<)(>" + json + "<)(>" with the separator's "<" escaped wherever the JSON
// text holds the separator.
nb::object frame_footer(nb::handle json_text) {
    if (!PyUnicode_Check(json_text.ptr()) || !PyUnicode_IS_ASCII(json_text.ptr())) {
        // Only a non-default encoder would give this; keep the same result
        // through the string methods.
        nb::object escaped =
            nb::borrow<nb::str>(json_text).attr("replace")(SEPARATOR, std::string(LT_ESCAPE) + (SEPARATOR + 1));
        return nb::str(SEPARATOR) + escaped + nb::str(SEPARATOR);
    }
    const char *src = (const char *)PyUnicode_DATA(json_text.ptr());
    Py_ssize_t n = PyUnicode_GET_LENGTH(json_text.ptr());
    auto separator_at = [&](Py_ssize_t i) { return i + SEP_LEN <= n && is_separator_at(src, i); };
    Py_ssize_t seps = 0;
    for (Py_ssize_t i = 0; i < n; ++i) seps += src[i] == '<' && separator_at(i);
    Py_ssize_t total = n + seps * (LT_ESCAPE_LEN - 1) + 2 * SEP_LEN;
    nb::object out = kvr::take(PyUnicode_New(total, 127));
    char *dst = (char *)PyUnicode_DATA(out.ptr());
    std::memcpy(dst, SEPARATOR, SEP_LEN);
    dst += SEP_LEN;
    if (seps == 0) {
        std::memcpy(dst, src, (size_t)n);
        dst += n;
    } else {
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (src[i] == '<' && separator_at(i)) {
                std::memcpy(dst, LT_ESCAPE, LT_ESCAPE_LEN);
                dst += LT_ESCAPE_LEN;
            } else {
                *dst++ = src[i];
            }
        }
    }
    std::memcpy(dst, SEPARATOR, SEP_LEN);
    return out;
}

// How far back from the closing separator the opening one is looked for,
// read from the module's `Baseglyphs` at each call.
Py_ssize_t max_candidates() {
    return nb::cast<Py_ssize_t>(kvr::g(KVR_S("Baseglyphs")).attr(KVR_S("API_MAX_MESSAGE_FOOTER_LEN")));
}

nb::object not_framed() { return nb::make_tuple(nb::none(), nb::none()); }

nb::object parsed(nb::object footer_text, Py_ssize_t start) {
    return nb::make_tuple(kvr::json_loads(footer_text), start);
}

template <typename C>
nb::object locate_text(nb::handle msg, const C *data, Py_ssize_t n) {
    if (!ends_with_separator(data, n)) return not_framed();
    Py_ssize_t start = find_opening(data, n, max_candidates());
    if (start < 0) kvr::raise(PyExc_SystemError, NOT_FOUND_MSG);
    return parsed(kvr::take(PyUnicode_Substring(msg.ptr(), start + SEP_LEN, n - SEP_LEN)), start);
}

// A bytes-like message, read through the buffer protocol.
class Buffer {
public:
    explicit Buffer(nb::handle obj) {
        kvr::checked(PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE));
    }
    ~Buffer() { PyBuffer_Release(&view_); }
    Buffer(const Buffer &) = delete;
    const unsigned char *data() const { return (const unsigned char *)view_.buf; }
    Py_ssize_t size() const { return view_.len; }

private:
    Py_buffer view_;
};

nb::object locate(nb::handle msg) {
    PyObject *o = msg.ptr();
    if (PyUnicode_Check(o)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(o);
        const void *data = PyUnicode_DATA(o);
        switch (PyUnicode_KIND(o)) {
            case PyUnicode_1BYTE_KIND: return locate_text(msg, (const Py_UCS1 *)data, n);
            case PyUnicode_2BYTE_KIND: return locate_text(msg, (const Py_UCS2 *)data, n);
            default: return locate_text(msg, (const Py_UCS4 *)data, n);
        }
    }
    Py_ssize_t start;
    nb::object footer_text;
    {
        Buffer buf(msg);
        const unsigned char *data = buf.data();
        Py_ssize_t n = buf.size();
        if (!ends_with_separator(data, n)) return not_framed();
        start = find_opening(data, n, max_candidates());
        if (start < 0) kvr::raise(PyExc_SystemError, NOT_FOUND_MSG);
        footer_text = kvr::take(PyBytes_FromStringAndSize((const char *)data + start + SEP_LEN,
                                                          n - start - 2 * SEP_LEN));
    }
    return parsed(footer_text, start);
}

nb::object generate(nb::handle footer_dict) { return frame_footer(kvr::json_dumps(footer_dict)); }

}  // namespace

void add_footer(kvr::Module &m) {
    kvr::ClassBuilder c(m, "APIFooter");
    c.doc("Key names of the JSON footer that ends a websocket message, with the footer's "
          "writer and reader.");
    c.attr("NO_BODY", nb::str(")NO_BODY("));
    for (const char *key : FOOTER_KEYS) c.attr(key, nb::str(key));

    c.def_static("generate", "(footer_dict) -> str", generate,
                 "Return the footer block for the dictionary: the separator, its JSON text and "
                 "the separator.");
    c.def_static("locate", "(message) -> tuple[dict | None, int | None]", locate,
                 "Return (footer, start) for a text or bytes message: the parsed footer and the "
                 "index where it begins (the body's length), or (None, None) when the message "
                 "has no footer.");
    c.finish();
}

}  // namespace wirepact
