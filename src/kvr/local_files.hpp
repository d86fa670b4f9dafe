// Writing files that arrive from elsewhere (a worker, a bucket) into a local
// folder: their local paths confined to the folder, and each file written to
// a new temporary file beside its place and renamed into place once complete.
//
// Every module that takes files into a folder does it the same way, so the
// checks and the write live here once. The `os` module is passed in: a
// module that binds `os` in its namespace hands over that binding, so a test
// replacing it reaches these calls too.
#pragma once

#include "context.hpp"
#include "util.hpp"

namespace kvr {

// True when `path` lies below `folder` (os.path.commonpath of the two is the
// folder, and the path is not the folder itself). Paths that cannot be
// compared (another drive, an absolute path beside a relative one) are not
// inside; any other error of the comparison propagates.
bool path_inside(nb::handle os, nb::handle path, nb::handle folder);

// How refusals of one caller read: ValueError "<head><repr(name)>: <why>
// (<repr(local)>)", the folder named `folder` in the reasons ("its local
// path lies outside the <folder>").
struct Refusal {
    const char *head;    // "Refused ", "Refused file chunk for "
    const char *folder;  // "target folder", "download folder"

    [[noreturn]] void operator()(nb::handle name, nb::handle local, const char *why) const;
};

// The local path `local` of `name` (a worker path or object key) made
// absolute; refused unless it lies inside `folder` once "." and ".." are
// resolved, names a file, and the links on the way to its folder stay in the
// folder too.
nb::object confined_path(nb::handle os, const Refusal &refuse, nb::handle name, nb::handle local,
                          nb::handle folder);

// Two listed files are the same file: equal sizes, modification times less
// than 0.0001 s apart (a local file and a worker's, a source and a target).
bool same_size_and_time(nb::handle size_a, nb::handle size_b, nb::handle epoch_a, nb::handle epoch_b);

// What the footer of a downloaded file chunk says: the worker path
// (NODE_PATH, asserted present), whether the chunk continues the file begun
// before it (FILE_CHUNK is True) and the file's time (FILE_MODIFIED_EPOCH,
// -1 when absent). `keys` is the APIFooter class naming the keys.
struct ChunkFooter {
    nb::object node_path, epoch;
    bool append = false;
    const char *mode() const { return append ? "ab" : "wb"; }
};

ChunkFooter read_chunk_footer(nb::handle footer_dict, nb::handle keys);

#if !defined(KVR_TOOLKIT_LIBRARY)  // module code only: it reads the module's own state (function.hpp)
// A local file sent in chunks: the file at `path` opened for binary reading
// and read one chunk at a time, each of the module's
// basetuning_glbl.cloud__upload_chunk_mb MiB (read anew before each chunk);
// every non-empty chunk goes to `each(chunk, continued)`, `continued` false
// for the first. The previous chunk is let go before the next is read, so
// one chunk is held at a time; the file is closed on every path.
template <typename Each> void for_each_upload_chunk(nb::handle path, Each &&each) {
    nb::object f = import_attr("io", "open")(path, "rb");
    AtExit closer(f, "close");
    nb::object read = f.attr("read");
    nb::object mib = nb::int_(1024 * 1024);
    nb::object chunk;
    for (bool continued = false;; continued = true) {
        nb::object mb = g("basetuning_glbl").attr(KVR_S("cloud__upload_chunk_mb"));
        nb::object size = take(PyNumber_Multiply(mb.ptr(), mib.ptr()));
        chunk = nb::object();
        chunk = read(size);
        if (py::length(chunk) == 0) break;
        each(nb::handle(chunk), continued);
    }
}
#endif

// ---------------------------------------------------------------------------
// Temporary files beside their targets, and the leftovers of killed writers.
//
// A writer holds its temporary file for as long as it lives: a second
// descriptor of the file stays open with an exclusive flock on it. A writer
// that dies (killed, or the machine stopped) loses its locks with it, so the
// next writer into the folder can tell its leftovers (unlocked) from a file
// another process, or another object of this one, is writing right now
// (locked). Where flock is missing (Windows) nothing is held: a file open
// elsewhere cannot be removed there.

// The `fcntl` module, or none where the platform has none.
nb::object flock_module();

// The locked descriptor that holds a temporary file; closed (the lock let
// go) by release() or when the object goes.
class HeldFile {
public:
    HeldFile() = default;
    explicit HeldFile(nb::object fd) : fd_(std::move(fd)) {}
    HeldFile(HeldFile &&o) noexcept : fd_(std::move(o.fd_)) {}
    HeldFile &operator=(HeldFile &&o) noexcept {
        if (this != &o) {
            release();
            fd_ = std::move(o.fd_);
        }
        return *this;
    }
    HeldFile(const HeldFile &) = delete;
    ~HeldFile() { release(); }
    nb::handle fd() const { return fd_; }
    void release();

private:
    nb::object fd_;
};

// A new temporary file: the descriptor it was created with (the caller
// closes it or hands it on), its path, and what holds it.
struct TempFile {
    nb::object fd, path;
    HeldFile hold;
};

// Makes a temporary file with `make()` (which creates a new file and returns
// (descriptor, path)) and holds it. A sweep of another writer may take the
// file for a leftover between its creation and the lock: then it has no link
// left and another one is made.
template <class Make> TempFile new_temp_file(nb::handle os, Make make) {
    nb::object fcntl = flock_module();
    for (int attempt = 0;; ++attempt) {
        nb::object made = make();
        TempFile t{own(made[0]), own(made[1]), HeldFile()};
        if (fcntl.is_none()) return t;
        try {
            t.hold = HeldFile(os.attr("dup")(t.fd));
            fcntl.attr("flock")(t.hold.fd(), fcntl.attr("LOCK_EX"));
            if (nb::cast<long>(os.attr("fstat")(t.fd).attr("st_nlink")) > 0 || attempt >= 3) return t;
        } catch (...) {
            call_quietly(os, "close", t.fd);
            call_quietly(os, "unlink", t.path);
            throw;
        }
        call_quietly(os, "close", t.fd);
    }
}

// Removes what killed writers left in `folder`: the entries whose names fully
// match the regular expression `pattern` that are regular files (never a
// link or a folder) and that no living writer holds. Best effort: nothing
// here fails the caller.
void remove_leftovers(nb::handle os, nb::handle folder, nb::handle pattern);

// The name of a downloaded file's temporary file: "." + name + "." + 12 hex
// digits + ".part", beside the file.
inline nb::object part_file_pattern() { return nb::borrow(KVR_S("\\..+\\.[0-9a-f]{12}\\.part")); }

// The folders one download has swept of leftover part files: each folder it
// writes into is swept once, before its first file there begins. Copies
// share one record.
class FolderSweep {
public:
    FolderSweep() : done_(nb::set()) {}
    void operator()(nb::handle os, nb::handle folder) {
        if (py::contains(done_, folder)) return;
        remove_leftovers(os, folder, part_file_pattern());
        if (PySet_Add(done_.ptr(), folder.ptr()) != 0) throw nb::python_error();
    }

private:
    nb::object done_;
};

// One file being written: its temporary file, its final place and the
// modification time to give it. A temporary file still there when the
// object goes (a download that broke off) is removed with it.
struct PartFile {
    nb::object weak;  // the writer (an address alone could be reused)
    nb::object tmp;   // none once the file is in its place (written outside a stream)
    nb::object final_path, epoch;
    bool set_time = false;
    nb::object os;    // the `os` module the file was made through
    HeldFile hold;

    PartFile() = default;
    PartFile(PartFile &&) noexcept = default;
    PartFile &operator=(PartFile &&o) noexcept;
    PartFile(const PartFile &) = delete;
    ~PartFile() { discard(); }

    // Removes the temporary file (nothing once the file is in place).
    void discard();
};

// io.open(path, mode), data written, closed on every path.
void write_file(nb::handle path, const char *mode, nb::handle data);

// Writes `data` to a new temporary file ".<name>.<12 hex>.part" beside
// `target` (its folder made when missing, and swept of leftovers once when
// `sweep` is given) and returns it, held. The file is created, never opened
// through something already there; a failed write removes it. `uuid4`
// names it.
PartFile new_part_file(nb::handle os, nb::handle target, nb::handle data, nb::handle uuid4,
                       FolderSweep *sweep = nullptr);

// Renames a finished temporary file into its place, sets its time and lets
// the file go; a file that cannot be put in place has its temporary file
// removed. The file is in place afterwards (no temporary file left to it).
void place_part_file(nb::handle os, PartFile &f);

// Appends a continuation chunk to the file `f`: to its temporary file inside
// a stream (which must still be there: a file taken away meanwhile fails the
// write rather than begin again), to the file in place outside one (which
// gets its time at once); the time to give the file is updated. `f` is not
// touched after the write, which runs interpreter code.
void append_part_file(nb::handle os, PartFile &f, bool in_stream, nb::handle data, nb::handle epoch,
                      bool set_time);

// Begins the file `target` with its first chunk, in a new temporary file
// beside it (see new_part_file): inside a stream it waits there for
// place_part_file; outside one it is put in place at once. `writer` (held
// weakly where it can be) is the object writing it.
PartFile begin_part_file(nb::handle os, nb::handle writer, nb::handle target, nb::handle data,
                         nb::handle epoch, bool set_time, bool in_stream, nb::handle uuid4,
                         FolderSweep *sweep = nullptr);

// How a worker-to-app stream of file chunks ended, read from the footer of
// the reply that ended it and whether that reply reported success:
// - the worker's stop reply: the file being written is complete when it
//   reports success;
// - an empty reply that is no file chunk: the worker's end by the stream
//   rules, so what arrived is the whole file when it reports success;
// - an empty file chunk (an empty reply naming NODE_PATH): the stream rules
//   end the stream there, so the file it names and whatever came after it
//   never arrive (`cut_at`, its worker path). A first chunk of a file means
//   the file before it was complete; a continuation leaves that file short.
struct StreamEnd {
    bool last_complete = false;
    nb::object cut_at;  // none unless the stream ended at an empty file chunk
};

StreamEnd read_stream_end(nb::handle footer, bool success, nb::handle keys);

// The SystemError of a download whose stream ended at an empty file chunk.
[[noreturn]] void raise_cut_stream(const StreamEnd &end);

}  // namespace kvr
