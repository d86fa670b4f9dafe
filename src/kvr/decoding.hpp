// The content encodings of a reply, undone in bounded steps: the one way a
// client that reads a reply's raw bytes (a streamed reply's line loop, the
// asynchronous HTTP client's bodies) turns them into the body.
//
// Every layer the Content-Encoding header names ("gzip, gzip" is two) is
// undone, the last named first; each step gives at most the bytes asked for,
// whatever the layers below hold, so a small compressed body that inflates to
// gigabytes costs no more memory than one step, and the reader counts (and
// stops) as the bytes come. Only OFFERED_ENCODINGS are decoded; a reply in
// another encoding is an error naming it, never bytes read as if plain.
//
// Included by replies.hpp.
#pragma once

#include "util.hpp"

#include <string>
#include <vector>

namespace kvr {

// The Accept-Encoding a reader of raw bytes offers: what ContentDecoder undoes.
inline constexpr const char *OFFERED_ENCODINGS = "gzip, deflate";

class ContentDecoder {
public:
    // The layers of `content_encoding` (the header's value, or None);
    // `error_class` is raised, naming `call`, for an encoding not offered and
    // for a body that does not decode.
    ContentDecoder(nb::handle content_encoding, nb::handle error_class, std::string call)
        : error_(nb::borrow(error_class)), call_(std::move(call)) {
        if (content_encoding.is_none()) return;
        std::vector<Layer> named;
        for (nb::handle token : nb::str(content_encoding).attr("split")(",")) {
            std::string name = lower(py::text(token.attr("strip")()));
            if (name.empty() || name == "identity") continue;
            if (name == "x-gzip") name = "gzip";
            if (name != "gzip" && name != "deflate")
                raise_obj(error_, py::fcat({nb::str(call_.c_str()), nb::str(": the reply is encoded as "),
                                            nb::repr(nb::str(name.c_str())),
                                            nb::str(", which is not read here (only gzip and deflate); "
                                                    "nothing of its body was read")}));
            named.push_back(Layer{name});
        }
        layers_.assign(named.rbegin(), named.rend());  // the last applied is undone first
    }

    // No layer: the raw bytes are the body.
    bool plain() const { return layers_.empty(); }
    // The encoded stream has ended: whatever follows is not part of the body.
    bool finished() const { return !layers_.empty() && layers_.back().finished; }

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
        return pull_layer(layers_.size() - 1, most);
    }

private:
    struct Layer {
        std::string name;
        nb::object inflater;        // zlib decompressobj, made at the first bytes
        nb::object pending;         // input taken but not yet inflated
        bool raw_deflate = false;   // a "deflate" body without its zlib header
        bool started = false;       // inflated anything without an error
        bool finished = false;      // its stream ended (or its input did, and it was flushed)
    };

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
    bool input_done(size_t i) const { return i == 0 ? ended_ && next_ >= input_.size() : layers_[i - 1].finished; }

    nb::object new_inflater(const Layer &l) {
        static Lazy decompressobj("zlib", "decompressobj");
        // 31: the gzip format; 15: deflate in its zlib wrapper; -15: bare deflate.
        return decompressobj(l.name == "gzip" ? 31 : (l.raw_deflate ? -15 : 15));
    }

    [[noreturn]] void refuse_body(const Layer &l, nb::python_error &e) {
        raise_from(e, error_, py::fcat({nb::str(call_.c_str()), nb::str(": the reply's body does not decode as "),
                                        nb::str(l.name.c_str()), nb::str(" ("), py::to_str(e.value()),
                                        nb::str(")")}));
    }

    // At most `most` bytes out of layer i; b"" when its input gives no more.
    nb::object pull_layer(size_t i, Py_ssize_t most) {
        static Lazy zlib_error("zlib", "error");
        Layer &l = layers_[i];
        for (;;) {
            if (l.finished) return nb::bytes("", 0);
            if (!l.pending.is_valid() || PyBytes_GET_SIZE(l.pending.ptr()) == 0) {
                nb::object more = i == 0 ? take_input() : pull_layer(i - 1, most);
                if (PyBytes_GET_SIZE(more.ptr()) == 0) {
                    if (!input_done(i)) return more;
                    l.finished = true;
                    if (!l.inflater.is_valid()) return more;
                    return try_except(
                        zlib_error.get(), [&]() { return l.inflater.attr("flush")(); },
                        [&](nb::python_error &e) -> nb::object { refuse_body(l, e); });
                }
                l.pending = more;
            }
            if (!l.inflater.is_valid()) l.inflater = new_inflater(l);
            nb::object out;
            bool failed = try_except(
                zlib_error.get(),
                [&]() {
                    out = l.inflater.attr("decompress")(l.pending, most);
                    return false;
                },
                [&](nb::python_error &e) {
                    // A "deflate" body sent without its zlib header: read bare.
                    if (l.name == "deflate" && !l.raw_deflate && !l.started) return true;
                    refuse_body(l, e);
                });
            if (failed) {
                l.raw_deflate = true;
                l.inflater = new_inflater(l);
                continue;
            }
            l.started = true;
            l.pending = l.inflater.attr("unconsumed_tail");
            if (truthy(l.inflater.attr("eof"))) {
                // What follows a gzip member may be another member; anything
                // else after the end of the stream is not part of the body.
                nb::object rest = l.inflater.attr("unused_data");
                bool member = l.name == "gzip" && PyBytes_GET_SIZE(rest.ptr()) >= 2 &&
                              std::string(PyBytes_AS_STRING(rest.ptr()), 2) == "\x1f\x8b";
                if (member) {
                    l.inflater = new_inflater(l);
                    l.pending = rest;
                } else {
                    l.pending = nb::object();
                    l.finished = true;
                }
            }
            if (PyBytes_GET_SIZE(out.ptr()) > 0) return out;
        }
    }

    nb::object error_;
    std::string call_;
    std::vector<Layer> layers_;
    std::vector<nb::object> input_;
    size_t next_ = 0;
    bool ended_ = false;
};

}  // namespace kvr
