// Files written whole: the out-of-line code (see files.hpp).
#include "kvr/files.hpp"

#include <cstring>

namespace kvr {

namespace detail {

WholeTemp begin_whole(nb::handle os, nb::handle path, const WholeFile &how) {
    static Lazy token_hex("secrets", "token_hex");
    static Lazy imode("stat", "S_IMODE");
    nb::object p = os.attr("path");
    WholeTemp w;
    w.target = nb::borrow(path);
    if (how.follow_link) {
        // Resolved before the folder is taken from it, so the temporary file lies beside the real
        // file and the rename stays within one folder.
        w.target = p.attr("realpath")(path);
        // Links that lead round in a loop resolve to a link: stat raises the
        // system's own error for it, as opening the path would.
        if (py::truthy(p.attr("islink")(w.target))) os.attr("stat")(w.target);
    }
    w.mode = nb::none();
    // When `mode` stays None, place_whole skips chmod and the file keeps the mode it was created
    // with.
    if (how.keep_mode && !how.owner_only && py::truthy(p.attr("exists")(w.target)))
        w.mode = imode(os.attr("stat")(w.target).attr("st_mode"));
    nb::object dir = p.attr("dirname")(w.target), name = p.attr("basename")(w.target);
    // O_EXCL makes the open fail on any existing name, a symbolic link included.
    int flags = nb::cast<int>(os.attr("O_WRONLY")) | nb::cast<int>(os.attr("O_CREAT")) |
                nb::cast<int>(os.attr("O_EXCL"));
    // Present on Windows only, where a descriptor without it would translate line ends beneath the
    // file object.
    if (py::has_attr(os, "O_BINARY")) flags |= nb::cast<int>(os.attr("O_BINARY"));
    int perm = how.owner_only ? 0600 : 0666;
    if (how.temp_suffix) {
        nb::object tmp = py::add(w.target, nb::str(how.temp_suffix));
        // lexists also sees a dangling link, which exists would miss and O_EXCL would then trip
        // over.
        if (py::truthy(p.attr("lexists")(tmp))) os.attr("remove")(tmp);
        w.temp = TempFile{os.attr("open")(tmp, flags, perm), tmp, HeldFile()};
        return w;
    }
    // Runs before the new file is made. The fixed-suffix branch has returned by now, so `sweep`
    // has no effect there.
    if (how.sweep) remove_leftovers(os, dir, whole_temp_pattern(name));
    w.temp = new_temp_file(os, [&]() -> nb::object {
        for (int attempt = 0;; ++attempt) {
            nb::object tmp = how.short_temp
                                 ? p.attr("join")(dir, py::fcat({nb::str("."), token_hex(8), nb::str(".tmp")}))
                                 : p.attr("join")(dir, py::fcat({nb::str("."), name, nb::str("."), token_hex(4),
                                                                 nb::str(".tmp")}));
            nb::object fd = try_except(
                PyExc_FileExistsError, [&]() -> nb::object { return os.attr("open")(tmp, flags, perm); },
                [&](nb::python_error &e) -> nb::object {
                    // A taken name gives None and a fresh draw. Attempts count from 0, so the
                    // 101st collision in a row is the one that raises.
                    if (attempt >= 100) throw e;
                    return nb::none();
                });
            if (!fd.is_none()) return nb::make_tuple(fd, tmp);
        }
    });
    return w;
}

void sync_path(nb::handle os, nb::handle path) {
    int flags = nb::cast<int>(os.attr("O_RDONLY"));
    if (py::has_attr(os, "O_BINARY")) flags |= nb::cast<int>(os.attr("O_BINARY"));
    nb::object fd = os.attr("open")(path, flags);
    try {
        os.attr("fsync")(fd);
    } catch (...) {
        // Closing quietly keeps the fsync error as the one the caller sees.
        call_quietly(os, "close", fd);
        throw;
    }
    os.attr("close")(fd);
}

}  // namespace detail

Py_ssize_t whole_name_max(nb::handle os, nb::handle folder, const WholeFile &how) {
    // ".<name>.<8 hex digits>.tmp", or the name and the fixed suffix
    // (a short name is no longer than any name the file system takes)
    Py_ssize_t extra = how.temp_suffix ? Py_ssize_t(std::strlen(how.temp_suffix)) : how.short_temp ? 0 : 14;
    Py_ssize_t limit = 255;
    if (py::has_attr(os, "pathconf")) {
        // The folder part of a bare file name is empty, and pathconf needs a real path, so the
        // current folder stands in.
        nb::object where = py::truthy(folder) ? nb::borrow(folder) : nb::object(os.attr("curdir"));
        nb::object n = try_except(
            nb::make_tuple(nb::handle(PyExc_OSError), nb::handle(PyExc_ValueError)),
            [&]() -> nb::object { return os.attr("pathconf")(where, "PC_NAME_MAX"); },
            [](nb::python_error &) -> nb::object { return nb::none(); });
        if (!n.is_none()) {
            limit = nb::cast<Py_ssize_t>(n);
            if (limit < 0) return PY_SSIZE_T_MAX;  // no limit
        }
    }
    return limit - extra;
}

void write_file_whole(nb::handle os, nb::handle path, nb::handle data, const WholeFile &how) {
    // If the write raises, for instance on a str given to a "wb" file, stream_file_whole removes
    // the temporary file and the target is left untouched.
    stream_file_whole(os, path, [&](nb::handle f) { f.attr("write")(data); }, how);
}

// Uses stat, so a link to a regular file gives false, unlike in refused_lock_place. A path that
// cannot be examined also gives false, leaving the error to whoever opens it.
bool not_regular_file(nb::handle os, nb::handle path) {
    static Lazy is_regular("stat", "S_ISREG");
    nb::object st = try_except(
        PyExc_OSError, [&]() -> nb::object { return os.attr("stat")(path); },
        [](nb::python_error &) -> nb::object { return nb::none(); });
    return !st.is_none() && !py::truthy(is_regular(st.attr("st_mode")));
}

}  // namespace kvr
