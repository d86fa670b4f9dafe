// Native block reads of local files: raw byte blocks at byte offsets, line
// feed counts and the binary-byte test over raw bytes, and text blocks read
// the way a text-mode file reads them (the file's encoding, undecodable bytes
// replaced, CR LF and a lone CR read as a line feed). File reads run without
// the interpreter lock.
#pragma once

#include "context.hpp"

namespace homeshelf {

// A local file opened for reading by byte offset; closed when it goes out of
// scope. Opening fails as the interpreter's open() does (FileNotFoundError,
// IsADirectoryError, PermissionError, ... naming the path).
class RawFile {
public:
    explicit RawFile(nb::handle path);
    ~RawFile();
    RawFile(const RawFile &) = delete;
    RawFile &operator=(const RawFile &) = delete;

    // The position of the end of the file (its size in bytes).
    int64_t end();
    // Up to `n` bytes from byte `offset` (fewer only at the end of the file).
    nb::bytes read_at(int64_t offset, int64_t n);
    // Total bytes read so far through this file.
    int64_t bytes_read() const { return read_total_; }

private:
    int fd_ = -1;
    nb::object path_;
    int64_t read_total_ = 0;
};

// Number of line feed bytes (value 10).
int64_t count_lf(nb::bytes data);

// True when the data holds a byte outside the text bytes: 7, 8, 9, 10, 12,
// 13, 27 and 32..255 except 127.
bool has_binary_byte(const char *data, size_t n);

// Text-mode reads of one file. A read at a byte offset starts a fresh
// decoder there, as a text file's seek does.
class TextReader {
public:
    // The file is opened first, then the encoding is looked up (LookupError
    // for an unknown or non-text encoding); None means the locale's encoding.
    TextReader(nb::handle path, nb::handle encoding);

    int64_t end() { return file_.end(); }
    // Up to `max_chars` characters from byte `offset`; a negative count reads
    // to the end of the file.
    nb::str read(int64_t offset, int64_t max_chars);
    // The first line of the file with its line feed (without one at the end
    // of a file whose last line has none).
    nb::str first_line();

private:
    nb::object new_decoder();
    RawFile file_;
    nb::object decoder_class_;
};

// Of a block of text: everything after its first line feed (the block whole
// when it has none).
nb::str after_first_line(nb::handle text);
// The whole lines of a block: from its start (keep_first) or from after its
// first line feed, up to and including its last line feed; empty when the
// block has no line feed.
nb::str whole_lines(nb::handle text, bool keep_first);

}  // namespace homeshelf
