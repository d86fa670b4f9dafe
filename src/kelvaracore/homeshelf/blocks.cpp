/*
 * Reads local files by byte offset and turns the bytes into text through Python's incremental
 * decoders. RawFile owns the descriptor, and each block read names its own offset, so nothing
 * depends on a file position left by an earlier call. TextReader pulls blocks from its RawFile,
 * feeds them to a decoder made for that one read and joins the pieces. The free functions work on
 * data already in memory, counting line feeds, spotting binary bytes and trimming text to line
 * boundaries.
 */
#include "blocks.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace homeshelf {

RawFile::RawFile(nb::handle path) : path_(nb::borrow(path)) {
    static kvr::Lazy fsencode("os", "fsencode");
    nb::object encoded = fsencode(path);
    std::string name(PyBytes_AS_STRING(encoded.ptr()), (size_t)PyBytes_GET_SIZE(encoded.ptr()));
    // A C path stops at its first NUL, so without this test "a\0b" would open "a".
    if (name.find('\0') != std::string::npos) kvr::raise(PyExc_ValueError, "embedded null byte");
    int fd, err = 0;
    {
        kvr::Unlocked unlocked;
        do fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        // errno is copied before the interpreter lock is taken back, because retaking it may
        // overwrite the value.
        if (fd < 0) err = errno;
    }
    if (fd < 0) kvr::raise_errno(err, path);
    fd_ = fd;
    struct stat st;
    // Opening a directory read-only succeeds on POSIX, so the directory error has to be raised
    // here.
    if (::fstat(fd_, &st) == 0 && S_ISDIR(st.st_mode)) kvr::raise_errno(EISDIR, path);
}

RawFile::~RawFile() {
    if (fd_ >= 0) ::close(fd_);
}

int64_t RawFile::end() {
    // This moves the descriptor's position, which read_at does not notice because pread takes an
    // explicit offset.
    off_t pos = ::lseek(fd_, 0, SEEK_END);
    if (pos < 0) kvr::raise_errno(errno, path_);
    return (int64_t)pos;
}

nb::bytes RawFile::read_at(int64_t offset, int64_t n) {
    if (offset < 0) kvr::raise(PyExc_ValueError, "negative seek position " + std::to_string(offset));
    if (n <= 0) return nb::bytes("", 0);
    // All n bytes are allocated up front and filled in place, which spares a copy; no other code
    // holds the object while the lock is released.
    nb::object owner = kvr::take(PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)n));
    char *dst = PyBytes_AS_STRING(owner.ptr());
    int64_t got = 0;
    int err = 0;
    {
        kvr::Unlocked unlocked;
        while (got < n) {
            ssize_t r = ::pread(fd_, dst + got, (size_t)(n - got), (off_t)(offset + got));
            if (r < 0) {
                if (errno == EINTR) continue;
                err = errno;
                break;
            }
            // A short read just loops again; only zero bytes means the end of the file.
            if (r == 0) break;
            got += r;
        }
    }
    if (err) kvr::raise_errno(err, path_);
    read_total_ += got;
    // With n = 8192 at offset 100 of a 150-byte file, got is 50 and the object shrinks to 50
    // bytes.
    if (got < n) {
        kvr::cpython::resize_bytes(owner, (Py_ssize_t)got);
    }
    return nb::borrow<nb::bytes>(owner);
}

int64_t count_lf(nb::bytes data) {
    const char *p = PyBytes_AS_STRING(data.ptr());
    size_t n = (size_t)PyBytes_GET_SIZE(data.ptr());
    int64_t lines = 0;
    // The scan can run unlocked because `data` keeps the immutable bytes alive until after the
    // lock is retaken.
    kvr::Unlocked unlocked;
    const char *end = p + n;
    while (p < end) {
        const void *hit = std::memchr(p, '\n', (size_t)(end - p));
        if (!hit) break;
        ++lines;
        p = (const char *)hit + 1;
    }
    return lines;
}

bool has_binary_byte(const char *data, size_t n) {
    // Built once, on the first call. Bytes from 128 up count as text, so UTF-8 and Latin-1 pass,
    // while 0 and 11 stay binary.
    static const auto table = [] {
        std::array<bool, 256> binary{};
        for (int b = 0; b < 256; ++b) binary[b] = true;
        for (int b : {7, 8, 9, 10, 12, 13, 27}) binary[b] = false;
        for (int b = 32; b < 256; ++b)
            if (b != 127) binary[b] = false;
        return binary;
    }();
    const unsigned char *p = (const unsigned char *)data;
    for (size_t i = 0; i < n; ++i)
        if (table[p[i]]) return true;
    return false;
}

TextReader::TextReader(nb::handle path, nb::handle encoding) : file_(path) {
    static kvr::Lazy lookup("codecs", "lookup");
    static kvr::Lazy preferred("locale", "getpreferredencoding");
    nb::object enc = encoding.is_none() ? preferred(false) : nb::borrow(encoding);
    if (!PyUnicode_Check(enc.ptr()))
        kvr::raise(PyExc_TypeError, std::string("TextReader() argument 'encoding' must be str or None, not ") +
                                        Py_TYPE(enc.ptr())->tp_name);
    nb::object info = lookup(enc);
    // Codecs such as "hex" are found by lookup but do not decode bytes to str, so they are refused
    // here.
    if (has_attr(info, "_is_text_encoding") && !truthy(info.attr("_is_text_encoding")))
        kvr::raise(PyExc_LookupError,
                   kvr::repr(enc) + " is not a text encoding; use codecs.open() to handle arbitrary codecs");
    decoder_class_ = info.attr("incrementaldecoder");
    if (decoder_class_.is_none())
        kvr::raise(PyExc_LookupError, kvr::repr(enc) + " has no incremental decoder");
}

nb::object TextReader::new_decoder() {
    static kvr::Lazy newline_decoder("io", "IncrementalNewlineDecoder");
    nb::object inner = decoder_class_(nb::arg("errors") = "replace");
    // The wrapper translates line ends and holds back a trailing CR, so a CR LF split across two
    // blocks still becomes one line feed.
    return newline_decoder(inner, true);
}

nb::str TextReader::read(int64_t offset, int64_t max_chars) {
    if (max_chars == 0) return nb::str("");
    nb::object decoder = new_decoder();
    nb::object decode = decoder.attr("decode");
    nb::list parts;
    int64_t have = 0, pos = offset;
    for (;;) {
        // Bytes to ask for: 1 MiB when reading to the end, else one per missing character but at
        // least 64. With max_chars 100 and 90 decoded, 64 bytes are read, not 10.
        int64_t want = max_chars < 0 ? (int64_t)1 << 20 : std::max<int64_t>(max_chars - have, 64);
        nb::bytes raw = file_.read_at(pos, want);
        Py_ssize_t n = PyBytes_GET_SIZE(raw.ptr());
        pos += n;
        // Only an empty read is final; that call flushes a held CR or an incomplete byte sequence.
        bool final = n == 0;
        nb::object text = decode(raw, final);
        have += (int64_t)PyUnicode_GET_LENGTH(text.ptr());
        parts.append(text);
        if (final || (max_chars >= 0 && have >= max_chars)) break;
    }
    nb::object joined = kvr::take(PyUnicode_Join(nb::str("").ptr(), parts.ptr()));
    // The last block may overshoot: 90 + 64 characters are cut back to 100.
    if (max_chars >= 0 && have > max_chars) joined = slice(joined, 0, (Py_ssize_t)max_chars);
    return nb::borrow<nb::str>(joined);
}

nb::str TextReader::first_line() {
    nb::object decoder = new_decoder();
    nb::object decode = decoder.attr("decode");
    nb::list parts;
    int64_t pos = 0;
    for (;;) {
        nb::bytes raw = file_.read_at(pos, 8192);
        Py_ssize_t n = PyBytes_GET_SIZE(raw.ptr());
        pos += n;
        bool final = n == 0;
        nb::object text = decode(raw, final);
        // The search runs on translated text, so a lone CR also ends the line.
        Py_ssize_t lf = PyUnicode_FindChar(text.ptr(), '\n', 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
        if (lf == -2) kvr::throw_pending();
        if (lf >= 0) {
            parts.append(slice(text, 0, lf + 1));
            break;
        }
        parts.append(text);
        if (final) break;
    }
    nb::object joined = kvr::take(PyUnicode_Join(nb::str("").ptr(), parts.ptr()));
    return nb::borrow<nb::str>(joined);
}

// Direction 1 finds the first line feed and -1 the last; the result is -1 when there is none,
// while -2 signals a Python error.
static Py_ssize_t find_lf(nb::handle text, int direction) {
    Py_ssize_t i = PyUnicode_FindChar(text.ptr(), '\n', 0, PyUnicode_GET_LENGTH(text.ptr()), direction);
    if (i == -2) kvr::throw_pending();
    return i;
}

nb::str after_first_line(nb::handle text) {
    Py_ssize_t first = find_lf(text, 1);
    if (first < 0) return nb::borrow<nb::str>(text);
    return nb::borrow<nb::str>(slice(text, first + 1, PY_SSIZE_T_MAX));
}

nb::str whole_lines(nb::handle text, bool keep_first) {
    Py_ssize_t last = find_lf(text, -1);
    if (last < 0) return nb::str("");
    // For "ab\ncd\nef" the result is "ab\ncd\n" with keep_first and "cd\n" without; a single line
    // feed without keep_first gives an empty string.
    Py_ssize_t start = keep_first ? 0 : find_lf(text, 1) + 1;
    return nb::borrow<nb::str>(slice(text, start, last + 1));
}

}  // namespace homeshelf
