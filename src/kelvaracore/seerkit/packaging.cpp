// models.zip / models.unzip: the archive of extra model files that lies in
// the model folder beside the recognised model files a deployment uploads.
#include "common.hpp"

#include <kvr/files.hpp>
#include <kvr/local_files.hpp>

namespace seerkit {

namespace {

void sdk_log(const char *level, nb::handle msg) { kvr::log(kvr::g("models_logger"), level, msg); }

// The model folder: the one given, else the current working folder (logged).
nb::object model_folder(nb::handle model_dir) {
    if (!model_dir.is_none()) return nb::borrow(model_dir);
    nb::object cwd = kvr::g("os").attr("getcwd")();
    sdk_log("info", fcat({nb::str("Defaulting model_dir to "), cwd}));
    return cwd;
}

struct Archive {
    nb::object os, zip_name, path, real_path, zf;

    bool is_archive(nb::handle file) const { return eq(kvr::os_path().attr("realpath")(file), real_path); }
    void add(nb::handle file, nb::handle entry, nb::handle shown) const {
        zf.attr("write")(file, nb::arg("arcname") = entry);
        sdk_log("info", fcat({nb::str("Added "), shown, nb::str(" to "), zip_name}));
    }
};

void skip_recognised(const Archive &a, nb::handle item) {
    sdk_log("warning", fcat({nb::str("Skipping "), item,
                             nb::str(" since model deployment system already uploads it, and adding it to "),
                             a.zip_name, nb::str(" can create ambiguity.")}));
}

// Only regular files are read into the archive: opening a named pipe or a
// device would block or never end.
void skip_irregular(nb::handle path) {
    sdk_log("warning", fcat({nb::str("Skipping "), path, nb::str(" since it is not a regular file.")}));
}

// Every regular file below a folder item, under its path relative to the
// model folder. Links are not followed into other folders; a file whose real
// path lies outside the item (a link to a credentials file) is left out, and
// so is the archive being written when the item holds it.
void add_folder(const Archive &a, nb::handle model_dir, nb::handle item, nb::handle item_path) {
    nb::object p = kvr::os_path();
    nb::object real_item = p.attr("realpath")(item_path);
    for (nb::handle level : a.os.attr("walk")(item_path)) {
        std::vector<nb::object> parts = unpack(level, 3);
        for (nb::handle name : parts[2]) {
            nb::object full = p.attr("join")(parts[0], name);
            if (a.is_archive(full)) continue;
            if (!kvr::path_inside(a.os, p.attr("realpath")(full), real_item)) {
                sdk_log("error", fcat({nb::str("Item "), full, nb::str(" links outside "), item,
                                       nb::str(" and was skipped.")}));
                continue;
            }
            if (!truthy(p.attr("isfile")(full))) {
                skip_irregular(full);
                continue;
            }
            nb::object entry = p.attr("relpath")(full, model_dir);
            a.add(full, entry, entry);
        }
    }
}

void add_item(const Archive &a, nb::handle model_dir, nb::handle item) {
    if (contains(kvr::g("Baseglyphs").attr("MODEL_FILES"), item)) return skip_recognised(a, item);
    nb::object p = kvr::os_path();
    nb::object item_path = p.attr("join")(model_dir, item);
    if (truthy(p.attr("isdir")(item_path))) return add_folder(a, model_dir, item, item_path);
    if (truthy(p.attr("isfile")(item_path))) {
        // The archive named by another path is the archive being written.
        if (a.is_archive(item_path)) return skip_recognised(a, item);
        return a.add(item_path, p.attr("basename")(item_path), item);
    }
    if (truthy(p.attr("exists")(item_path))) return skip_irregular(item_path);
    sdk_log("error", fcat({nb::str("Item "), item_path, nb::str(" does not exist and was skipped.")}));
}

// The steps of the path zipfile extracts an entry to, below the folder: its
// name without a drive, leading separators and "." or ".." steps.
nb::list entry_steps(nb::handle os, nb::handle info) {
    nb::object p = kvr::os_path();
    nb::object name = info.attr("filename").attr("replace")("/", os.attr("sep"));
    nb::object altsep = p.attr("altsep");
    if (truthy(altsep)) name = name.attr("replace")(altsep, os.attr("sep"));
    name = kvr::own(p.attr("splitdrive")(name)[1]);
    nb::list kept;
    for (nb::handle part : name.attr("split")(os.attr("sep")))
        if (!eq(part, S("")) && !eq(part, S(".")) && !eq(part, S(".."))) kept.append(part);
    return kept;
}

nb::object entry_target(nb::handle os, nb::handle folder, nb::handle info) {
    return kvr::os_path().attr("join")(folder, os.attr("sep").attr("join")(entry_steps(os, info)));
}

// The place an entry is extracted to, confined to the model folder: zipfile
// drops the steps that lead out of it, and no folder link on the way may
// either. None for a folder entry that names the model folder itself.
nb::object entry_place(nb::handle os, nb::handle model_dir, nb::handle info) {
    static const kvr::Refusal refuse{"Refused archive entry ", "model folder"};
    if (length(entry_steps(os, info)) == 0) return nb::none();
    return kvr::confined_path(os, refuse, info.attr("filename"), entry_target(os, model_dir, info), model_dir);
}

[[noreturn]] void refuse_archive(nb::handle path, nb::handle why) {
    kvr::raise_obj(PyExc_ValueError, fcat({nb::str("Refused archive "), nb::repr(path), nb::str(": "), why}));
}

// Something other than a file or a link at the place of a file entry (a
// FIFO, a device, a socket) is refused, told without opening it: it is no
// file of the model's that an entry would replace.
void refuse_special_place(nb::handle os, nb::handle path, nb::handle member, nb::handle full) {
    if (truthy(kvr::os_path().attr("islink")(full)) || !kvr::not_regular_file(os, full)) return;
    refuse_archive(path, fcat({nb::str("entry "), nb::repr(member), nb::str(" is a file where "), nb::repr(full),
                               nb::str(" is no regular file")}));
}

// How an entry's file is written: bytes to a new file beside its place,
// named apart from the entry (a short name of its own, so an entry named up
// to the file system's limit fits), renamed over what was there; a link at
// the place is replaced, never followed.
kvr::WholeFile entry_writing() {
    kvr::WholeFile how;
    how.mode = "wb";
    how.follow_link = false;
    how.short_temp = true;
    return how;
}

void keep_first(nb::dict d, nb::handle key, nb::handle value) {
    if (!contains(d, key)) d[key] = value;
}

// The places the entries take in the model folder, checked before anything
// is written: each place is a file or a folder for every entry that reaches
// it, in the archive and on disk. A folder entry and every folder on an
// entry's way need a folder there; a file entry needs a file (an entry
// written twice, or a folder made twice, is no clash: the last file wins).
// Extracting a file where a folder is needed, or the other way round, fails
// half-way with the entries before it written.
void check_places(nb::handle os, nb::handle model_dir, nb::handle path, nb::handle infos) {
    nb::object p = kvr::os_path(), sep = os.attr("sep");
    nb::dict files, folders;  // place (relative path) -> the first entry that needs it
    for (nb::handle info : infos) {
        nb::object member = info.attr("filename");
        nb::list steps = entry_steps(os, info);
        Py_ssize_t n = length(steps), folder_steps = truthy(info.attr("is_dir")()) ? n : n - 1;
        for (Py_ssize_t i = 1; i <= folder_steps; ++i)
            keep_first(folders, sep.attr("join")(slice(steps, 0, i)), member);
        if (folder_steps < n) keep_first(files, sep.attr("join")(steps), member);
    }
    for (auto [place, member] : folders) {
        nb::object file_member = kvr::found(PyDict_GetItemWithError(files.ptr(), place.ptr()));
        if (file_member.is_valid())
            refuse_archive(path, fcat({nb::str("entry "), nb::repr(file_member), nb::str(" is a file where entry "),
                                       nb::repr(member), nb::str(" needs a folder")}));
        nb::object full = p.attr("join")(model_dir, place);
        if (truthy(p.attr("lexists")(full)) && !truthy(p.attr("isdir")(full)))
            refuse_archive(path, fcat({nb::str("entry "), nb::repr(member), nb::str(" needs a folder where "),
                                       nb::repr(full), nb::str(" is no folder")}));
    }
    for (auto [place, member] : files) {
        // A link there is replaced by the file; a folder would stay in the way.
        nb::object full = p.attr("join")(model_dir, place);
        if (truthy(p.attr("isdir")(full)) && !truthy(p.attr("islink")(full)))
            refuse_archive(path, fcat({nb::str("entry "), nb::repr(member), nb::str(" is a file where "),
                                       nb::repr(full), nb::str(" is a folder")}));
        refuse_special_place(os, path, member, full);
        // A name the file system cannot hold would fail half-way.
        Py_ssize_t most = kvr::whole_name_max(os, p.attr("dirname")(full), entry_writing());
        Py_ssize_t bytes = length(os.attr("fsencode")(p.attr("basename")(full)));
        if (bytes > most)
            refuse_archive(path, fcat({nb::str("entry "), nb::repr(member), nb::str(" has a name of "),
                                       nb::int_(bytes), nb::str(" bytes; at most "), nb::int_(most),
                                       nb::str(" can be extracted here")}));
        // The archive itself there (its name, or a hard link to it): the
        // archive being read is never replaced by one of its entries.
        if (truthy(p.attr("exists")(full)) && !truthy(p.attr("islink")(full)) && truthy(p.attr("samefile")(full, path)))
            refuse_archive(path, fcat({nb::str("entry "), nb::repr(member), nb::str(" would be written over the archive "
                                                                                     "being read, at "),
                                       nb::repr(full)}));
    }
}

// The items to add, as a list taken before anything is removed or written.
// A text (or bytes) is one name, not a list of them: taken letter by letter,
// its "/" would archive the whole file system. An item that is not a name
// would fail half-way, after the old archive went.
nb::list items_to_add(nb::handle files_to_add) {
    auto refuse = [](nb::handle what, nb::handle value) {
        kvr::raise_obj(PyExc_TypeError, fcat({nb::str("files_to_add must be a list of file and folder names, not "),
                                              what, nb::str(" "), nb::repr(value)}));
    };
    PyObject *v = files_to_add.ptr();
    if (PyUnicode_Check(v) || PyBytes_Check(v) || PyByteArray_Check(v))
        refuse(files_to_add.type().attr("__name__"), files_to_add);
    nb::list items = nb::borrow<nb::list>(kvr::take(PySequence_List(v)));
    nb::object path_like = kvr::import_attr("os", "PathLike");
    for (nb::handle item : items)
        if (!PyUnicode_Check(item.ptr()) && !is_instance(item, path_like))
            refuse(fcat({nb::str("a list holding "), item.type().attr("__name__")}), item);
    return items;
}

// The archive opened for reading when it is a regular file; else ValueError
// naming it. A named pipe would block the open or the read for ever and a
// device (a link to /dev/zero) would be read without end. The path is tested
// first so that no device is opened at all, then the descriptor opened
// without waiting (a pipe swapped in meanwhile does not block the open) is
// tested again, so what is read is what was tested.
nb::object open_archive(nb::handle os, nb::handle path) {
    static kvr::Lazy is_regular("stat", "S_ISREG");
    auto refuse = [&]() {
        kvr::raise_obj(PyExc_ValueError,
                       fcat({nb::str("Refused archive "), nb::repr(path), nb::str(": it is not a regular file")}));
    };
    if (!truthy(is_regular(os.attr("stat")(path).attr("st_mode")))) refuse();
    int flags = nb::cast<int>(os.attr("O_RDONLY"));
    for (const char *extra : {"O_NONBLOCK", "O_BINARY", "O_CLOEXEC"})
        if (has_attr(os, extra)) flags |= nb::cast<int>(os.attr(extra));
    nb::object fd = os.attr("open")(path, flags);
    try {
        if (!truthy(is_regular(os.attr("fstat")(fd).attr("st_mode")))) refuse();
        return kvr::import_attr("io", "open")(fd, "rb");  // owns the descriptor from here
    } catch (...) {
        kvr::call_quietly(os, "close", fd);
        throw;
    }
}

// The entry's data as a new file beside its place, renamed over what was
// there: an existing entry is never opened for writing, so a link there
// (symbolic or hard, to a file outside the folder) is replaced and the file
// it shares stays as it was; a failed read (a bad checksum) leaves the old
// file and no new one.
void write_entry(nb::handle os, nb::handle zf, nb::handle info, nb::handle place) {
    kvr::WholeFile how = entry_writing();
    // A file that was there keeps its permission bits (a link's target lends
    // it none).
    how.keep_mode = !truthy(kvr::os_path().attr("islink")(place));
    kvr::stream_file_whole(os, place, [&](nb::handle out) {
        nb::object in = zf.attr("open")(info);
        kvr::AtExit closer(in, "close");
        kvr::import_attr("shutil", "copyfileobj")(in, out);
        in.attr("close")();
    }, how);
}

}  // namespace

void zip_files(nb::handle files_to_add, nb::handle model_dir_arg) {
    nb::object os = kvr::g("os"), p = kvr::os_path();
    nb::list items = items_to_add(files_to_add);
    nb::object model_dir = model_folder(model_dir_arg);
    nb::object zip_name = kvr::g("Baseglyphs").attr("MODEL_ZIP");
    nb::object path = p.attr("join")(model_dir, zip_name);
    if (truthy(p.attr("exists")(path))) {
        sdk_log("info", fcat({nb::str("Removing existing "), zip_name}));
        os.attr("remove")(path);
    }
    nb::object zipfile = kvr::g("zipfile");
    zipfile.attr("ZipFile")(path, "w").attr("close")();
    Archive a{os, zip_name, path, p.attr("realpath")(path), zipfile.attr("ZipFile")(path, "a")};
    kvr::AtExit closer(a.zf, "close");
    for (nb::handle item : items) add_item(a, model_dir, item);
    a.zf.attr("close")();  // writes the archive's directory: its failure is the caller's
}

void unzip_files(nb::handle model_dir_arg) {
    nb::object os = kvr::g("os"), p = kvr::os_path();
    nb::object model_dir = model_folder(model_dir_arg);
    nb::object path = p.attr("join")(model_dir, "model.zip");
    if (!truthy(p.attr("exists")(path))) kvr::raise_obj(PyExc_FileNotFoundError, fcat({path, nb::str(" not found")}));
    sdk_log("info", fcat({nb::str("Unzipping "), path}));
    nb::object file = open_archive(os, path);
    kvr::AtExit file_closer(file, "close");
    nb::object zf = kvr::g("zipfile").attr("ZipFile")(file);
    kvr::AtExit closer(zf, "close");
    nb::object infos = zf.attr("infolist")();
    // Every entry is checked before any is written, and again when it is
    // written (the entries before it make folders).
    for (nb::handle info : infos) {
        // An entry without a name is neither a file nor a folder.
        if (eq(info.attr("filename"), S(""))) refuse_archive(path, nb::str("it holds an entry without a name"));
        entry_place(os, model_dir, info);
    }
    check_places(os, model_dir, path, infos);
    for (nb::handle info : infos) {
        nb::object place = entry_place(os, model_dir, info);
        if (place.is_none()) continue;
        if (truthy(info.attr("is_dir")())) {
            os.attr("makedirs")(place, nb::arg("exist_ok") = true);
            continue;
        }
        refuse_special_place(os, path, info.attr("filename"), place);  // put there since
        os.attr("makedirs")(p.attr("dirname")(place), nb::arg("exist_ok") = true);
        write_entry(os, zf, info, place);
    }
    zf.attr("close")();
    file.attr("close")();
}

}  // namespace seerkit
