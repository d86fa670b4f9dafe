#include "files.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace homeshelf {

bool is_cloud_file(nb::handle path) {
    nb::object lowered = path.attr("lower")();
    return truthy(lowered.attr("startswith")("s3"));
}

// ---------------------------------------------------------------------------
// Status listing

// The real paths of the folders the listing on this thread is inside of: a
// folder met again through a link is not entered a second time, so link
// cycles end.
static thread_local std::vector<std::string> descent;

class Entered {
public:
    explicit Entered(std::string real) { descent.push_back(std::move(real)); }
    ~Entered() { descent.pop_back(); }
    Entered(const Entered &) = delete;
    Entered &operator=(const Entered &) = delete;
};

static std::string real_path_key(nb::handle path) {
    static kvr::Lazy fsencode("os", "fsencode");
    nb::object b = fsencode(kvr::os_path().attr(KVR_S("realpath"))(path));
    return std::string(PyBytes_AS_STRING(b.ptr()), (size_t)PyBytes_GET_SIZE(b.ptr()));
}

static nb::object file_status(nb::handle path, nb::handle size, nb::handle epoch) {
    return kvr::g(KVR_S("FileStatus"))(nb::arg("file_path") = path, nb::arg("file_size") = size,
                                       nb::arg("file_epoch") = epoch);
}

nb::object get_file_status(nb::handle file_path, nb::handle recursive, nb::handle is_top_level,
                           nb::handle exclude_hidden, nb::handle exclude_with_no_extension) {
    nb::list result;
    nb::object os = kvr::g(KVR_S("os"));
    nb::object os_path = kvr::os_path();
    if (!truthy(os_path.attr("exists")(file_path))) {
        result.append(file_status(file_path, nb::int_(-1), nb::float_(-1.0)));
        return result;
    }
    nb::object cls = kvr::g(KVR_S("Homeshelf"));
    nb::object st = os.attr("stat")(file_path);
    nb::object mode = st.attr("st_mode");
    if (!truthy(kvr::g(KVR_S("S_ISDIR"))(mode))) {
        nb::object endswith = file_path.attr("endswith");
        for (nb::handle ending : kvr::g(KVR_S("Baseglyphs")).attr("SYNC_IGNORED_FILE_TYPES"))
            if (truthy(endswith(ending))) return result;
        if (truthy(exclude_hidden) && truthy(cls.attr("_is_hidden")(file_path))) return result;
        if (truthy(exclude_with_no_extension) && !truthy(cls.attr("_has_file_extension")(file_path))) return result;
        nb::object size = st.attr("st_size"), epoch = st.attr("st_mtime");
        result.append(file_status(file_path, size, epoch));
        return result;
    }

    if (!truthy(recursive) && !truthy(is_top_level)) return result;
    if (truthy(kvr::g(KVR_S("Baseglyphs")).attr("SYNC_IGNORE_UNIX_HIDDEN_FILES"))) {
        // "." and ".." name the working folder and its parent, not hidden folders.
        nb::object base = os_path.attr("basename")(file_path);
        if (truthy(base.attr("startswith")(".")) && !eq(base, KVR_S(".")) && !eq(base, KVR_S("..")))
            return result;
    }
    std::string real = real_path_key(file_path);
    if (std::find(descent.begin(), descent.end(), real) != descent.end()) return result;
    Entered entered(std::move(real));

    nb::object names = kvr::take(PySequence_List(os.attr("listdir")(file_path).ptr()));
    kvr::checked(PyList_Sort(names.ptr()));
    nb::object join = os_path.attr("join");
    nb::object list_one = cls.attr("get_file_status");
    nb::object below = nb::bool_(false);
    for (nb::handle name : names) {
        nb::object child = join(file_path, name);
        nb::object records = list_one(child, recursive, below, exclude_hidden, exclude_with_no_extension);
        kvr::take(PySequence_InPlaceConcat(result.ptr(), records.ptr()));
    }
    return result;
}

nb::object get_full_path(nb::handle file_name_or_path, nb::handle parent_dir) {
    nb::object os_path = kvr::os_path();
    nb::object joined = os_path.attr("join")(parent_dir, file_name_or_path);
    if (truthy(os_path.attr("exists")(joined))) return joined;
    if (truthy(os_path.attr("exists")(file_name_or_path))) return nb::borrow(file_name_or_path);
    kvr::raise_obj(PyExc_FileNotFoundError,
                   kvr::fcat({KVR_S("File "), file_name_or_path, KVR_S(" not found in dir "), parent_dir}));
}

// ---------------------------------------------------------------------------
// ZIP archives

static constexpr int64_t PIECE = 1 << 20;

// One member, read in pieces up to the size the central directory declares,
// and never past it; its CRC is checked at its end. The buffer grows as data
// arrives: a small file whose directory claims gigabytes costs only what it
// really holds.
static nb::object read_member(nb::handle zf, nb::handle info, nb::handle bad_zip) {
    nb::object name = info.attr("filename");
    int64_t size = as_i64(info.attr("file_size"));
    nb::object member = zf.attr("open")(info);
    kvr::AtExit closer(member, "close");
    nb::object sink = kvr::g(KVR_S("BytesIO"))();
    kvr::AtExit sink_closer(sink, "close");
    nb::object read = member.attr("read"), write = sink.attr("write");
    int64_t filled = 0;
    while (filled < size) {
        nb::object piece = read(std::min(PIECE, size - filled));
        if (!PyBytes_Check(piece.ptr())) kvr::raise(PyExc_TypeError, "archive reader gave no bytes");
        Py_ssize_t n = PyBytes_GET_SIZE(piece.ptr());
        if (n == 0) break;
        if (n > size - filled) {
            n = (Py_ssize_t)(size - filled);
            piece = slice(piece, 0, n);
        }
        write(piece);
        filled += n;
    }
    if (filled < size)
        kvr::raise_obj(bad_zip, kvr::fcat({KVR_S("Archive member "), name, KVR_S(" ends before its declared size")}));
    nb::object rest = read(1);  // reaches the end of the member, where its CRC is checked
    if (length(rest) != 0)
        kvr::raise_obj(bad_zip, kvr::fcat({KVR_S("Archive member "), name, KVR_S(" is longer than its declared size")}));
    member.attr("close")();
    return sink.attr("getvalue")();  // the buffer itself when it holds exactly the data
}

nb::object extract_zip(nb::handle input_zip, nb::handle ignored_files) {
    static kvr::Lazy zipfile("zipfile", nullptr);
    nb::object bad_zip = zipfile.attr("BadZipFile");
    nb::object zf = zipfile.attr("ZipFile")(input_zip);
    kvr::AtExit closer(zf, "close");

    // A name stored twice is refused before anything is inflated: a reader
    // would inflate every copy and keep only the last one.
    bool skip = truthy(ignored_files);
    nb::list selected;
    nb::set names;
    for (nb::handle info : zf.attr("infolist")()) {
        nb::object name = info.attr("filename");
        if (contains(names, name))
            kvr::raise_obj(bad_zip, kvr::fcat({KVR_S("Archive member "), name, KVR_S(" is stored more than once")}));
        names.add(name);
        if (skip && contains(ignored_files, name)) continue;
        selected.append(info);
    }
    // Refuse, before reading anything, an archive that would expand past the
    // limit: a crafted worksheet file must not exhaust memory.
    nb::object limit = kvr::g(KVR_S("ZIP_EXTRACT_LIMIT_BYTES"));
    nb::object total = nb::int_(0);
    for (nb::handle info : selected) {
        total = add(total, info.attr("file_size"));
        if (greater(total, limit)) {
            nb::object name = info.attr("filename");
            kvr::raise_obj(bad_zip, kvr::fcat({KVR_S("Archive member "), name,
                                               KVR_S(" takes the uncompressed size of the archive past the limit of "),
                                               limit, KVR_S(" bytes")}));
        }
    }
    nb::dict result;
    for (nb::handle info : selected) {
        nb::object name = info.attr("filename");
        result[name] = read_member(zf, info, bad_zip);
    }
    zf.attr("close")();
    return result;
}

// ---------------------------------------------------------------------------
// Folders, names and deletions

void create_folder(nb::handle full_path) {
    if (!kvr::path_exists(full_path)) kvr::g(KVR_S("os")).attr("makedirs")(full_path);
}

bool is_hidden(nb::handle path) {
    nb::object base = kvr::os_path().attr("basename")(path);
    return truthy(base.attr("startswith")("."));
}

bool has_file_extension(nb::handle path) {
    static kvr::Lazy util("kelvaracore.util", nullptr);
    return truthy(util.attr("FilePathUtil").attr("has_extension")(path));
}

static void log_deleted(nb::handle self, const char *what, nb::handle key) {
    kvr::log(self.attr("logger"), "info", kvr::fcat({nb::str(what), key}));
}

void delete_keys(nb::handle self, nb::handle keys, nb::handle delete_sub_keys) {
    for (nb::handle key : keys) {
        if (truthy(self.attr("_is_directory")(key)))
            self.attr("_delete_directory")(nb::arg("key") = key, nb::arg("delete_sub_keys") = delete_sub_keys);
        else
            self.attr("_delete_file")(nb::arg("key") = key);
    }
}

void delete_directory(nb::handle self, nb::handle key, nb::handle delete_sub_keys) {
    if (truthy(delete_sub_keys)) {
        // A failed removal (a link given for the folder, an entry that
        // cannot be removed) is the caller's to see; the message follows
        // only a removal that happened.
        kvr::g(KVR_S("shutil")).attr("rmtree")(key);
        log_deleted(self, "Deleted all files and folders under key : ", key);
    } else {
        kvr::g(KVR_S("os")).attr("rmdir")(key);
        log_deleted(self, "Deleted empty folder : ", key);
    }
}

void delete_file(nb::handle self, nb::handle key) {
    kvr::g(KVR_S("os")).attr("remove")(key);
    log_deleted(self, "Deleted file : ", key);
}

bool is_directory(nb::handle key) {
    nb::object os_path = kvr::os_path();
    if (!truthy(os_path.attr("exists")(key))) return false;
    return truthy(os_path.attr("isdir")(key));
}

}  // namespace homeshelf
