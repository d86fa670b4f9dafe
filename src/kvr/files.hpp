// A file written whole: its new content goes to a temporary file beside it,
// which is renamed onto it once complete, so a reader sees the old file or
// the new one and never a part of either; a write that fails leaves the old
// file as it was and no temporary file. As when a file is opened for
// writing, a link at the path stays a link (the file it names gets the new
// content) and a file that was there keeps its mode; optionally the file is
// its owner's alone (it holds a secret).
//
// The `os` module is passed in: a module that binds `os` in its namespace
// hands over that binding, so a test replacing it reaches these calls too.
#pragma once

#include "local_files.hpp"

#include <cstring>

namespace kvr {

// How a file is written whole. The defaults write text as open(path, "w")
// would, to a new temporary file ".<name>.<8 hex digits>.tmp" beside it.
struct WholeFile {
    const char *mode = "w";   // "w"/"wt": text (data is a str), "wb": bytes
    nb::object encoding;      // a text file's encoding and newline, as open()
    nb::object newline;       // takes them; unset: open()'s defaults
    // Readable and writable by its owner alone, a file it replaces included
    // (whatever mode that file had).
    bool owner_only = false;
    // A file it replaces keeps its permission bits (unless owner_only); off,
    // the file gets a new file's mode.
    bool keep_mode = true;
    bool sync = false;  // the data on disk (fsync) before the rename
    // A link at the path (or a chain of them) stays: the file it finally
    // names is replaced, in that file's folder, and made when the link
    // dangles. Off, the link itself is replaced by the file.
    bool follow_link = true;
    // Removes what killed writers left beside the file first (temporary files
    // of its name that no living writer holds; a file of its own name only).
    bool sweep = false;
    // The temporary file is the path + this suffix (a stale one, or a link in
    // its place, is removed first) in place of a new name of its own.
    const char *temp_suffix = nullptr;
    // The temporary file's new name does not carry the file's: ".<16 hex
    // digits>.tmp", so a file whose name takes the file system's whole limit
    // is written whole too (a sweep cannot tell such a file's leftovers from
    // another's, so it does not go with this).
    bool short_temp = false;
};

namespace detail {

// The temporary file being written and what to give the file in place.
struct WholeTemp {
    nb::object target;  // the file to replace
    nb::object mode;    // its permission bits to keep, or none
    TempFile temp;
};

// The regular expression naming the temporary files of the file `name`: 8
// characters of mkstemp's alphabet, so the files that earlier writers named
// through mkstemp are known too.
inline nb::object whole_temp_pattern(nb::handle name) {
    static Lazy escape("re", "escape");
    return py::fcat({nb::str("\\."), escape(name), nb::str("\\.[a-z0-9_]{8}\\.tmp")});
}

// Creates the temporary file of `path` (never opening something already
// there), held while it is written when its name is its own.
WholeTemp begin_whole(nb::handle os, nb::handle path, const WholeFile &how);

// Gives the temporary file the mode to keep and renames it onto the file.
inline void place_whole(nb::handle os, WholeTemp &w) {
    if (!w.mode.is_none()) os.attr("chmod")(w.temp.path, w.mode);
    os.attr("replace")(w.temp.path, w.target);
}

// The data on disk of the file at `path`.
void sync_path(nb::handle os, nb::handle path);

}  // namespace detail

// The longest name, in bytes as the file system's encoding writes it, that a
// file written whole into `folder` can have: the file system's limit for a
// name there less what the temporary file's name adds to it (nothing for a
// short temporary name). Where the
// system tells no limit (no such folder yet, no pathconf), 255 is taken.
Py_ssize_t whole_name_max(nb::handle os, nb::handle folder, const WholeFile &how = {});

// Opens the temporary file of `path` as open(..., how.mode, encoding,
// newline) would, lets `write(f)` write the content to that file object,
// and puts it in place (see WholeFile). On any failure the temporary file is
// removed and the error raised; the file is as it was.
template <class Write> void stream_file_whole(nb::handle os, nb::handle path, Write write, const WholeFile &how = {}) {
    detail::WholeTemp w = detail::begin_whole(os, path, how);
    try {
        // The file object owns the descriptor once made, and closes it.
        nb::object f = try_except(
            [&]() -> nb::object {
                nb::object encoding = how.encoding.is_valid() ? how.encoding : nb::none();
                nb::object newline = how.newline.is_valid() ? how.newline : nb::none();
                return import_attr("io", "open")(w.temp.fd, how.mode, nb::arg("encoding") = encoding,
                                                 nb::arg("newline") = newline);
            },
            [&](nb::python_error &e) -> nb::object {
                call_quietly(os, "close", w.temp.fd);
                throw e;
            });
        {
            AtExit closer(f, "close");
            write(nb::handle(f));
            if (how.sync) {
                f.attr("flush")();
                os.attr("fsync")(f.attr("fileno")());
            }
            f.attr("close")();
        }
        detail::place_whole(os, w);
    } catch (...) {
        call_quietly(os, "remove", w.temp.path);
        throw;
    }
}

// Writes `data` (str for a text mode, bytes for "wb") as the whole content
// of the file `path`.
void write_file_whole(nb::handle os, nb::handle path, nb::handle data, const WholeFile &how = {});

// The same, for content that a writer puts in a file by its path (a frame's
// to_csv, a copy): `fill(tmp)` writes the temporary file, which exists and is
// empty when it is called.
template <class Fill> void fill_file_whole(nb::handle os, nb::handle path, Fill fill, const WholeFile &how = {}) {
    detail::WholeTemp w = detail::begin_whole(os, path, how);
    try {
        os.attr("close")(w.temp.fd);
        fill(nb::handle(w.temp.path));
        if (how.sync) detail::sync_path(os, w.temp.path);
        detail::place_whole(os, w);
    } catch (...) {
        call_quietly(os, "remove", w.temp.path);
        throw;
    }
}

// Whether `path` names something that is no regular file once its links are
// followed (a FIFO, a device, a folder, a socket): opening such a thing to
// read settings could wait for ever or read no text. Nothing is opened to
// tell; a path that is not there (a dangling link) is no such thing.
bool not_regular_file(nb::handle os, nb::handle path);

}  // namespace kvr
