// Wire codec of the worker websocket client.
//
// Sending: one buffer holds the frame header, the body (masked copy, or the
// LZ4 frame of it) and the footer right behind it, so the footer costs no
// extra copy of the body and the frame goes out in one `sendall`.
// Receiving: the frame header is read first and a message longer than the
// bound is refused before any of it is read; the payload is then read
// straight into the bytes object that is handed on, which grows as the data
// arrives (a length or an LZ4 content size is a claim of the peer, never a
// reason to reserve memory ahead of the data). Bulk work (masking,
// compression, decompression) runs with the GIL released.
#include "codec.hpp"

#include <lz4frame.h>
#include <sys/random.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace wirecaller {

namespace {

constexpr int OP_CONT = 0x0, OP_TEXT = 0x1, OP_BINARY = 0x2, OP_CLOSE = 0x8, OP_PING = 0x9, OP_PONG = 0xA;
constexpr Py_ssize_t HEADROOM = 14;  // 2 + 8 (length) + 4 (mask key)
constexpr Py_ssize_t READ_STEP = 1 << 20;  // first buffer of a long message

[[noreturn]] void raise_ws(const char *cls, const std::string &msg) { kvr::raise(ws_error(cls).ptr(), msg); }

void mask_key(unsigned char key[4]) {
    if (getrandom(key, 4, 0) != 4) {
        // getrandom cannot fail for 4 bytes once the pool is ready; fall back to the clock anyway.
        uint32_t v = (uint32_t)std::chrono::steady_clock::now().time_since_epoch().count() * 2654435761u;
        std::memcpy(key, &v, 4);
    }
}

// dst[i] = src[i] ^ key[(phase + i) % 4]; dst may equal src.
void mask_copy(unsigned char *dst, const unsigned char *src, size_t n, const unsigned char key[4], size_t phase) {
    unsigned char k[4] = {key[phase & 3], key[(phase + 1) & 3], key[(phase + 2) & 3], key[(phase + 3) & 3]};
    uint64_t k8;
    unsigned char kb[8] = {k[0], k[1], k[2], k[3], k[0], k[1], k[2], k[3]};
    std::memcpy(&k8, kb, 8);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, src + i, 8);
        v ^= k8;
        std::memcpy(dst + i, &v, 8);
    }
    for (; i < n; ++i) dst[i] = src[i] ^ k[i & 3];
}

// Writes the header ending at `end` (the first payload byte); returns its start.
unsigned char *write_header(unsigned char *end, int opcode, uint64_t len, const unsigned char key[4]) {
    Py_ssize_t ext = len < 126 ? 0 : len < 65536 ? 2 : 8;
    unsigned char *h = end - (2 + ext + 4);
    h[0] = (unsigned char)(0x80 | opcode);
    if (ext == 0) {
        h[1] = (unsigned char)(0x80 | len);
    } else if (ext == 2) {
        h[1] = 0x80 | 126;
        h[2] = (unsigned char)(len >> 8);
        h[3] = (unsigned char)len;
    } else {
        h[1] = 0x80 | 127;
        for (int i = 0; i < 8; ++i) h[2 + i] = (unsigned char)(len >> (56 - 8 * i));
    }
    std::memcpy(end - 4, key, 4);
    return h;
}

nb::object new_bytes(Py_ssize_t n) { return kvr::take(PyBytes_FromStringAndSize(nullptr, n)); }

using kvr::cpython::resize_bytes;

// A read-only view of a str's UTF-8 or of a bytes-like object.
class Bytes {
public:
    explicit Bytes(nb::handle obj) {
        if (PyUnicode_Check(obj.ptr())) {
#if PY_VERSION_HEX < 0x030C0000
            kvr::checked(PyUnicode_READY(obj.ptr()));
#endif
            if (PyUnicode_IS_ASCII(obj.ptr())) {
                data_ = (const unsigned char *)PyUnicode_DATA(obj.ptr());
                size_ = PyUnicode_GET_LENGTH(obj.ptr());
            } else {
                owned_ = kvr::take(PyUnicode_AsUTF8String(obj.ptr()));
                data_ = (const unsigned char *)PyBytes_AS_STRING(owned_.ptr());
                size_ = PyBytes_GET_SIZE(owned_.ptr());
            }
            return;
        }
        kvr::checked(PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE));
        has_view_ = true;
        data_ = (const unsigned char *)view_.buf;
        size_ = view_.len;
    }
    ~Bytes() {
        if (has_view_) PyBuffer_Release(&view_);
    }
    Bytes(const Bytes &) = delete;
    const unsigned char *data() const { return data_; }
    size_t size() const { return (size_t)size_; }

private:
    nb::object owned_;
    Py_buffer view_{};
    bool has_view_ = false;
    const unsigned char *data_ = nullptr;
    Py_ssize_t size_ = 0;
};

nb::object socket_of(nb::handle webs) {
    nb::object sock = webs.attr("sock");
    if (sock.is_none()) raise_ws("WebSocketConnectionClosedException", "socket is already closed.");
    return sock;
}

// Restores the socket's time-out when the scope ends.
class TimeoutScope {
public:
    explicit TimeoutScope(nb::handle sock) : sock_(nb::borrow(sock)), saved_(sock.attr("gettimeout")()) {}
    ~TimeoutScope() { kvr::call_quietly(sock_, "settimeout", saved_); }
    TimeoutScope(const TimeoutScope &) = delete;

private:
    nb::object sock_, saved_;
};

class Reader {
public:
    Reader(nb::handle webs, double timeout)
        : webs_(webs), sock_(socket_of(webs)), scope_(sock_), start_(kvr::monotonic_hook()), timeout_(timeout),
          recv_into_(sock_.attr("recv_into")), settimeout_(sock_.attr("settimeout")) {}

    // Reads exactly n bytes into the memory at offset `at` of the bytes
    // object `into` (looked up again after every read: nothing resizes it meanwhile).
    void read(nb::handle into, Py_ssize_t at, Py_ssize_t n) {
        Py_ssize_t got = 0;
        while (got < n) {
            double left = this->left();
            if (left <= 0) raise_ws("WebSocketTimeoutException", "Connection timed out");
            settimeout_(left);
            char *dst = PyBytes_AS_STRING(into.ptr()) + at + got;
            nb::object mv = kvr::take(PyMemoryView_FromMemory(dst, n - got, PyBUF_WRITE));
            nb::object r;
            try {
                r = recv_into_(mv);
            } catch (nb::python_error &e) {
                if (e.matches(PyExc_TimeoutError)) raise_ws("WebSocketTimeoutException", "Connection timed out");
                throw;
            }
            Py_ssize_t k = nb::cast<Py_ssize_t>(r);
            if (k <= 0) raise_ws("WebSocketConnectionClosedException", "Connection to remote host was lost.");
            got += k;
        }
    }
    void read_small(unsigned char *dst, Py_ssize_t n) {
        nb::object tmp = new_bytes(n);
        read(tmp, 0, n);
        std::memcpy(dst, PyBytes_AS_STRING(tmp.ptr()), (size_t)n);
    }
    double left() const { return timeout_ - kvr::seconds_since(start_); }

private:
    nb::handle webs_;
    nb::object sock_;
    TimeoutScope scope_;
    double start_, timeout_;  // the read's deadline: timeout_ seconds after start_ (the _monotonic hook)
    nb::object recv_into_, settimeout_;
};

}  // namespace

nb::object ws_error(const char *name) {
    static kvr::Lazy ws("websocket", nullptr);
    return ws.attr(name);
}

nb::object OutFrame::view() const {
    nb::object mv = kvr::take(PyMemoryView_FromObject(buf.ptr()));
    return kvr::slice(mv, offset, offset + length);
}

OutFrame encode_message(nb::handle message, bool compress, nb::handle footer) {
    Bytes body(message);
    bool text = PyUnicode_Check(message.ptr()) && !compress;
    std::unique_ptr<Bytes> foot;
    if (footer.is_valid() && !footer.is_none()) foot = std::make_unique<Bytes>(footer);
    const size_t flen = foot ? foot->size() : 0;

    LZ4F_preferences_t prefs;
    std::memset(&prefs, 0, sizeof prefs);
    prefs.frameInfo.contentSize = body.size();
    size_t cap = compress ? LZ4F_compressFrameBound(body.size(), &prefs) : body.size();
    OutFrame out;
    out.buf = new_bytes(HEADROOM + (Py_ssize_t)(cap + flen));
    unsigned char *payload = (unsigned char *)PyBytes_AS_STRING(out.buf.ptr()) + HEADROOM;
    unsigned char key[4];
    mask_key(key);
    size_t blen = 0;
    size_t err = 0;
    {
        kvr::Unlocked unlocked;
        if (compress) {
            blen = LZ4F_compressFrame(payload, cap, body.data(), body.size(), &prefs);
            if (LZ4F_isError(blen)) {
                err = blen;
            } else {
                if (flen) std::memcpy(payload + blen, foot->data(), flen);
                mask_copy(payload, payload, blen + flen, key, 0);
            }
        } else {
            blen = body.size();
            mask_copy(payload, body.data(), blen, key, 0);
            if (flen) mask_copy(payload + blen, foot->data(), flen, key, blen);
        }
    }
    if (err) kvr::raise(PyExc_RuntimeError, std::string("LZ4F_compressFrame failed with code: ") + LZ4F_getErrorName(err));
    unsigned char *start = write_header(payload, text ? OP_TEXT : OP_BINARY, blen + flen, key);
    out.offset = (Py_ssize_t)(start - (unsigned char *)PyBytes_AS_STRING(out.buf.ptr()));
    out.length = (Py_ssize_t)(payload + blen + flen - start);
    return out;
}

OutFrame encode_control(int opcode, const char *data, size_t n) {
    OutFrame out;
    out.buf = new_bytes(HEADROOM + (Py_ssize_t)n);
    unsigned char *payload = (unsigned char *)PyBytes_AS_STRING(out.buf.ptr()) + HEADROOM;
    unsigned char key[4];
    mask_key(key);
    mask_copy(payload, (const unsigned char *)data, n, key, 0);
    unsigned char *start = write_header(payload, opcode, n, key);
    out.offset = (Py_ssize_t)(start - (unsigned char *)PyBytes_AS_STRING(out.buf.ptr()));
    out.length = (Py_ssize_t)(payload + n - start);
    return out;
}

void send_frame(nb::handle webs, const OutFrame &frame, double timeout) {
    nb::object sock = socket_of(webs);
    TimeoutScope scope(sock);
    sock.attr("settimeout")(timeout);
    try {
        sock.attr("sendall")(frame.view());
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_TimeoutError)) raise_ws("WebSocketTimeoutException", "Connection timed out");
        throw;
    }
}

InMessage read_message(nb::handle webs, double timeout, Py_ssize_t max_bytes) {
    Reader rd(webs, timeout);
    InMessage msg;
    bool started = false;
    Py_ssize_t total = 0;
    for (;;) {
        unsigned char h[2];
        rd.read_small(h, 2);
        bool fin = h[0] & 0x80;
        int opcode = h[0] & 0x0f;
        if (h[0] & 0x70) raise_ws("WebSocketProtocolException", "rsv is not implemented, yet");
        bool masked = h[1] & 0x80;
        uint64_t len = h[1] & 0x7f;
        if (len == 126) {
            unsigned char e[2];
            rd.read_small(e, 2);
            len = ((uint64_t)e[0] << 8) | e[1];
        } else if (len == 127) {
            unsigned char e[8];
            rd.read_small(e, 8);
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | e[i];
        }
        unsigned char key[4] = {0, 0, 0, 0};
        if (masked) rd.read_small(key, 4);

        if (opcode >= 0x8) {  // control frame, possibly between the fragments of a message
            if (!fin || len > 125) raise_ws("WebSocketProtocolException", "Invalid control frame");
            unsigned char data[125];
            if (len) rd.read_small(data, (Py_ssize_t)len);
            if (masked) mask_copy(data, data, len, key, 0);
            if (opcode == OP_PING) {
                send_frame(webs, encode_control(OP_PONG, (const char *)data, len), std::max(rd.left(), 0.001));
            } else if (opcode == OP_CLOSE) {
                // Answer the closing handshake; the message in progress is lost.
                kvr::try_except([&]() { send_frame(webs, encode_control(OP_CLOSE, (const char *)data, len < 2 ? len : 2), 1.0); },
                                [](nb::python_error &) {});
                raise_ws("WebSocketConnectionClosedException", "Connection closed by the worker");
            } else if (opcode != OP_PONG) {
                raise_ws("WebSocketProtocolException", "Invalid opcode " + std::to_string(opcode));
            }
            continue;
        }
        if (!started) {
            if (opcode != OP_TEXT && opcode != OP_BINARY)
                raise_ws("WebSocketProtocolException", "Illegal frame: opcode " + std::to_string(opcode));
            msg.text = opcode == OP_TEXT;
            started = true;
        } else if (opcode != OP_CONT) {
            raise_ws("WebSocketProtocolException", "Illegal frame: expected a continuation frame");
        }
        if (len > (uint64_t)max_bytes || (Py_ssize_t)len > max_bytes - total)
            raise_ws("WebSocketPayloadException", "Message of more than " + std::to_string(max_bytes) +
                                                      " bytes refused");
        Py_ssize_t at = total;
        total += (Py_ssize_t)len;
        // The length a frame announces is only a claim: the buffer grows as
        // the data arrives (doubling, from 1 MiB), never ahead of it.
        for (Py_ssize_t got = 0; got < (Py_ssize_t)len;) {
            Py_ssize_t filled = at + got;
            Py_ssize_t size = msg.payload.is_valid() ? PyBytes_GET_SIZE(msg.payload.ptr()) : 0;
            if (size <= filled) {
                size = std::min<Py_ssize_t>(total, std::max<Py_ssize_t>(filled * 2, filled + READ_STEP));
                if (!msg.payload.is_valid()) msg.payload = new_bytes(size);
                else resize_bytes(msg.payload, size);
            }
            Py_ssize_t piece = size - filled;
            rd.read(msg.payload, filled, piece);
            if (masked) {
                unsigned char *p = (unsigned char *)PyBytes_AS_STRING(msg.payload.ptr()) + filled;
                kvr::Unlocked unlocked;
                mask_copy(p, p, (size_t)piece, key, (size_t)got);
            }
            got += piece;
        }
        if (!msg.payload.is_valid()) msg.payload = new_bytes(0);
        if (fin) return msg;
    }
}

nb::object lz4_decompress(const char *src, size_t n, Py_ssize_t max_bytes) {
    LZ4F_dctx *dctx = nullptr;
    size_t rc = LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION);
    if (LZ4F_isError(rc)) kvr::raise(PyExc_RuntimeError, "Could not create an LZ4 decompression context");
    struct Free {
        LZ4F_dctx *d;
        ~Free() { LZ4F_freeDecompressionContext(d); }
    } free_ctx{dctx};
    auto fail = [](const char *what, size_t code) {
        kvr::raise(PyExc_RuntimeError, std::string(what) + " failed with code: " + LZ4F_getErrorName(code));
    };
    auto too_large = [&]() {
        raise_ws("WebSocketPayloadException",
                 "Decompressed message of more than " + std::to_string(max_bytes) + " bytes refused");
    };

    LZ4F_frameInfo_t info;
    std::memset(&info, 0, sizeof info);
    size_t pos = n;
    rc = LZ4F_getFrameInfo(dctx, &info, src, &pos);
    if (LZ4F_isError(rc)) fail("LZ4F_getFrameInfo", rc);
    if (info.contentSize > (unsigned long long)max_bytes) too_large();

    // The size a frame announces is only a claim: the buffer starts at a few
    // times the frame's own size and grows as data comes out, never past
    // the announced size until the data goes past it.
    const Py_ssize_t announced = (Py_ssize_t)info.contentSize;  // 0: not announced
    Py_ssize_t cap = std::min<Py_ssize_t>(max_bytes, std::max<Py_ssize_t>((Py_ssize_t)n * 4, 65536));
    if (announced) cap = std::min(cap, announced);
    if (cap < 1) cap = 1;
    nb::object out = new_bytes(cap);
    Py_ssize_t produced = 0;
    size_t last = 1;
    for (;;) {
        enum { DONE, FULL, STALLED, ERROR } state;
        {
            char *dst = PyBytes_AS_STRING(out.ptr());
            kvr::Unlocked unlocked;
            for (;;) {
                if (pos >= n && last == 0) { state = DONE; break; }
                size_t dsz = (size_t)(cap - produced), ssz = n - pos;
                last = LZ4F_decompress(dctx, dst + produced, &dsz, src + pos, &ssz, nullptr);
                if (LZ4F_isError(last)) { state = ERROR; break; }
                produced += (Py_ssize_t)dsz;
                pos += ssz;
                if (dsz == 0 && ssz == 0) { state = produced == cap ? FULL : STALLED; break; }
            }
        }
        if (state == DONE) break;
        if (state == ERROR) fail("LZ4F_decompress", last);
        if (state == STALLED) kvr::raise(PyExc_RuntimeError, "LZ4 frame is truncated");
        if (cap > max_bytes) too_large();
        Py_ssize_t grown = cap > max_bytes / 2 ? max_bytes + 1 : std::max<Py_ssize_t>(cap * 2, 65536);
        if (announced && cap < announced) grown = std::min(grown, announced);
        resize_bytes(out, std::min<Py_ssize_t>(grown, max_bytes + 1));
        cap = PyBytes_GET_SIZE(out.ptr());
    }
    if (produced > max_bytes) too_large();
    if (produced != cap) resize_bytes(out, produced);
    return out;
}

nb::object cut_body(nb::object payload, Py_ssize_t n, bool text) {
    const char *data = PyBytes_AS_STRING(payload.ptr());
    if (text) {
        return kvr::take(PyUnicode_DecodeUTF8(data, n, "strict"));
    }
    if (n == PyBytes_GET_SIZE(payload.ptr())) return payload;
    if (Py_REFCNT(payload.ptr()) == 1) {
        resize_bytes(payload, n);
        return payload;
    }
    return kvr::take(PyBytes_FromStringAndSize(data, n));
}

}  // namespace wirecaller
