// The content decoder's out-of-line code (see decoding.hpp).
#include "kvr/decoding.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace kvr {

// Undoes a reply's content encodings with a chain of zlib inflaters: the first layer reads the raw
// bytes and the last gives out the body. Pieces queued by feed wait until a pull asks the last
// layer for output; a layer short of input asks the one below it, down to take_input. The limit
// must be set by bound before bytes are fed, and end must come before the final pull, since an
// empty answer otherwise only means that more input is awaited. read_raw_body fetches the still
// encoded pieces.
ContentDecoder::ContentDecoder(nb::handle content_encoding, nb::handle error_class, nb::handle cut_class,
                               std::string call)
    : error_(nb::borrow(error_class)), cut_(nb::borrow(cut_class)), call_(std::move(call)) {
    std::string refused;
    std::vector<std::string> named = layer_names(content_encoding, refused);
    if (!refused.empty())
        raise_obj(error_, py::fcat({nb::str(call_.c_str()), nb::str(": the reply is encoded as "),
                                    nb::repr(nb::str(refused.c_str())),
                                    nb::str(", which is not read here (only gzip and deflate); "
                                            "nothing of its body was read")}));
    // Only layers that need undoing count here: "gzip, identity, gzip" gives two, as layer_names
    // leaves out identity and empty entries.
    if (named.size() > MAX_ENCODING_LAYERS)
        raise_obj(error_, py::fcat({nb::str(call_.c_str()), nb::str(": the reply names "),
                                    nb::int_(named.size()), nb::str(" content encodings, more than the "),
                                    nb::int_(MAX_ENCODING_LAYERS),
                                    nb::str(" read here; nothing of its body was read")}));
    // For "deflate, gzip" layers_[0] is the gzip inflater, fed raw bytes, and layers_[1] the
    // deflate one.
    for (auto it = named.rbegin(); it != named.rend(); ++it)  // the last applied is undone first
        layers_.push_back(std::make_unique<Layer>(*it == "gzip"));
}

void ContentDecoder::feed(nb::handle raw) {
    if (finished()) {
        input_.clear();
        next_ = 0;
        held_ = 0;
        return;
    }
    if (!PyBytes_Check(raw.ptr())) raise(PyExc_TypeError, "the reply body gave no bytes");
    Py_ssize_t n = PyBytes_GET_SIZE(raw.ptr());
    // An empty piece does not mark the end of the body; only end() does.
    if (n == 0) return;
    input_.push_back(nb::borrow(raw));
    held_ += n;
    // Counts bytes still queued, not the total fed, so pulling between feeds keeps it low. A limit
    // of 1048576 allows 1048576 + 1024 + 65536 = 1115136.
    if (allowed_ >= 0 && held_ > allowed_) over_ = true;
}

std::vector<std::string> ContentDecoder::layer_names(nb::handle content_encoding, std::string &refused) {
    std::vector<std::string> named;
    if (content_encoding.is_none()) return named;
    for (nb::handle token : nb::str(content_encoding).attr("split")(",")) {
        std::string name = lower(py::text(token.attr("strip")()));
        if (name.empty() || name == "identity") continue;
        if (name == "x-gzip") name = "gzip";
        if (name != "gzip" && name != "deflate") {
            // The scan goes on after a refused name, but only the first one is kept for the error
            // message.
            if (refused.empty()) refused = name;
            continue;
        }
        named.push_back(name);
    }
    return named;
}

nb::object ContentDecoder::take_input() {
    if (next_ >= input_.size()) {
        input_.clear();
        next_ = 0;
        held_ = 0;
        return nb::bytes("", 0);
    }
    nb::object piece = input_[next_];
    // Empties the slot so that the queue no longer keeps the piece alive; the vector itself is
    // cleared once a call finds nothing left to take.
    input_[next_++] = nb::object();
    held_ -= PyBytes_GET_SIZE(piece.ptr());
    return piece;
}

void ContentDecoder::open(Layer &l) {
    // 31: the gzip format; 15: deflate in its zlib wrapper; -15: bare deflate.
    int bits = l.gzip ? 31 : (l.raw_deflate ? -15 : 15);
    // An inflater already open is reset for the next gzip member. The open flag is set only after
    // success, so the destructor does not end a stream that never started.
    int rc = l.open ? inflateReset2(&l.z, bits) : inflateInit2(&l.z, bits);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    if (rc != Z_OK) raise(PyExc_RuntimeError, "zlib could not start inflating");
    l.open = true;
}

// Needs at least one unread byte in l.z, which pull_layer ensures before calling.
bool ContentDecoder::open_at_first_bytes(Layer &l) {
    if (!l.gzip) {
        if (l.has_first) {
            // The kept byte in front of the next piece: one copy of one
            // piece, once per body.
            nb::object joined = take(PyBytes_FromStringAndSize(nullptr, 1 + (Py_ssize_t)l.z.avail_in));
            char *p = PyBytes_AS_STRING(joined.ptr());
            p[0] = (char)l.first;
            // The old piece must be copied before point_at replaces l.in, which owns the bytes
            // next_in points into.
            std::memcpy(p + 1, l.z.next_in, l.z.avail_in);
            l.has_first = false;
            point_at(l, std::move(joined));
        }
        if (l.z.avail_in < 2) {
            l.first = l.z.next_in[0];
            l.has_first = true;
            l.z.avail_in = 0;
            return false;
        }
        // The bytes 78 9c (hex) pass as a zlib header: the low four bits are 8, the next four are
        // 7, and 0x789c = 30876 = 31 * 996.
        l.raw_deflate = !zlib_header(l.z.next_in);
    }
    open(l);
    return true;
}

void ContentDecoder::refuse_body(const Layer &l, int rc) {
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    const char *why = l.z.msg ? l.z.msg : (rc == Z_NEED_DICT ? "it needs a preset dictionary" : zError(rc));
    raise_obj(error_, py::fcat({nb::str(call_.c_str()), nb::str(": the reply's body does not decode as "),
                                nb::str(l.gzip ? "gzip" : "deflate"), nb::str(" ("), nb::str(why),
                                nb::str(")")}));
}

void ContentDecoder::refuse_cut(const Layer &l) {
    raise_obj(cut_, py::fcat({nb::str(call_.c_str()), nb::str(": the reply's body ended inside its "),
                              nb::str(l.gzip ? "gzip" : "deflate"),
                              nb::str(" stream (the connection closed before the stream's end); "
                                      "what came is not the whole body")}));
}

nb::object ContentDecoder::pull_layer(size_t i, Py_ssize_t most) {
    Layer &l = *layers_[i];
    nb::object out;
    Py_ssize_t cap = 0;
    for (;;) {
        if (l.finished || over_) return nb::bytes("", 0);
        if (bounds_.check) bounds_.check();
        if (l.z.avail_in == 0) {
            l.in = nb::object();
            // The layer's state is left as it is, so the next pull, which sets work_ back to 0,
            // resumes here.
            if (bounds_.pull_work > 0 && work_ >= bounds_.pull_work) {
                busy_ = true;
                return nb::bytes("", 0);
            }
            nb::object more = i == 0 ? take_input() : pull_layer(i - 1, most);
            if (PyBytes_GET_SIZE(more.ptr()) == 0) {
                // Empty input while the source is not done is only a pause: b"" goes up and the
                // layer stays ready for more.
                if (input_done(i)) {
                    // The input is over: at the end of the stream (a gzip
                    // member's end), or inside it, which is no body.
                    l.finished = true;
                    // A layer given no byte at all ends quietly as an empty body. A gzip layer may
                    // also end right after a member, but a deflate layer that got here has not
                    // seen its stream's end.
                    if (l.begun && !(l.gzip && l.member_ended)) refuse_cut(l);
                }
                return more;
            }
            l.begun = true;
            point_at(l, more);
        }
        // Decided only now because the last member may have ended exactly with its piece, leaving
        // no byte to look at until this one came.
        if (l.member_ended) {
            l.member_ended = false;
            if (!next_member(l)) {
                l.finished = true;
                return nb::bytes("", 0);
            }
            open(l);
        }
        if (!l.open && !open_at_first_bytes(l)) continue;
        // The buffer is kept across turns of the loop, so input that yields nothing costs no new
        // allocation.
        if (!out.is_valid()) {
            cap = std::min(most, l.step);
            out = take(PyBytes_FromStringAndSize(nullptr, cap));
        }
        int rc = inflate_into(l, (Bytef *)PyBytes_AS_STRING(out.ptr()), cap);
        Py_ssize_t produced = cap - (Py_ssize_t)l.z.avail_out;
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) refuse_body(l, rc);
        if (rc == Z_STREAM_END) {
            // What follows a gzip member may be another member; anything
            // else after the end of the stream is not part of the body.
            if (l.gzip) l.member_ended = true;
            else l.finished = true;
        }
        // With room to write and input left, a step that gives nothing would repeat forever, so it
        // is refused as bad data.
        if (produced == 0 && rc != Z_STREAM_END && l.z.avail_in > 0) refuse_body(l, Z_DATA_ERROR);
        if (produced > 0) {
            l.made += produced;
            if (i + 1 < layers_.size()) work_ += produced;
            // The piece that crosses the limit is dropped, and over_ makes later pulls return b""
            // too.
            if (allowed_ >= 0 && l.made > allowed_) {
                over_ = true;
                return nb::bytes("", 0);
            }
            // Only a full buffer earns a larger one: 64 KiB, 128 KiB and so on up to 4 MiB.
            if (produced == cap) l.step = std::min(l.step * 2, DECODE_STEP);
            if (produced < cap) cpython::resize_bytes(out, produced);
            return out;
        }
    }
}

// Touches only zlib's state and plain memory, no Python object, so it can run without the GIL; the
// caller's references keep both buffers alive meanwhile.
int ContentDecoder::inflate_into(Layer &l, Bytef *to, Py_ssize_t cap) {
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

nb::object read_raw_body(nb::handle raw, Py_ssize_t n) {
    static Lazy urllib3_errors("urllib3", "exceptions");
    static Lazy requests_errors("requests", "exceptions");
    nb::handle u = urllib3_errors.get(), r = requests_errors.get();
    // decode_content is false so that the bytes arrive still encoded, as ContentDecoder needs
    // them. The first matching row picks the error to raise, for example ChunkedEncodingError for
    // a ProtocolError; an error matching no row goes on unchanged.
    return try_except(
        [&]() { return raw.attr("read")(n, nb::arg("decode_content") = false); },
        [&](nb::python_error &e) -> nb::object {
            for (auto &row : URLLIB3_AS_REQUESTS)
                if (e.matches(u.attr(row[0]))) raise_from(e, r.attr(row[1]), e.value());
            throw;
        });
}

}  // namespace kvr
