// Files taken into a local folder: the out-of-line code (see local_files.hpp).
#include "kvr/local_files.hpp"

#include <string>
#include <utility>

namespace kvr {

// Compares whole path components through commonpath, so /a/bc is not inside /a/b. The folder
// itself does not count as inside. Both paths must already be normalised: commonpath drops a
// trailing slash, so a folder given as "/a/b/" would match nothing.
bool path_inside(nb::handle os, nb::handle path, nb::handle folder) {
    nb::object p = os.attr("path");
    nb::object common = try_except(
        [&]() -> nb::object { return p.attr("commonpath")(nb::make_tuple(folder, path)); },
        [](nb::python_error &e) -> nb::object {
            // commonpath raises ValueError for paths with nothing to compare, such as different
            // drives or absolute against relative; that counts as outside.
            if (e.matches(PyExc_ValueError)) return nb::none();
            throw e;
        });
    return !common.is_none() && py::eq(common, folder) && !py::eq(path, folder);
}

// Always throws; confined_path relies on this, since it has no return after a refusal.
void Refusal::operator()(nb::handle name, nb::handle local, const char *why) const {
    raise_obj(PyExc_ValueError, py::fcat({nb::str(head), nb::repr(name), nb::str(": "), nb::str(why),
                                          nb::str(" ("), nb::repr(local), nb::str(")")}));
}

// Checks twice: first the text of the path, then where its folder really leads. With folder /data,
// the local path /data/../etc/x becomes /etc/x, whose common path with /data is "/", so it is
// refused before any link is resolved.
nb::object confined_path(nb::handle os, const Refusal &refuse, nb::handle name, nb::handle local,
                         nb::handle folder) {
    nb::object p = os.attr("path");
    nb::object base = p.attr("abspath")(folder), target = p.attr("abspath")(local);
    std::string where = std::string("its local path lies outside the ") + refuse.folder;
    if (!path_inside(os, target, base)) refuse(name, local, where.c_str());
    // abspath strips a trailing slash, so "/data/sub/" gives the target name "sub"; only the
    // basename of the path as given shows that it names no file.
    if (py::length(p.attr("basename")(target)) == 0 || py::length(p.attr("basename")(local)) == 0)
        refuse(name, local, "it names no file");
    nb::object real_base = p.attr("realpath")(base);
    nb::object real_parent = p.attr("realpath")(p.attr("dirname")(target));
    // The parent may be the folder itself, which path_inside answers with false, hence the
    // separate equality test.
    if (!py::eq(real_parent, real_base) && !path_inside(os, real_parent, real_base)) {
        std::string link = std::string("its local folder leads out of the ") + refuse.folder + " through a link";
        refuse(name, local, link.c_str());
    }
    return target;
}

bool same_size_and_time(nb::handle size_a, nb::handle size_b, nb::handle epoch_a, nb::handle epoch_b) {
    if (!rich_compare(size_a, size_b, Py_EQ)) return false;
    nb::object diff = take(PyNumber_Subtract(epoch_a.ptr(), epoch_b.ptr()));
    nb::object a = take(PyNumber_Absolute(diff.ptr()));
    return rich_compare(a, nb::float_(0.0001), Py_LT);
}

ChunkFooter read_chunk_footer(nb::handle footer_dict, nb::handle keys) {
    ChunkFooter f;
    nb::object node_key = keys.attr("NODE_PATH");
    check(py::truthy(footer_dict) && py::contains(footer_dict, node_key));
    // -1 stays when the footer carries no modification time.
    f.epoch = nb::int_(-1);
    f.node_path = own(footer_dict[node_key]);
    nb::object chunk_key = keys.attr("FILE_CHUNK");
    // Only the True object itself marks an appended chunk; 1 or a non-empty string does not.
    if (py::contains(footer_dict, chunk_key) && own(footer_dict[chunk_key]).ptr() == Py_True) f.append = true;
    nb::object epoch_key = keys.attr("FILE_MODIFIED_EPOCH");
    if (py::contains(footer_dict, epoch_key)) f.epoch = own(footer_dict[epoch_key]);
    return f;
}

// Gives None where fcntl cannot be imported. None is a valid object, so Lazy keeps it and the
// import is not tried again.
nb::object flock_module() {
    static Lazy fcntl([]() -> nb::object {
        return try_except(
            PyExc_ImportError, []() -> nb::object { return import("fcntl"); },
            [](nb::python_error &) -> nb::object { return nb::none(); });
    });
    return nb::borrow(fcntl.get());
}

void HeldFile::release() {
    if (!fd_.is_valid()) return;
    static Lazy os("os", nullptr);
    // Moving the descriptor out first leaves fd_ invalid, so a second release cannot close a
    // number the system has since given to another file.
    nb::object fd = std::move(fd_);
    call_quietly(os.get(), "close", fd);
}

void remove_leftovers(nb::handle os, nb::handle folder, nb::handle pattern) {
    static Lazy fullmatch("re", "fullmatch");
    static Lazy is_regular("stat", "S_ISREG");
    nb::object fcntl = flock_module();
    nb::object names = try_except([&]() -> nb::object { return os.attr("listdir")(folder); },
                                  [](nb::python_error &) -> nb::object { return nb::list(); });
    for (nb::handle name : names) {
        if (fullmatch(pattern, name).is_none()) continue;
        nb::object p = os.attr("path").attr("join")(folder, name);
        // Guarded name by name, so a file that is locked, already gone or not permitted does not
        // stop the sweep of the others.
        try_except(
            [&]() {
                if (!py::truthy(is_regular(os.attr("lstat")(p).attr("st_mode")))) return;
                if (fcntl.is_none()) {
                    os.attr("unlink")(p);  // a file still open elsewhere cannot be removed there
                    return;
                }
                // lstat judged the name itself, not a link's target; O_NOFOLLOW makes the open
                // fail if a link has taken its place since.
                int flags = nb::cast<int>(os.attr("O_RDONLY")) | nb::cast<int>(os.attr("O_NOFOLLOW"));
                HeldFile probe(os.attr("open")(p, flags));
                // Fails (BlockingIOError) while a writer holds the file.
                fcntl.attr("flock")(probe.fd(), fcntl.attr("LOCK_EX") | fcntl.attr("LOCK_NB"));
                // Unlinked while probe still holds the lock.
                os.attr("unlink")(p);
            },
            [](nb::python_error &) {});
    }
}

PartFile &PartFile::operator=(PartFile &&o) noexcept {
    if (this != &o) {
        // The file held so far is removed before its path is overwritten, or it would be left on
        // disk. The self-assignment test keeps this from deleting the very file being kept.
        discard();
        weak = std::move(o.weak);
        tmp = std::move(o.tmp);
        final_path = std::move(o.final_path);
        epoch = std::move(o.epoch);
        set_time = o.set_time;
        os = std::move(o.os);
        hold = std::move(o.hold);
    }
    return *this;
}

void PartFile::discard() {
    if (tmp.is_valid() && os.is_valid()) call_quietly(os, "remove", tmp);
    tmp = nb::object();
    hold.release();
}

void write_file(nb::handle path, const char *mode, nb::handle data) {
    nb::object f = import_attr("io", "open")(path, mode);
    AtExit closer(f, "close");
    f.attr("write")(data);
    // Closed explicitly so that an error while flushing the last bytes reaches the caller.
    f.attr("close")();
}

// Writes data to a hidden file in the target's own folder, so that the later os.replace stays on
// one file system. For target /d/a.csv and a uuid hex starting 0123456789ab, the file is
// /d/.a.csv.0123456789ab.part. O_EXCL makes a name already taken fail instead of being
// overwritten.
PartFile new_part_file(nb::handle os, nb::handle target, nb::handle data, nb::handle uuid4,
                       FolderSweep *sweep) {
    nb::object p = os.attr("path");
    nb::object dir = p.attr("dirname")(target);
    if (!py::truthy(p.attr("exists")(dir))) os.attr("makedirs")(dir);
    // Runs before the new temporary file exists, so the sweep cannot meet it.
    if (sweep) (*sweep)(os, dir);
    int flags = nb::cast<int>(os.attr("O_WRONLY")) | nb::cast<int>(os.attr("O_CREAT")) |
                nb::cast<int>(os.attr("O_EXCL"));
    if (py::has_attr(os, "O_BINARY")) flags |= nb::cast<int>(os.attr("O_BINARY"));
    TempFile t = new_temp_file(os, [&]() -> nb::object {
        nb::object tmp = p.attr("join")(dir, py::fcat({nb::str("."), p.attr("basename")(target), nb::str("."),
                                                       py::slice(uuid4().attr("hex"), 0, 12), nb::str(".part")}));
        return nb::make_tuple(os.attr("open")(tmp, flags, 0666), tmp);
    });
    PartFile f;
    f.os = nb::borrow(os);
    f.tmp = t.path;
    f.hold = std::move(t.hold);
    nb::object out = try_except(
        [&]() -> nb::object { return import_attr("io", "open")(t.fd, "wb"); },
        [&](nb::python_error &e) -> nb::object {
            // io.open leaves the descriptor open when it fails; once it succeeds, closing out
            // closes it.
            call_quietly(os, "close", t.fd);
            throw e;
        });
    AtExit closer(out, "close");
    out.attr("write")(data);
    out.attr("close")();
    return f;
}

void place_part_file(nb::handle os, PartFile &f) {
    if (!f.tmp.is_valid()) return;
    try {
        os.attr("replace")(f.tmp, f.final_path);
        // Cleared right after the rename: if utime then fails, discard has no temporary path to
        // remove and the placed file stays. It also makes a second call return at once.
        f.tmp = nb::object();
        if (f.set_time) os.attr("utime")(f.final_path, nb::make_tuple(f.epoch, f.epoch));
    } catch (...) {
        f.discard();
        throw;
    }
    f.hold.release();
}

// In a stream the chunk goes to the temporary file, and the time is only stored for
// place_part_file to set, so the last chunk's epoch wins. Otherwise the file is already in place,
// and each append sets the time again, since writing changes it.
void append_part_file(nb::handle os, PartFile &f, bool in_stream, nb::handle data, nb::handle epoch,
                      bool set_time) {
    nb::object path = in_stream ? f.tmp : f.final_path;
    f.epoch = nb::borrow(epoch);
    f.set_time = set_time;
    if (!in_stream) {
        write_file(path, "ab", data);
        if (set_time) os.attr("utime")(path, nb::make_tuple(epoch, epoch));
        return;
    }
    // Unlike "ab", "r+b" fails when the file is missing instead of starting a new one with only
    // the later chunks; hence the seek to the end.
    nb::object out = import_attr("io", "open")(path, "r+b");
    AtExit closer(out, "close");
    out.attr("seek")(0, 2);
    out.attr("write")(data);
    out.attr("close")();
}

PartFile begin_part_file(nb::handle os, nb::handle writer, nb::handle target, nb::handle data,
                         nb::handle epoch, bool set_time, bool in_stream, nb::handle uuid4,
                         FolderSweep *sweep) {
    PartFile f = new_part_file(os, target, data, uuid4, sweep);
    PyObject *w = PyWeakref_NewRef(writer.ptr(), nullptr);
    if (w) f.weak = nb::steal(w);
    else PyErr_Clear();
    f.final_path = nb::borrow(target);
    f.epoch = nb::borrow(epoch);
    f.set_time = set_time;
    // Needs final_path, epoch and set_time assigned above. Outside a stream the first chunk is
    // placed at once, and later ones are appended to the final file.
    if (!in_stream) place_part_file(os, f);
    return f;
}

// cut_at stays None unless the footer names a node without a true stop flag. With success true and
// a footer holding NODE_PATH "a" and FILE_CHUNK True, cut_at is "a" and last_complete is false;
// without FILE_CHUNK, last_complete stays true.
StreamEnd read_stream_end(nb::handle footer, bool success, nb::handle keys) {
    StreamEnd end;
    end.cut_at = nb::none();
    end.last_complete = success;
    if (footer.is_none() || !PyDict_Check(footer.ptr())) return end;
    nb::object stop = keys.attr("STOP_MULTI_PART_NODE_TO_APP");
    if (py::contains(footer, stop) && py::truthy(own(footer[stop]))) return end;
    nb::object node_key = keys.attr("NODE_PATH");
    if (!py::contains(footer, node_key)) return end;
    end.cut_at = own(footer[node_key]);
    nb::object chunk_key = keys.attr("FILE_CHUNK");
    if (py::contains(footer, chunk_key) && own(footer[chunk_key]).ptr() == Py_True) end.last_complete = false;
    return end;
}

// Raises whatever cut_at holds, None included, so the caller must test it first.
void raise_cut_stream(const StreamEnd &end) {
    raise_obj(PyExc_SystemError,
              py::fcat({nb::str("Cloud not download files. The worker's stream ended at an empty chunk of "),
                        nb::repr(end.cut_at), nb::str(" before its last reply; what followed was not received")}));
}

}  // namespace kvr
