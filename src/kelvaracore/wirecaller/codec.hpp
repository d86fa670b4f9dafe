// The wire codec of the worker websocket client: client frames (masked, the
// footer written behind the body in the same buffer), whole messages read
// straight into their final buffer, and LZ4 frames with a size bound.
#pragma once
#include <kvr/kvr.hpp>

namespace wirecaller {

// One client frame ready to send: `buf[offset : offset + length]`.
struct OutFrame {
    nb::object buf;
    Py_ssize_t offset = 0;
    Py_ssize_t length = 0;
    nb::object view() const;  // memoryview of the frame bytes
};

// A data frame carrying `message` (str or bytes-like), LZ4-compressed when
// `compress`, followed by `footer` (str, or an invalid handle for none).
// Text frame for an uncompressed str, binary frame otherwise.
OutFrame encode_message(nb::handle message, bool compress, nb::handle footer);

// A control frame (pong, close) with a short payload.
OutFrame encode_control(int opcode, const char *data, size_t n);

// One received message.
struct InMessage {
    nb::object payload;  // bytes, exactly the message payload
    bool text = false;   // a text message (payload is its UTF-8)
};

// Read one whole message from the socket of `webs` (a websocket-client
// connection), answering pings and refusing a message longer than
// `max_bytes` before reading it. Every socket read is bounded by what is
// left of `timeout` seconds. A close frame from the peer ends the
// connection and raises.
InMessage read_message(nb::handle webs, double timeout, Py_ssize_t max_bytes);

// Send a frame on the socket of `webs` within `timeout` seconds.
void send_frame(nb::handle webs, const OutFrame &frame, double timeout);

// Decompress an LZ4 frame of `n` bytes into bytes, refusing more than
// `max_bytes` of output (announced or produced).
nb::object lz4_decompress(const char *src, size_t n, Py_ssize_t max_bytes);

// `payload[0:n]` as text (UTF-8) or bytes; the payload itself is shrunk in
// place when nothing else refers to it.
nb::object cut_body(nb::object payload, Py_ssize_t n, bool text);

// websocket-client's exception classes (module `websocket`).
nb::object ws_error(const char *name);

}  // namespace wirecaller
