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
// No layer keeps more than the piece it is inflating: a "deflate" layer
// tells the zlib wrapper from bare deflate by its first two bytes. A layer
// before the last may give out bytes its next layer turns into nothing
// (empty deflate blocks), so every layer's output counts against the body's
// limit, and the loop looks at the call's deadline between steps
// (DecodeBounds). Raw bytes that end inside a layer's stream are an error,
// never a shorter body.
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
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kvr {

// The Accept-Encoding a reader of raw bytes offers: what ContentDecoder undoes.
inline constexpr const char *OFFERED_ENCODINGS = "gzip, deflate";

// Decoded bytes per step of a whole body: large, so that the GIL changes
// hands a few times per body (the body limit bounds what a step may hold).
inline constexpr Py_ssize_t DECODE_STEP = 4 * 1024 * 1024;

// Most content-encoding layers one reply may name: each layer keeps an
// inflater and a piece of its input, so their number is bounded as the
// bytes are.
inline constexpr size_t MAX_ENCODING_LAYERS = 5;

// What bounds a decoder beyond the bytes asked of each pull (each part
// optional).
struct DecodeBounds {
    // Most bytes any layer may make, and most raw bytes held unread: the
    // body's limit. A layer before the last makes the next one's input,
    // which may give out nothing (empty deflate blocks), so its bytes are
    // counted too, with room for the framing a deflate or gzip stream of a
    // body at the limit adds. Past it the decoder stops and over() is true.
    // Negative: none (a stream, read for as long as its deadline allows).
    Py_ssize_t limit = -1;
    // Called between steps, the GIL held: raises the call's time-out error
    // once its time is up. Inflating bytes already received waits on no
    // socket, so a watchdog that shuts the call's sockets cannot end it.
    std::function<void()> check;
    // Most bytes the layers before the last may make in one pull before it
    // gives up with b"" and busy() true (0: no such bound), so that a
    // reader on an event loop gives the loop its turn (and its time-out a
    // chance) while a layer gives out nothing.
    Py_ssize_t pull_work = 0;
};

class ContentDecoder {
public:
    // The layers of `content_encoding` (the header's value, or None);
    // `error_class` is raised, naming `call`, for an encoding not offered,
    // for more than MAX_ENCODING_LAYERS layers and for a body that does not
    // decode; `cut_class` for a body whose raw bytes end inside a layer's
    // stream (the connection closed before its end): never a shorter body.
    ContentDecoder(nb::handle content_encoding, nb::handle error_class, nb::handle cut_class, std::string call);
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

    // The bounds of the pulls to come (DecodeBounds).
    void bound(DecodeBounds bounds) {
        bounds_ = std::move(bounds);
        Py_ssize_t limit = bounds_.limit;
        allowed_ = limit < 0 ? -1 : limit + limit / 1024 + FRAMING_ROOM;
    }

    // No layer: the raw bytes are the body.
    bool plain() const { return layers_.empty(); }
    // The encoded stream has ended (or the decoder stopped at its limit):
    // whatever follows is not part of the body.
    bool finished() const { return over_ || (!layers_.empty() && layers_.back()->finished); }
    // A layer made more bytes than the limit allows, or more raw bytes were
    // held unread: the body is past its limit.
    bool over() const { return over_; }
    // The last pull gave up at DecodeBounds::pull_work with input left:
    // pull again (after giving other work its turn).
    bool busy() const { return busy_; }

    // Raw bytes of the reply, in arrival order (dropped once finished).
    void feed(nb::handle raw);
    // No more raw bytes will come.
    void end() { ended_ = true; }

    // The next decoded bytes, at most `most` of them (a plain body's raw
    // pieces as fed); b"" when the bytes fed so far give no more (or, with
    // busy(), when the pull gave up at its work bound). A body whose raw
    // bytes ended inside a layer's stream raises the cut class.
    nb::object pull(Py_ssize_t most) {
        busy_ = false;
        work_ = 0;
        if (over_) return nb::bytes("", 0);
        if (layers_.empty()) return take_input();
        if (most < 1) most = 1;
        return pull_layer(layers_.size() - 1, most);
    }

private:
    // Steps smaller than this keep the GIL: giving it up would cost more
    // than the inflating.
    static constexpr Py_ssize_t UNLOCKED_STEP = 256 * 1024;
    static constexpr Py_ssize_t FIRST_STEP = 64 * 1024;
    // Room a layer has beyond the limit (and limit / 1024): a deflate
    // stream's block heads (5 bytes per stored block of up to 64 KiB), a
    // gzip head's optional fields and trailers.
    static constexpr Py_ssize_t FRAMING_ROOM = 64 * 1024;

    struct Layer {
        explicit Layer(bool g) : gzip(g) {}
        bool gzip;                  // else "deflate"
        z_stream z{};               // the layer's inflater (never moved once open)
        bool open = false;          // inflateInit2 done
        bool raw_deflate = false;   // a "deflate" body without its zlib header
        bool begun = false;         // was given any byte
        bool member_ended = false;  // a gzip member ended with no byte after it yet
        bool finished = false;      // its stream ended (or its input did)
        bool has_first = false;     // a "deflate" layer's first byte, kept until the second comes
        Bytef first = 0;
        Py_ssize_t made = 0;        // bytes it gave out
        Py_ssize_t step = FIRST_STEP;  // the next step's size, doubled up to the size asked
        nb::object in;              // the bytes z.next_in points into
    };

    // The layer names of a Content-Encoding value, lower case, in the order
    // applied; the first name not undone here goes to `refused`.
    static std::vector<std::string> layer_names(nb::handle content_encoding, std::string &refused);

    nb::object take_input();
    bool input_done(size_t i) const { return i == 0 ? ended_ && next_ >= input_.size() : layers_[i - 1]->finished; }

    static void point_at(Layer &l, nb::object bytes) {
        l.in = std::move(bytes);
        l.z.next_in = (Bytef *)PyBytes_AS_STRING(l.in.ptr());
        l.z.avail_in = (uInt)PyBytes_GET_SIZE(l.in.ptr());
    }

    void open(Layer &l);

    // Two bytes that open a zlib stream: compression method 8 (deflate), a
    // window of at most 32 KiB, and the check bits that make the pair a
    // multiple of 31.
    static bool zlib_header(const Bytef *p) {
        return (p[0] & 0x0f) == 8 && (p[0] >> 4) <= 7 && ((unsigned(p[0]) << 8) | p[1]) % 31 == 0;
    }

    // Opens a layer's inflater at its first bytes: gzip; "deflate" in its
    // zlib wrapper when its first two bytes are a zlib header, else bare
    // (both are sent as "deflate"), decided once, so nothing of the input
    // is kept for a second try. A first piece of one byte is kept (that
    // byte) until the next piece comes; false while it waits.
    bool open_at_first_bytes(Layer &l);

    [[noreturn]] void refuse_body(const Layer &l, int rc);

    [[noreturn]] void refuse_cut(const Layer &l);

    // A gzip member has ended: the bytes after it start another member, or
    // are not part of the body.
    static bool next_member(Layer &l) {
        const Bytef *p = l.z.next_in;
        return p[0] == 0x1f && (l.z.avail_in < 2 || p[1] == 0x8b);
    }

    // At most `most` bytes out of layer i; b"" when its input gives no more.
    nb::object pull_layer(size_t i, Py_ssize_t most);

    // Inflates layer l's input into `cap` bytes at `to`: zlib's answer.
    static int inflate_into(Layer &l, Bytef *to, Py_ssize_t cap);

    nb::object error_, cut_;
    std::string call_;
    std::vector<std::unique_ptr<Layer>> layers_;
    std::vector<nb::object> input_;
    size_t next_ = 0;
    Py_ssize_t held_ = 0;      // raw bytes fed and not yet taken by the first layer
    bool ended_ = false;
    DecodeBounds bounds_;
    Py_ssize_t allowed_ = -1;  // most bytes a layer may make (-1: no limit)
    bool over_ = false;
    bool busy_ = false;
    Py_ssize_t work_ = 0;      // bytes the layers before the last made in this pull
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
nb::object read_raw_body(nb::handle raw, Py_ssize_t n);

// The body of a reply of the requests package (opened with stream=True),
// its raw bytes read `read_size` at a time and decoded here within `bounds`
// (its limit, its deadline check), each decoded piece handed to add(piece)
// until add answers false or the body ends; at most `bounds.limit` + 1 bytes
// are decoded. True when the decoder stopped at the limit before the last
// layer (the body is past its limit, whatever add was handed). A body cut
// inside a layer's stream is the requests package's ConnectionError. A body
// in an encoding ContentDecoder does not undo (one the caller asked for
// itself) is read as the HTTP client decodes it.
// `response` may also be the HTTP client's own reply (urllib3's
// HTTPResponse, bounded_send's): its bytes are then read themselves, and a
// body in an encoding not undone here is read as sent.
template <typename Add>
bool read_reply_pieces(nb::handle response, const char *call, const DecodeBounds &bounds, Py_ssize_t read_size,
                       Add &&add) {
    static Lazy requests_reply("requests.models", "Response");
    bool raw_given = !py::is_instance(response, requests_reply.get());
    nb::object encoding = response.attr("headers").attr("get")("content-encoding");
    if (!ContentDecoder::undoes(encoding)) {
        if (raw_given) {
            for (;;) {
                nb::object piece = read_raw_body(response, read_size);
                if (PyBytes_GET_SIZE(piece.ptr()) == 0 || !add(piece)) return false;
            }
        }
        for (nb::handle piece : response.attr("iter_content")(nb::arg("chunk_size") = read_size))
            if (!add(piece)) return false;
        return false;
    }
    ContentDecoder decoder(encoding, import_attr("requests.exceptions", "ContentDecodingError"),
                           import_attr("requests.exceptions", "ConnectionError"), call);
    decoder.bound(bounds);
    nb::object raw = raw_given ? nb::borrow(response) : nb::object(response.attr("raw"));
    Py_ssize_t have = 0, limit = bounds.limit;
    while (!decoder.finished()) {
        nb::object data = read_raw_body(raw, read_size);
        if (PyBytes_GET_SIZE(data.ptr()) == 0) decoder.end();
        else decoder.feed(data);
        for (;;) {
            nb::object piece = decoder.pull(std::max<Py_ssize_t>(1, std::min(DECODE_STEP, limit - have + 1)));
            Py_ssize_t n = PyBytes_GET_SIZE(piece.ptr());
            if (n == 0) break;
            have += n;
            if (!add(piece)) return false;
        }
        if (PyBytes_GET_SIZE(data.ptr()) == 0) break;
    }
    return decoder.over();
}

}  // namespace kvr
