// Shelfatlas: the folders and files of the local machine as a tree of
// ObjectStorageMeta records. Hidden and unreadable entries are left out;
// folders are expanded down to the depth fixed at construction.
#include "walk.hpp"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#undef WIN32_LEAN_AND_MEAN
#endif

namespace shelfatlas {

namespace {

// Goes through the module's pathlib global, so a str and a Path are both accepted and come out
// normalised: "a//b/" becomes "a/b".
nb::object path_of(nb::handle p) { return kvr::g("pathlib").attr("Path")(p); }

// The walk that follows each step through the class's own members: used
// where the native one does not apply (Windows, whose hidden entries are
// told by their attributes).
nb::list walk_generic(nb::handle self, nb::handle path, nb::handle level) {
    nb::list out;
    nb::object os = kvr::g("os");
    nb::object r_ok = os.attr("R_OK");
    // A folder that is missing or cannot be read gives an empty list, not an error; unix_root_tree
    // relies on the same rule for its fixed folder.
    if (!truthy(os.attr("access")(path, r_ok))) return out;
    nb::object text = nb::str(path);
    nb::object cls = kvr::g("Shelfatlas");
    // Only PermissionError is caught here; other exceptions reach the caller. The list is captured
    // by reference, so the handler returns the records gathered before the error. Each nested call
    // has its own handler, so a refusal inside a sub-folder cuts short that sub-folder's list and
    // not its parent's.
    return kvr::try_except(
        nb::handle(PyExc_PermissionError),
        [&]() -> nb::list {
            static kvr::Lazy sorted("builtins", "sorted");
            // Sorted by lower-cased name, so "b", "A", "C" come out as A, b, C. The sort is
            // stable: names that differ only in case keep the order listdir gave them.
            nb::object names = sorted(os.attr("listdir")(path), nb::arg("key") = nb::handle((PyObject *)&PyUnicode_Type).attr("lower"));
            nb::object join = kvr::os_path().attr("join");
            for (nb::handle name : names) {
                nb::object full = path.attr("__truediv__")(name);
                if (!truthy(os.attr("access")(full, r_ok))) continue;
                if (truthy(cls.attr("_is_hidden")(full))) continue;
                if (truthy(full.attr("is_dir")())) {
                    nb::object rec = self.attr("_create_folder_meta")(name, text, level);
                    nb::object max_level = self.attr("max_level");
                    // With max_level 1, a folder at level 0 is expanded, while its sub-folders at
                    // level 1 are listed but not opened. Those keep the record's default children
                    // and children_loaded, which tells "not loaded" apart from "loaded and empty".
                    if (truthy(kvr::take(PyObject_RichCompare(level.ptr(), max_level.ptr(), Py_LT)))) {
                        rec.attr("children") = walk_generic(self, full, add(level, nb::int_(1)));
                        rec.attr("children_loaded") = kvr::g("StorageMetaChildrenLoadStatus").attr("LOADED");
                    }
                    out.append(rec);
                } else {
                    nb::object full_path = join(text, name);
                    nb::object size = self.attr("_get_size")(full_path);
                    // An unreadable size becomes 0 because the record's size is an int; an
                    // unreadable time stays None.
                    if (size.is_none()) size = nb::int_(0);
                    nb::object when = self.attr("_get_last_modified")(full_path);
                    out.append(self.attr("_create_file_meta")(name, text, level, size, when));
                }
            }
            return out;
        },
        [&](nb::python_error &) -> nb::list { return out; });
}

nb::object tree_internal(nb::handle self, nb::handle path, nb::handle level) {
    nb::object p = path_of(path);
    // The run-time test stands beside the compile-time one, so a build for another system still
    // takes the generic walk when is_windows() reports Windows.
    if (kvr::is_windows()) return walk_generic(self, p, level);
#ifdef _WIN32
    return walk_generic(self, p, level);
#else
    nb::object tz = self.attr("time_zone");
    nb::object utc_type = kvr::g("tz").attr("tzutc");
    // The settings are read once for the whole walk, whereas walk_generic reads max_level again at
    // each folder. The zone's type must be exactly tzutc for mtime_datetime to do the UTC
    // conversion itself; a subclass or any other zone goes through datetime.fromtimestamp.
    WalkSettings s{self.attr("max_level"), tz, Py_TYPE(tz.ptr()) == (PyTypeObject *)utc_type.ptr(),
                   kvr::g("StorageMetaChildrenLoadStatus").attr("LOADED"),
                   RecordMaker(kvr::g("ObjectStorageMeta"), PyLong_CheckExact(level.ptr()))};
    return walk_posix(s, nb::str(p), level);
#endif
}

void shelfatlas_init(nb::handle self, nb::handle max_level, nb::handle get_dates_in_utc) {
    self.attr("logger") = kvr::g("get_logger")(kvr::g("Log").attr("CORE"));
    self.attr("max_level") = max_level;
    nb::object tz = kvr::g("tz");
    // The type of this object matters later: tree_internal and last_modified compare it with tzutc
    // to choose how times are converted.
    self.attr("time_zone") = truthy(get_dates_in_utc) ? tz.attr("tzutc")() : tz.attr("tzlocal")();
}

nb::object get_tree(nb::handle self, nb::handle prefix) {
    // An empty string counts as no folder. Without the length test it would become Path("."), and
    // the current directory would be listed instead of the roots.
    if (!prefix.is_none() && !(PyUnicode_Check(prefix.ptr()) && PyUnicode_GET_LENGTH(prefix.ptr()) == 0))
        return self.attr("_get_tree_internal")(path_of(prefix), nb::int_(0));
    nb::object glyphs = kvr::g("Baseglyphs");
    if (truthy(glyphs.attr("IS_SKYBERTH")))
        return self.attr("_get_tree_internal")(path_of(glyphs.attr("NODE_HOME_PATH")), nb::int_(0));
    if (kvr::is_windows()) return self.attr("_get_windows_root_tree")();
    return self.attr("_get_unix_root_tree")();
}

nb::object windows_root_tree(nb::handle self) {
    nb::list out;
    out.append(self.attr("_get_home_folder_tree")());
    nb::object exists = kvr::os_path().attr("exists");
    // Each letter is tried as a root such as "C:\"; an error while testing one counts as no drive,
    // so the others are still listed.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        nb::str drive((std::string(1, letter) + ":\\").c_str());
        bool there = kvr::try_except([&]() { return truthy(exists(drive)); }, [](nb::python_error &) { return false; });
        // With an empty prefix, join returns the drive itself, so key and name are both "C:\".
        // Drives are not expanded here, whatever max_level is.
        if (there) out.append(self.attr("_create_folder_meta")(drive, nb::str(""), nb::int_(0)));
    }
    return out;
}

nb::object home_folder_tree(nb::handle self) {
    nb::object home = nb::str(kvr::g("pathlib").attr("Path").attr("home")());
    // Home serves as both name and prefix. As it is absolute, join(home, home) drops the first
    // part and the key is the home path itself.
    return self.attr("_create_folder_meta")(home, home, nb::int_(0));
}

nb::object unix_root_tree(nb::handle self) {
    nb::list out;
    out.append(self.attr("_get_home_folder_tree")());
    // Where this folder does not exist the walk returns an empty list, and the home folder is the
    // only root.
    nb::object volumes = self.attr("_get_tree_internal")(path_of(nb::str("/Volumes")), nb::int_(0));
    for (nb::handle v : volumes) out.append(v);
    return out;
}

// The file's modification time in the instance's zone; None when it cannot be read.
nb::object last_modified(nb::handle self, nb::handle full_path) {
    // Any Python error, from the stat or from the conversion, ends as None, so one bad file does
    // not stop a listing.
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object st = kvr::g("os").attr("stat")(full_path);
            double t = nb::cast<double>(st.attr("st_mtime"));
            nb::object tz = self.attr("time_zone");
            nb::object utc_type = kvr::g("tz").attr("tzutc");
            return mtime_datetime(t, tz, Py_TYPE(tz.ptr()) == (PyTypeObject *)utc_type.ptr());
        },
        [](nb::python_error &) -> nb::object { return nb::none(); });
}

nb::object size_of(nb::handle full_path) {
    return kvr::try_except([&]() -> nb::object { return kvr::g("os").attr("stat")(full_path).attr("st_size"); },
                           [](nb::python_error &) -> nb::object { return nb::none(); });
}

bool has_hidden_attribute(nb::handle filepath) {
#ifdef _WIN32
    nb::object text = nb::str(filepath);
    Py_ssize_t n = 0;
    wchar_t *w = kvr::checked(PyUnicode_AsWideCharString(text.ptr(), &n));
    DWORD attrs;
    {
        // The interpreter lock is released only around the system call. That is possible because w
        // is a separate buffer, not a Python object; it must be freed with PyMem_Free once the
        // lock is held again.
        kvr::Unlocked unlocked;
        attrs = GetFileAttributesW(w);
    }
    PyMem_Free(w);
    int32_t value = (int32_t)attrs;
    // A failed call returns all bits set, which reads as -1. It has to be ruled out before the
    // mask, since -1 & 2 is non-zero and would report the file as hidden.
    if (value == -1) return false;
    // Bit 2 is the hidden attribute: 0x22 gives true, 0x20 gives false.
    return (value & 2) != 0;
#else
    (void)filepath;
    return false;  // no file attributes of that kind here
#endif
}

bool is_hidden(nb::handle path) {
    // Only the last component counts: "/a/.git" is hidden, "/a/.git/x" is not. A root has an empty
    // name and so is not hidden by this test.
    nb::object name = path_of(path).attr("name");
    if (truthy(name.attr("startswith")(KVR_S(".")))) return true;
    if (!kvr::is_windows()) return false;
    return truthy(kvr::g("Shelfatlas").attr("has_hidden_attribute")(nb::str(path)));
}

nb::object create_file_meta(nb::handle name, nb::handle prefix, nb::handle level, nb::handle size, nb::handle when) {
    nb::object key = kvr::os_path().attr("join")(prefix, name);
    return kvr::g("ObjectStorageMeta")(nb::arg("key") = key, nb::arg("name") = name, nb::arg("prefix") = prefix,
                                       nb::arg("is_folder") = false, nb::arg("level") = level,
                                       nb::arg("size") = size, nb::arg("last_modified") = when);
}

// Size and time are not passed, so a folder record keeps the model's defaults for them.
nb::object create_folder_meta(nb::handle name, nb::handle prefix, nb::handle level) {
    nb::object key = kvr::os_path().attr("join")(prefix, name);
    return kvr::g("ObjectStorageMeta")(nb::arg("key") = key, nb::arg("name") = name, nb::arg("prefix") = prefix,
                                       nb::arg("is_folder") = true, nb::arg("level") = level);
}

}  // namespace

void add_shelfatlas(kvr::Module &m) {
    kvr::ClassBuilder c(m, "Shelfatlas");
    c.doc("The folders and files of this machine as a tree of ObjectStorageMeta records.");
    c.def("__init__", "(self, max_level: int = 1, get_dates_in_utc: bool = True)", shelfatlas_init);
    c.def("get_tree", "(self, prefix: Optional[str] = None) -> List[ObjectStorageMeta]", get_tree,
          "The entries of the folder `prefix` (sub-folders expanded below max_level); without a "
          "folder, the roots of the machine.");
    c.def("_get_windows_root_tree", "(self) -> List[ObjectStorageMeta]", windows_root_tree);
    c.def("_get_home_folder_tree", "(self) -> ObjectStorageMeta", home_folder_tree);
    c.def("_get_unix_root_tree", "(self) -> List[ObjectStorageMeta]", unix_root_tree);
    c.def("_get_tree_internal", "(self, path: Path, level: int = 0) -> List[ObjectStorageMeta]", tree_internal);
    c.def("_get_last_modified", "(self, full_path: str) -> Optional[datetime]", last_modified);
    c.def_static("_get_size", "(full_path: str) -> Optional[int]", size_of);
    c.def_static("has_hidden_attribute", "(filepath: str) -> bool", has_hidden_attribute,
                 "Whether the Windows hidden attribute of the file is set; False elsewhere or when it cannot be "
                 "read.");
    c.def_static("_is_hidden", "(path: Path) -> bool", is_hidden);
    c.def_static("_create_file_meta",
                 "(name: str, prefix: str, level: int, size: int, last_modified_utc: Optional[datetime]) "
                 "-> ObjectStorageMeta",
                 create_file_meta);
    c.def_static("_create_folder_meta", "(name: str, prefix: str, level: int) -> ObjectStorageMeta",
                 create_folder_meta);
    c.finish();
}

}  // namespace shelfatlas
