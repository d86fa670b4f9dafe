// The content encodings of a reply, undone in bounded steps: the one way a
// client that reads a reply's raw bytes (the blocking gateway's bodies, a
// streamed reply's line loop, the asynchronous HTTP client's bodies) turns
// them into the body.
//
// Every layer the Content-Encoding header names ("gzip, gzip" is two) is
// undone, the last named first; each step gives at most the bytes asked for,
// whatever the layers below hold, so a small compressed body that inflates to
// gigabytes costs no more memory than one step, and the reader counts (and
// stops) as the bytes come. Only OFFERED_ENCODINGS are decoded; a reply in
// another encoding is an error naming it, never bytes read as if plain.
//
// The layers are inflated by zlib here, straight from the bytes as they came
// (no copy of what a step leaves unread) into the step's bytes object, with
// the GIL given up for the whole of a large step: a bomb inflates at zlib's
// own pace, and other threads get the GIL once a step rather than once for
// every few kilobytes. A layer's steps start small and double up to the
// size asked for, so a small reply costs a small buffer.
//
// Included by replies.hpp.
#pragma once

#include "cpython.hpp"
#include "threads.hpp"
#include "util.hpp"

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace kvr {

// The Accept-Encoding a reader of raw bytes offers: what ContentDecoder undoes.
inline constexpr const char *OFFERED_ENCODINGS = "gzip, deflate";

// Decoded bytes per step of a whole body: large, so that the GIL changes
// hands a few times per body (the body limit bounds what a step may hold).
inline constexpr Py_ssize_t DECODE_STEP = 4 * 1024 * 1024;

class ContentDecoder {
public:
    // The layers of `content_encoding` (the header's value, or None);
    // `error_class` is raised, naming `call`, for an encoding not offered and
    // for a body that does not decode.
    ContentDecoder(nb::handle content_encoding, nb::handle error_class, std::string call)
        : error_(nb::borrow(error_class)), call_(std::move(call)) {
        std::string refused;
        std::vector<std::string> named = layer_names(content_encoding, refused);
        if (!refused.empty())
            raise_obj(error_, py::fcat({nb::str(call_.c_str()), nb::str(": the reply is encoded as "),
                                        nb::repr(nb::str(refused.c_str())),
                                        nb::str(", which is not read here (only gzip and deflate); "
                                                "nothing of its body was read")}));
        for (auto it = named.rbegin(); it != named.rend(); ++it)  // the last applied is undone first
            layers_.push_back(std::make_unique<Layer>(*it == "gzip"));
    }
    ContentDecoder(const ContentDecoder &) = delete;
    ContentDecoder &operator=(const ContentDecoder &) = delete;
    ~ContentDecoder() {
        for (auto &l : layers_)
            if (l->open) inflateEnd(&l->z);
    }

    // Whether every layer `content_encoding` names is one this decoder undoes.
    static bool undoes(nb::handle content_encoding) {
        std::string refused;
        layer_names(content_encoding, refused);
        return refused.empty();
    }

    // No layer: the raw bytes are the body.
    bool plain() const { return layers_.empty(); }
    // The encoded stream has ended: whatever follows is not part of the body.
    bool finished() const { return !layers_.empty() && layers_.back()->finished; }

    // Raw bytes of the reply, in arrival order (dropped once finished).
    void feed(nb::handle raw) {
        if (finished()) {
            input_.clear();
            next_ = 0;
            return;
        }
        if (!PyBytes_Check(raw.ptr())) raise(PyExc_TypeError, "the reply body gave no bytes");
        if (PyBytes_GET_SIZE(raw.ptr()) > 0) input_.push_back(nb::borrow(raw));
    }
    // No more raw bytes will come.
    void end() { ended_ = true; }

    // The next decoded bytes, at most `most` of them (a plain body's raw
    // pieces as fed); b"" when the bytes fed so far give no more.
    nb::object pull(Py_ssize_t most) {
        if (layers_.empty()) return take_input();
        if (most < 1) most = 1;
        return pull_layer(layers_.size() - 1, most);
    }

private:
    // Steps smaller than this keep the GIL: giving it up would cost more
    // than the inflating.
    static constexpr Py_ssize_t UNLOCKED_STEP = 256 * 1024;
    static constexpr Py_ssize_t FIRST_STEP = 64 * 1024;

    struct Layer {
        explicit Layer(bool g) : gzip(g) {}
        bool gzip;                  // else "deflate"
        z_stream z{};               // the layer's inflater (never moved once open)
        bool open = false;          // inflateInit2 done
        bool raw_deflate = false;   // a "deflate" body without its zlib header
        bool started = false;       // gave out any byte
        bool member_ended = false;  // a gzip member ended with no byte after it yet
        bool finished = false;      // its stream ended (or its input did)
        Py_ssize_t step = FIRST_STEP;  // the next step's size, doubled up to the size asked
        nb::object in;              // the bytes z.next_in points into
        std::vector<nb::object> unread;  // a deflate layer's input before its first byte out
    };

    // The layer names of a Content-Encoding value, lower case, in the order
    // applied; the first name not undone here goes to `refused`.
    static std::vector<std::string> layer_names(nb::handle content_encoding, std::string &refused) {
        std::vector<std::string> named;
        if (content_encoding.is_none()) return named;
        for (nb::handle token : nb::str(content_encoding).attr("split")(",")) {
            std::string name = lower(py::text(token.attr("strip")()));
            if (name.empty() || name == "identity") continue;
            if (name == "x-gzip") name = "gzip";
            if (name != "gzip" && name != "deflate") {
                if (refused.empty()) refused = name;
                continue;
            }
            named.push_back(name);
        }
        return named;
    }

    nb::object take_input() {
        if (next_ >= input_.size()) {
            input_.clear();
            next_ = 0;
            return nb::bytes("", 0);
        }
        nb::object piece = input_[next_];
        input_[next_++] = nb::object();
        return piece;
    }
    bool input_done(size_t i) const { return i == 0 ? ended_ && next_ >= input_.size() : layers_[i - 1]->finished; }

    static void point_at(Layer &l, nb::object bytes) {
        l.in = std::move(bytes);
        l.z.next_in = (Bytef *)PyBytes_AS_STRING(l.in.ptr());
        l.z.avail_in = (uInt)PyBytes_GET_SIZE(l.in.ptr());
    }

    void open(Layer &l) {
        // 31: the gzip format; 15: deflate in its zlib wrapper; -15: bare deflate.
        int bits = l.gzip ? 31 : (l.raw_deflate ? -15 : 15);
        int rc = l.open ? inflateReset2(&l.z, bits) : inflateInit2(&l.z, bits);
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        if (rc != Z_OK) raise(PyExc_RuntimeError, "zlib could not start inflating");
        l.open = true;
    }

    [[noreturn]] void refuse_body(const Layer &l, int rc) {
        if (rc == Z_MEM_ERROR) throw std::bad_alloc();
        const char *why = l.z.msg ? l.z.msg : (rc == Z_NEED_DICT ? "it needs a preset dictionary" : zError(rc));
        raise_obj(error_, py::fcat({nb::str(call_.c_str()), nb::str(": the reply's body does not decode as "),
                                    nb::str(l.gzip ? "gzip" : "deflate"), nb::str(" ("), nb::str(why),
                                    nb::str(")")}));
    }

    // A gzip member has ended: the bytes after it start another member, or
    // are not part of the body.
    static bool next_member(Layer &l) {
        const Bytef *p = l.z.next_in;
        return p[0] == 0x1f && (l.z.avail_in < 2 || p[1] == 0x8b);
    }

    // At most `most` bytes out of layer i; b"" when its input gives no more.
    nb::object pull_layer(size_t i, Py_ssize_t most) {
        Layer &l = *layers_[i];
        nb::object out;
        Py_ssize_t cap = 0;
        for (;;) {
            if (l.finished) return nb::bytes("", 0);
            if (l.z.avail_in == 0) {
                l.in = nb::object();
                nb::object more = i == 0 ? take_input() : pull_layer(i - 1, most);
                if (PyBytes_GET_SIZE(more.ptr()) == 0) {
                    // No more input: what was inflated is the body (as an
                    // HTTP client reads a body cut short).
                    if (input_done(i)) l.finished = true;
                    return more;
                }
                point_at(l, more);
                if (!l.gzip && !l.started) l.unread.push_back(more);
            }
            if (l.member_ended) {
                l.member_ended = false;
                if (!next_member(l)) {
                    l.finished = true;
                    return nb::bytes("", 0);
                }
                open(l);
            }
            if (!l.open) open(l);
            if (!out.is_valid()) {
                cap = std::min(most, l.step);
                out = take(PyBytes_FromStringAndSize(nullptr, cap));
            }
            int rc = inflate_into(l, (Bytef *)PyBytes_AS_STRING(out.ptr()), cap);
            Py_ssize_t produced = cap - (Py_ssize_t)l.z.avail_out;
            if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
                if (!l.gzip && !l.raw_deflate && !l.started && produced == 0) {
                    // A "deflate" body sent without its zlib header: read bare,
                    // from its first byte.
                    l.raw_deflate = true;
                    open(l);
                    nb::list pieces;
                    for (nb::handle piece : l.unread) pieces.append(piece);
                    nb::object all = nb::bytes("", 0).attr("join")(pieces);
                    l.unread.assign(1, all);
                    point_at(l, all);
                    continue;
                }
                refuse_body(l, rc);
            }
            if (rc == Z_STREAM_END) {
                // What follows a gzip member may be another member; anything
                // else after the end of the stream is not part of the body.
                if (l.gzip) l.member_ended = true;
                else l.finished = true;
            }
            if (produced == 0 && rc != Z_STREAM_END && l.z.avail_in > 0) refuse_body(l, Z_DATA_ERROR);
            if (produced > 0) {
                l.started = true;
                l.unread.clear();
                if (produced == cap) l.step = std::min(l.step * 2, DECODE_STEP);
                if (produced < cap) cpython::resize_bytes(out, produced);
                return out;
            }
        }
    }

    // Inflates layer l's input into `cap` bytes at `to`: zlib's answer.
    static int inflate_into(Layer &l, Bytef *to, Py_ssize_t cap) {
        l.z.next_out = to;
        l.z.avail_out = (uInt)cap;
        auto run = [&l]() {
            for (;;) {
                int rc = inflate(&l.z, Z_NO_FLUSH);
                // One gzip member ended and the next follows at once: on.
                if (rc == Z_STREAM_END && l.gzip && l.z.avail_in > 0 && l.z.avail_out > 0 && next_member(l)) {
                    if (inflateReset(&l.z) != Z_OK) return Z_STREAM_ERROR;
                    continue;
                }
                return rc;
            }
        };
        if (cap < UNLOCKED_STEP) return run();
        Unlocked unlocked;
        return run();
    }

    nb::object error_;
    std::string call_;
    std::vector<std::unique_ptr<Layer>> layers_;
    std::vector<nb::object> input_;
    size_t next_ = 0;
    bool ended_ = false;
};

// The errors of urllib3 (urllib3.exceptions) met reading a body, and the
// error of the requests package (requests.exceptions) it raises for each
// when it reads a body itself.
inline constexpr const char *URLLIB3_AS_REQUESTS[4][2] = {{"ProtocolError", "ChunkedEncodingError"},
                                                          {"DecodeError", "ContentDecodingError"},
                                                          {"ReadTimeoutError", "ConnectionError"},
                                                          {"SSLError", "SSLError"}};

// One read of the raw body of a reply of the requests package (at most `n`
// bytes; b"" at its end), its failures raised as the requests package raises
// them when it reads a body itself.
inline nb::object read_raw_body(nb::handle raw, Py_ssize_t n) {
    static Lazy urllib3_errors("urllib3", "exceptions");
    static Lazy requests_errors("requests", "exceptions");
    nb::handle u = urllib3_errors.get(), r = requests_errors.get();
    return try_except(
        [&]() { return raw.attr("read")(n, nb::arg("decode_content") = false); },
        [&](nb::python_error &e) -> nb::object {
            for (auto &row : URLLIB3_AS_REQUESTS)
                if (e.matches(u.attr(row[0]))) raise_from(e, r.attr(row[1]), e.value());
            throw;
        });
}

// The body of a reply of the requests package (opened with stream=True),
// its raw bytes read `read_size` at a time and decoded here, each decoded
// piece handed to add(piece) until add answers false or the body ends; at
// most `limit` + 1 bytes are decoded. A body in an encoding ContentDecoder
// does not undo (one the caller asked for itself) is read as the HTTP client
// decodes it.
template <typename Add>
void read_reply_pieces(nb::handle response, const char *call, Py_ssize_t limit, Py_ssize_t read_size, Add &&add) {
    nb::object encoding = response.attr("headers").attr("get")("content-encoding");
    if (!ContentDecoder::undoes(encoding)) {
        for (nb::handle piece : response.attr("iter_content")(nb::arg("chunk_size") = read_size))
            if (!add(piece)) return;
        return;
    }
    ContentDecoder decoder(encoding, import_attr("requests.exceptions", "ContentDecodingError"), call);
    nb::object raw = response.attr("raw");
    Py_ssize_t have = 0;
    while (!decoder.finished()) {
        nb::object data = read_raw_body(raw, read_size);
        if (PyBytes_GET_SIZE(data.ptr()) == 0) decoder.end();
        else decoder.feed(data);
        for (;;) {
            nb::object piece = decoder.pull(std::max<Py_ssize_t>(1, std::min(DECODE_STEP, limit - have + 1)));
            Py_ssize_t n = PyBytes_GET_SIZE(piece.ptr());
            if (n == 0) break;
            have += n;
            if (!add(piece)) return;
        }
        if (PyBytes_GET_SIZE(data.ptr()) == 0) return;
    }
}

}  // namespace kvr
