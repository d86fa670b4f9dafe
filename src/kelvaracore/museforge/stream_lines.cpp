// The line loop of a streamed chat answer.
//
// Each event line "data: {json chunk}" carries one answer fragment at
// choices[0].delta.content. The loop splits the body into lines (at "\r\n",
// "\r" and "\n" for the bytes of the blocking stream; also at the other line
// ends of str.splitlines for the text of the asynchronous one), and for each
// line: skips it when empty; decodes it (strict UTF-8) and strips white
// space; skips it unless it starts with "data: "; parses the rest as JSON and
// gives the chunk's content when it is a true value. A line that fails
// writes one error record on OpenAIHelper.logger ("Failed to decode JSON: "
// for a parse error, "Unexpected error: " for any other) and the loop goes
// on.
//
// The common line, a well-formed chunk whose content is text, is parsed
// here; every other line (invalid UTF-8, white space beyond ASCII at its
// ends, NaN, lone surrogates, non-object chunks or choices, content that is
// not text, anything the parser refuses) takes the interpreter's JSON and
// the same steps over interpreter objects, which give its exact results and
// records. A line longer than 1 MiB is never handed on nor held: receiving
// it fails the stream with an error naming the limit, whether its end has
// come or not, so memory stays bounded whatever the server sends. The blocking stream waits at most its time-out for each
// fragment (kvr::CallDeadline), however slowly the server drips its bytes.
// It offers gzip and deflate and decodes what the reply says it is encoded
// as (kvr::ContentDecoder), a piece at a time, so a compressed line counts
// against the line limit as it inflates; an encoding it does not read is an
// error, never lines of undecoded bytes.
#include "common.hpp"

#include <cstring>
#include <memory>
#include <vector>

namespace museforge {
namespace {

constexpr size_t MAX_LINE = 1u << 20;
constexpr size_t READ_SIZE = 65536;
constexpr int MAX_DEPTH = 200;
// Integers longer than this take the interpreter's path, whose digit limit
// (sys.set_int_max_str_digits, at least 640) may refuse them.
constexpr size_t MAX_NUMBER = 600;

// -- a JSON reader for the common line ----------------------------------------------

struct Span {
    const char *begin = nullptr, *end = nullptr;
    bool found() const { return begin != nullptr; }
};

bool json_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
void skip_ws(const char *&p, const char *end) {
    while (p < end && json_ws(*p)) ++p;
}

int hex4(const char *p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        char c = p[i];
        v <<= 4;
        if (c >= '0' && c <= '9') v |= c - '0';
        else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
        else return -1;
    }
    return v;
}

void put_utf8(std::string &out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back((char)cp);
    } else if (cp < 0x800) {
        out.push_back((char)(0xC0 | (cp >> 6)));
        out.push_back((char)(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back((char)(0xE0 | (cp >> 12)));
        out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back((char)(0x80 | (cp & 0x3F)));
    } else {
        out.push_back((char)(0xF0 | (cp >> 18)));
        out.push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back((char)(0x80 | (cp & 0x3F)));
    }
}

// A string at p (at its opening quote): moves p past it; `out` (when given)
// receives its decoded UTF-8 text. False for what the strict JSON grammar
// refuses and for lone surrogates.
bool read_string(const char *&p, const char *end, std::string *out) {
    ++p;
    while (p < end) {
        unsigned char c = (unsigned char)*p;
        if (c == '"') {
            ++p;
            return true;
        }
        if (c < 0x20) return false;
        if (c != '\\') {
            const char *run = p;
            while (p < end && *p != '"' && *p != '\\' && (unsigned char)*p >= 0x20) ++p;
            if (out) out->append(run, p - run);
            continue;
        }
        if (++p >= end) return false;
        char e = *p++;
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                if (end - p < 4) return false;
                int cp = hex4(p);
                if (cp < 0) return false;
                p += 4;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return false;
                    int lo = hex4(p + 2);
                    if (lo < 0xDC00 || lo > 0xDFFF) return false;
                    p += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                if (out) put_utf8(*out, (unsigned)cp);
                continue;
            }
            default: return false;
        }
        if (out) out->push_back(plain);
    }
    return false;
}

bool read_number(const char *&p, const char *end) {
    const char *start = p;
    if (p < end && *p == '-') ++p;
    if (p >= end) return false;
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        while (p < end && *p >= '0' && *p <= '9') ++p;
    } else {
        return false;
    }
    if (p < end && *p == '.') {
        ++p;
        if (p >= end || !(*p >= '0' && *p <= '9')) return false;
        while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p >= end || !(*p >= '0' && *p <= '9')) return false;
        while (p < end && *p >= '0' && *p <= '9') ++p;
    }
    return (size_t)(p - start) <= MAX_NUMBER;
}

bool read_literal(const char *&p, const char *end, const char *word) {
    size_t n = std::strlen(word);
    if ((size_t)(end - p) < n || std::memcmp(p, word, n) != 0) return false;
    p += n;
    return true;
}

bool read_value(const char *&p, const char *end, int depth);

// An object at p: the value of its last member named `want` (when given) in `found`.
bool read_object(const char *&p, const char *end, int depth, std::string_view want, Span *found) {
    if (depth > MAX_DEPTH) return false;
    ++p;
    skip_ws(p, end);
    if (p < end && *p == '}') {
        ++p;
        return true;
    }
    std::string key;
    for (;;) {
        skip_ws(p, end);
        if (p >= end || *p != '"') return false;
        key.clear();
        if (!read_string(p, end, &key)) return false;
        skip_ws(p, end);
        if (p >= end || *p != ':') return false;
        ++p;
        skip_ws(p, end);
        const char *value = p;
        if (!read_value(p, end, depth + 1)) return false;
        if (found && key == want) *found = Span{value, p};
        skip_ws(p, end);
        if (p >= end) return false;
        if (*p == ',') {
            ++p;
            continue;
        }
        if (*p != '}') return false;
        ++p;
        return true;
    }
}

// An array at p: its first element in `first` (when given).
bool read_array(const char *&p, const char *end, int depth, Span *first) {
    if (depth > MAX_DEPTH) return false;
    ++p;
    skip_ws(p, end);
    if (p < end && *p == ']') {
        ++p;
        return true;
    }
    bool at_first = true;
    for (;;) {
        skip_ws(p, end);
        const char *value = p;
        if (!read_value(p, end, depth + 1)) return false;
        if (first && at_first) *first = Span{value, p};
        at_first = false;
        skip_ws(p, end);
        if (p >= end) return false;
        if (*p == ',') {
            ++p;
            continue;
        }
        if (*p != ']') return false;
        ++p;
        return true;
    }
}

bool read_value(const char *&p, const char *end, int depth) {
    if (p >= end) return false;
    switch (*p) {
        case '{': return read_object(p, end, depth, {}, nullptr);
        case '[': return read_array(p, end, depth, nullptr);
        case '"': return read_string(p, end, nullptr);
        case 't': return read_literal(p, end, "true");
        case 'f': return read_literal(p, end, "false");
        case 'n': return read_literal(p, end, "null");
        default: return read_number(p, end);
    }
}

// The member `want` of the object that `s` spans (already read once).
Span member(Span s, std::string_view want) {
    Span found;
    const char *p = s.begin;
    read_object(p, s.end, 0, want, &found);
    return found;
}

enum class Fast { Nothing, Fragment, Slow };

// The content of one chunk text (after "data: "), read here when the chunk
// is of the common shape.
Fast fast_chunk(const char *p, const char *end, std::string &fragment) {
    skip_ws(p, end);
    if (p >= end || *p != '{') return Fast::Slow;
    Span choices;
    if (!read_object(p, end, 0, "choices", &choices)) return Fast::Slow;
    skip_ws(p, end);
    if (p != end) return Fast::Slow;
    if (!choices.found()) return Fast::Nothing;
    if (*choices.begin != '[') return Fast::Slow;
    Span first;
    const char *q = choices.begin;
    read_array(q, choices.end, 0, &first);
    if (!first.found() || *first.begin != '{') return Fast::Slow;
    Span delta = member(first, "delta");
    if (!delta.found()) return Fast::Nothing;
    if (*delta.begin != '{') return Fast::Slow;
    Span content = member(delta, "content");
    if (!content.found() || *content.begin == 'n') return Fast::Nothing;
    if (*content.begin != '"') return Fast::Slow;
    const char *c = content.begin;
    fragment.clear();
    read_string(c, content.end, &fragment);
    return fragment.empty() ? Fast::Nothing : Fast::Fragment;
}

// -- UTF-8 and white space ----------------------------------------------------------

// Strict UTF-8 as the interpreter's codec takes it (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool valid_utf8(const unsigned char *s, size_t n) {
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        unsigned cp;
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
        else return false;
        if (i + len > n) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += len;
    }
    return true;
}

// The ASCII characters str.strip() removes.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

// -- the interpreter's path ----------------------------------------------------------

void record(const char *head, nb::handle text) {
    kvr::log(kvr::logger_of(kvr::g("OpenAIHelper")), "error", fcat({S(head), text}));
}

// The steps over interpreter objects: the fragment, or an invalid object.
nb::object slow_line(std::string_view line) {
    nb::object fragment;
    nb::object text;
    static kvr::Lazy decode_error("json", "JSONDecodeError");
    auto steps = [&]() {
        text = kvr::take(PyUnicode_DecodeUTF8(line.data(), (Py_ssize_t)line.size(), "strict"));
        text = text.attr("strip")();
        if (!truthy(text.attr("startswith")("data: "))) return;
        nb::object chunk = kvr::json_loads(kvr::take(PySequence_GetSlice(text.ptr(), 6, PY_SSIZE_T_MAX)));
        if (!contains(chunk, S("choices"))) return;
        nb::object first = kvr::take(PyObject_GetItem(kvr::own(chunk[S("choices")]).ptr(), nb::int_(0).ptr()));
        nb::object delta = first.attr("get")("delta", nb::dict());
        nb::object content = delta.attr("get")("content");
        if (truthy(content)) fragment = content;
    };
    kvr::try_except([&]() {
        kvr::try_except(decode_error.get(), steps, [&](nb::python_error &e) {
            record("Failed to decode JSON: ", fcat({to_str(e.value()), S(". Line content: "), text}));
        });
    }, [&](nb::python_error &e) { record("Unexpected error: ", to_str(e.value())); });
    return fragment;
}

// One line: the fragment it carries, or an invalid object.
nb::object line_fragment(std::string_view line, bool checked_utf8) {
    if (line.empty()) return nb::object();
    const unsigned char *s = (const unsigned char *)line.data();
    size_t b = 0, e = line.size();
    while (b < e && ascii_space(s[b])) ++b;
    while (e > b && ascii_space(s[e - 1])) --e;
    bool plain_ends = (b == e) || (s[b] < 0x80 && s[e - 1] < 0x80);
    if (!plain_ends || (!checked_utf8 && !valid_utf8(s, line.size()))) return slow_line(line);
    std::string_view text = line.substr(b, e - b);
    if (text.size() < 6 || std::memcmp(text.data(), "data: ", 6) != 0) return nb::object();
    std::string fragment;
    switch (fast_chunk(text.data() + 6, text.data() + text.size(), fragment)) {
        case Fast::Nothing: return nb::object();
        case Fast::Fragment: return kvr::take(PyUnicode_DecodeUTF8(fragment.data(), (Py_ssize_t)fragment.size(), "strict"));
        case Fast::Slow: break;
    }
    return slow_line(line);
}

// -- the line loop ---------------------------------------------------------------

// Length of the line end at s[i] (0 when there is none). Bytes end lines at
// "\r\n", "\r" and "\n"; text also at "\v", "\f", "\x1c" to "\x1e", U+0085,
// U+2028 and U+2029.
size_t line_end(const std::string &s, size_t i, bool text) {
    unsigned char c = (unsigned char)s[i];
    if (c == '\n') return 1;
    if (c == '\r') return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    if (!text) return 0;
    if (c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) return 1;
    if (c == 0xC2 && i + 1 < s.size() && (unsigned char)s[i + 1] == 0x85) return 2;
    if (c == 0xE2 && i + 2 < s.size() && (unsigned char)s[i + 1] == 0x80 &&
        ((unsigned char)s[i + 2] == 0xA8 || (unsigned char)s[i + 2] == 0xA9))
        return 3;
    return 0;
}

class StreamLines {
public:
    // `error`: the class of the error of a line past the limit.
    StreamLines(nb::object raw, bool text, nb::object error) : raw_(std::move(raw)), text_(text), error_(std::move(error)) {}
    // The blocking stream of `response`, each wait for a fragment bounded by `deadline`.
    StreamLines(nb::object response, std::unique_ptr<kvr::CallDeadline> deadline, nb::object error)
        : StreamLines(response.attr("raw"), false, std::move(error)) {
        // The body as sent is decoded here (the raw bytes are read), every
        // content-encoding layer undone a piece at a time.
        nb::object encoding = response.attr("headers").attr("get")("content-encoding");
        auto decoder = std::make_unique<kvr::ContentDecoder>(
            encoding, kvr::import_attr("requests.exceptions", "ContentDecodingError"),
            kvr::import_attr("requests.exceptions", "ConnectionError"), CHAT_CALL);
        // Inflating bytes already read waits on no socket: the wait for a
        // fragment is looked at between the decoder's steps too.
        kvr::DecodeBounds bounds;
        bounds.check = [this]() {
            if (deadline_ && deadline_->expired()) kvr::raise_stream_timeout(CHAT_CALL, deadline_->seconds());
        };
        decoder->bound(std::move(bounds));
        if (!decoder->plain()) decoder_ = std::move(decoder);
        response_ = std::move(response);
        deadline_ = std::move(deadline);
    }

    void close() {
        if (deadline_) deadline_->disarm();
        if (response_.is_valid()) kvr::call_quietly(response_, "close");
        raw_ = nb::object();
    }

    // Text of the asynchronous stream.
    void feed(nb::handle data) {
        if (eof_) kvr::raise(PyExc_ValueError, "the stream has ended");
        Py_ssize_t n = 0;
        const char *u = kvr::checked(PyUnicode_AsUTF8AndSize(data.ptr(), &n));
        buf_.append(u, (size_t)n);
    }
    void finish() { eof_ = true; }

    // The next fragment; StopIteration at the end, or when the text fed so
    // far holds no further complete line.
    nb::object next() {
        // The wait for this fragment ends here, on every path.
        struct Disarm {
            kvr::CallDeadline *d;
            ~Disarm() { if (d) d->disarm(); }
        } disarm{deadline_.get()};
        for (;;) {
            size_t cut = 0, len = 0;
            for (size_t i = scan_; i < buf_.size(); ++i) {
                if ((len = line_end(buf_, i, text_)) != 0) {
                    cut = i;
                    break;
                }
            }
            if (len) {
                // A line is measured when its end arrives too: a long one
                // whose last piece brings its end never waits in the buffer.
                if (cut - pos_ > MAX_LINE) too_long();
                std::string_view line(buf_.data() + pos_, cut - pos_);
                pos_ = scan_ = cut + len;
                nb::object fragment = line_fragment(line, text_);
                if (fragment.is_valid()) return fragment;
                continue;
            }
            buf_.erase(0, pos_);
            pos_ = 0;
            scan_ = buf_.size();
            if (buf_.size() > MAX_LINE) too_long();
            if (eof_) {
                if (buf_.empty()) {
                    buf_.clear();
                    throw nb::stop_iteration();
                }
                std::string last;
                last.swap(buf_);
                scan_ = 0;
                nb::object fragment = line_fragment(last, text_);
                if (fragment.is_valid()) return fragment;
                throw nb::stop_iteration();
            }
            if (!raw_.is_valid()) throw nb::stop_iteration();
            read();
        }
    }

private:
    // The stream fails at a line longer than MAX_LINE (its rest unread).
    [[noreturn]] void too_long() {
        buf_.clear();
        pos_ = scan_ = 0;
        close();
        kvr::raise_obj(error_, fcat({S(CHAT_CALL), S(": a line of the streamed reply is longer than "),
                                     nb::int_(MAX_LINE), S(" bytes; the rest was not read")}));
    }

    // More of the body: at most one read from the connection, so each
    // fragment is handed on as soon as its line has arrived. Failures are
    // raised as the HTTP client's own errors, as its line iteration would.
    void read() {
        static kvr::Lazy urllib3_errors("urllib3", "exceptions");
        static kvr::Lazy requests_errors("requests", "exceptions");
        nb::handle u = urllib3_errors.get(), r = requests_errors.get();
        const auto &map = kvr::URLLIB3_AS_REQUESTS;
        nb::object kinds = nb::make_tuple(u.attr(map[0][0]), u.attr(map[1][0]), u.attr(map[2][0]), u.attr(map[3][0]));
        if (deadline_) deadline_->arm();
        if (decoded()) return;
        nb::object data = kvr::try_except(kinds, [&]() {
                if (deadline_) return kvr::read_stream_piece(CHAT_CALL, *deadline_, raw_, READ_SIZE);
                return raw_.attr("read1")(READ_SIZE);
            },
            [&](nb::python_error &e) -> nb::object {
                for (auto &row : map)
                    if (e.matches(u.attr(row[0]))) kvr::raise_obj(r.attr(row[1]), e.value());
                kvr::raise_obj(r.attr("ConnectionError"), e.value());
            });
        if (decoder_) {
            if (PyBytes_GET_SIZE(data.ptr()) == 0) decoder_->end();
            else decoder_->feed(data);
            if (!decoded() && PyBytes_GET_SIZE(data.ptr()) == 0) eof_ = true;
            return;
        }
        char *bytes = nullptr;
        Py_ssize_t n = 0;
        kvr::checked(PyBytes_AsStringAndSize(data.ptr(), &bytes, &n));
        if (n == 0) eof_ = true;
        else buf_.append(bytes, (size_t)n);
    }

    // The next decoded piece of an encoded body (at most READ_SIZE bytes, so
    // a line past the limit is seen before more is inflated) into the
    // buffer; false when the raw bytes read so far give no more. Inflating
    // is bounded by the wait's deadline like the reads.
    bool decoded() {
        if (!decoder_) return false;
        nb::object piece = decoder_->pull((Py_ssize_t)READ_SIZE);
        if (deadline_ && deadline_->fired()) kvr::raise_stream_timeout(CHAT_CALL, deadline_->seconds());
        Py_ssize_t n = PyBytes_GET_SIZE(piece.ptr());
        if (n == 0) return false;
        buf_.append(PyBytes_AS_STRING(piece.ptr()), (size_t)n);
        return true;
    }

    nb::object raw_;
    bool text_;
    nb::object error_;
    nb::object response_;
    std::unique_ptr<kvr::CallDeadline> deadline_;
    std::unique_ptr<kvr::ContentDecoder> decoder_;  // none for a plain body
    std::string buf_;
    size_t pos_ = 0, scan_ = 0;
    bool eof_ = false;
};

}  // namespace

nb::object chat_stream_lines(nb::handle api_url, nb::handle data, nb::handle headers, nb::handle timeout_sec) {
    auto deadline = std::make_unique<kvr::CallDeadline>(timeout_sec);
    // Only the encodings the line loop decodes are offered.
    nb::dict sent = kvr::new_dict(headers);
    sent["Accept-Encoding"] = kvr::OFFERED_ENCODINGS;
    nb::object response = post_chat(api_url, data, sent, timeout_sec, *deadline, true);
    nb::object error = kvr::import_attr("requests.exceptions", "RequestException");
    // A reply the loop cannot read (an encoding it does not decode) is
    // closed with the error.
    StreamLines *lines = kvr::try_except(
        nb::handle(PyExc_BaseException),
        [&]() { return new StreamLines(response, std::move(deadline), std::move(error)); },
        [&](nb::python_error &e) -> StreamLines * {
            kvr::call_quietly(response, "close");
            throw e;
        });
    return nb::cast(lines, nb::rv_policy::take_ownership);
}

void add_stream_lines(kvr::Module &m, Shims &s) {
    // The class is reached only through the objects the helpers make: it is
    // kept in the shims' namespace, not as a module attribute.
    nb::object cls = nb::class_<StreamLines>(m.py(), "_StreamLines")
        .def("__iter__", [](nb::handle self) { return nb::borrow(self); })
        .def("__next__", &StreamLines::next)
        .def("feed", &StreamLines::feed)
        .def("finish", &StreamLines::finish)
        .def("close", &StreamLines::close);
    s.add("_StreamLines", cls);
    kvr::checked(PyObject_DelAttrString(m.py().ptr(), "_StreamLines"));
    // The line loop of an asynchronous reply, whose text decodes by its
    // declared charset, else as UTF-8 (kvr::settle_text_encoding).
    s.def("_text_lines", "(response)", [](nb::handle response) {
        kvr::settle_text_encoding(response);
        nb::object error = kvr::import_attr("httpx", "RemoteProtocolError");
        return nb::cast(new StreamLines(nb::object(), true, std::move(error)), nb::rv_policy::take_ownership);
    });
}

}  // namespace museforge
