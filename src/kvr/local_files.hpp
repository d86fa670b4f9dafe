// Writing files that arrive from elsewhere (a worker, a bucket) into a local
// folder: their local paths confined to the folder, and each file written to
// a new temporary file beside its place and renamed into place once complete.
//
// Every module that takes files into a folder does it the same way, so the
// checks and the write live here once. The `os` module is passed in: a
// module that binds `os` in its namespace hands over that binding, so a test
// replacing it reaches these calls too.
#pragma once

#include "util.hpp"

namespace kvr {

// True when `path` lies below `folder` (os.path.commonpath of the two is the
// folder, and the path is not the folder itself). Paths that cannot be
// compared (another drive, an absolute path beside a relative one) are not
// inside; any other error of the comparison propagates.
inline bool path_inside(nb::handle os, nb::handle path, nb::handle folder) {
    nb::object p = os.attr("path");
    nb::object common = try_except(
        [&]() -> nb::object { return p.attr("commonpath")(nb::make_tuple(folder, path)); },
        [](nb::python_error &e) -> nb::object {
            if (e.matches(PyExc_ValueError)) return nb::none();
            throw e;
        });
    return !common.is_none() && py::eq(common, folder) && !py::eq(path, folder);
}

// How refusals of one caller read: ValueError "<head><repr(name)>: <why>
// (<repr(local)>)", the folder named `folder` in the reasons ("its local
// path lies outside the <folder>").
struct Refusal {
    const char *head;    // "Refused ", "Refused file chunk for "
    const char *folder;  // "target folder", "download folder"

    [[noreturn]] void operator()(nb::handle name, nb::handle local, const char *why) const {
        raise_obj(PyExc_ValueError, py::fcat({nb::str(head), nb::repr(name), nb::str(": "), nb::str(why),
                                              nb::str(" ("), nb::repr(local), nb::str(")")}));
    }
};

// The local path `local` of `name` (a worker path or object key) made
// absolute; refused unless it lies inside `folder` once "." and ".." are
// resolved, names a file, and the links on the way to its folder stay in the
// folder too.
inline nb::object confined_path(nb::handle os, const Refusal &refuse, nb::handle name, nb::handle local,
                                nb::handle folder) {
    nb::object p = os.attr("path");
    nb::object base = p.attr("abspath")(folder), target = p.attr("abspath")(local);
    std::string where = std::string("its local path lies outside the ") + refuse.folder;
    if (!path_inside(os, target, base)) refuse(name, local, where.c_str());
    if (py::length(p.attr("basename")(target)) == 0 || py::length(p.attr("basename")(local)) == 0)
        refuse(name, local, "it names no file");
    nb::object real_base = p.attr("realpath")(base);
    nb::object real_parent = p.attr("realpath")(p.attr("dirname")(target));
    if (!py::eq(real_parent, real_base) && !path_inside(os, real_parent, real_base)) {
        std::string link = std::string("its local folder leads out of the ") + refuse.folder + " through a link";
        refuse(name, local, link.c_str());
    }
    return target;
}

// a <op> b (Py_EQ, Py_LT, ...) as the interpreter compares them.
inline bool rich_compare(nb::handle a, nb::handle b, int op) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Two listed files are the same file: equal sizes, modification times less
// than 0.0001 s apart (a local file and a worker's, a source and a target).
inline bool same_size_and_time(nb::handle size_a, nb::handle size_b, nb::handle epoch_a, nb::handle epoch_b) {
    if (!rich_compare(size_a, size_b, Py_EQ)) return false;
    nb::object diff = take(PyNumber_Subtract(epoch_a.ptr(), epoch_b.ptr()));
    nb::object a = take(PyNumber_Absolute(diff.ptr()));
    return rich_compare(a, nb::float_(0.0001), Py_LT);
}

// What the footer of a downloaded file chunk says: the worker path
// (NODE_PATH, asserted present), whether the chunk continues the file begun
// before it (FILE_CHUNK is True) and the file's time (FILE_MODIFIED_EPOCH,
// -1 when absent). `keys` is the APIFooter class naming the keys.
struct ChunkFooter {
    nb::object node_path, epoch;
    bool append = false;
    const char *mode() const { return append ? "ab" : "wb"; }
};

inline ChunkFooter read_chunk_footer(nb::handle footer_dict, nb::handle keys) {
    ChunkFooter f;
    nb::object node_key = keys.attr("NODE_PATH");
    check(py::truthy(footer_dict) && py::contains(footer_dict, node_key));
    f.epoch = nb::int_(-1);
    f.node_path = own(footer_dict[node_key]);
    nb::object chunk_key = keys.attr("FILE_CHUNK");
    if (py::contains(footer_dict, chunk_key) && own(footer_dict[chunk_key]).ptr() == Py_True) f.append = true;
    nb::object epoch_key = keys.attr("FILE_MODIFIED_EPOCH");
    if (py::contains(footer_dict, epoch_key)) f.epoch = own(footer_dict[epoch_key]);
    return f;
}

// One file being written: its temporary file, its final place and the
// modification time to give it.
struct PartFile {
    nb::object weak;  // the writer (an address alone could be reused)
    nb::object tmp;   // none once the file is in its place (written outside a stream)
    nb::object final_path, epoch;
    bool set_time = false;
};

// io.open(path, mode), data written, closed on every path.
inline void write_file(nb::handle path, const char *mode, nb::handle data) {
    nb::object f = import_attr("io", "open")(path, mode);
    AtExit closer(f, "close");
    f.attr("write")(data);
    f.attr("close")();
}

// Writes `data` to a new temporary file ".<name>.<12 hex>.part" beside
// `target` (its folder made when missing) and returns its path. The file is
// created, never opened through something already there; a failed write
// removes it. `uuid4` names it.
inline nb::object new_part_file(nb::handle os, nb::handle target, nb::handle data, nb::handle uuid4) {
    nb::object p = os.attr("path");
    nb::object dir = p.attr("dirname")(target);
    if (!py::truthy(p.attr("exists")(dir))) os.attr("makedirs")(dir);
    nb::object tmp = p.attr("join")(dir, py::fcat({nb::str("."), p.attr("basename")(target), nb::str("."),
                                                   py::slice(uuid4().attr("hex"), 0, 12), nb::str(".part")}));
    try {
        write_file(tmp, "xb", data);
    } catch (...) {
        call_quietly(os, "remove", tmp);
        throw;
    }
    return tmp;
}

// Renames a finished temporary file into its place and sets its time (a
// file already in place: nothing to do).
inline void place_part_file(nb::handle os, const PartFile &f) {
    if (!f.tmp.is_valid()) return;
    os.attr("replace")(f.tmp, f.final_path);
    if (f.set_time) os.attr("utime")(f.final_path, nb::make_tuple(f.epoch, f.epoch));
}

// The same, the temporary file removed when it cannot be put in place; the
// file is in place afterwards (no temporary file left to it).
inline void place_part_file_now(nb::handle os, PartFile &f) {
    try {
        place_part_file(os, f);
    } catch (...) {
        if (f.tmp.is_valid()) call_quietly(os, "remove", f.tmp);
        throw;
    }
    f.tmp = nb::object();
}

// Appends a continuation chunk to the file `f`: to its temporary file inside
// a stream, to the file in place outside one (which gets its time at once);
// the time to give the file is updated. `f` is not touched after the write,
// which runs interpreter code.
inline void append_part_file(nb::handle os, PartFile &f, bool in_stream, nb::handle data, nb::handle epoch,
                             bool set_time) {
    nb::object path = in_stream ? f.tmp : f.final_path;
    f.epoch = nb::borrow(epoch);
    f.set_time = set_time;
    write_file(path, "ab", data);
    if (!in_stream && set_time) os.attr("utime")(path, nb::make_tuple(epoch, epoch));
}

// Begins the file `target` with its first chunk, in a new temporary file
// beside it (see new_part_file): inside a stream it waits there for
// place_part_file; outside one it is put in place at once. `writer` (held
// weakly where it can be) is the object writing it.
inline PartFile begin_part_file(nb::handle os, nb::handle writer, nb::handle target, nb::handle data,
                                nb::handle epoch, bool set_time, bool in_stream, nb::handle uuid4) {
    nb::object tmp = new_part_file(os, target, data, uuid4);
    PartFile f;
    PyObject *w = PyWeakref_NewRef(writer.ptr(), nullptr);
    if (w) f.weak = nb::steal(w);
    else PyErr_Clear();
    f.final_path = nb::borrow(target);
    f.epoch = nb::borrow(epoch);
    f.set_time = set_time;
    f.tmp = tmp;
    if (!in_stream) place_part_file_now(os, f);
    return f;
}

}  // namespace kvr
