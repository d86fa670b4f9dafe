// LocalToLocalParcelrelay: local files copied into a local folder with their
// modification times; a file whose copy already has the same size and time
// is skipped.
#include "kinds.hpp"

namespace parcelrelay {

namespace {

// One leading separator ("/", else "\" when `backslash` is set) of a
// remainder is dropped, so the remainder stays below the target folder
// instead of replacing it.
nb::object strip_one_separator(nb::object p, bool backslash = true) {
    if (truthy(p.attr("startswith")("/")) || (backslash && truthy(p.attr("startswith")("\\"))))
        return kvr::slice(p, 1, PY_SSIZE_T_MAX);
    return p;
}

nb::object roots(nb::handle self, bool backslash) {
    nb::list result;
    nb::object cut = self.attr(KVR_S("source_path_to_cut"));
    nb::object folder = self.attr(KVR_S("target_dir_path"));
    nb::object join = kvr::os_path().attr("join");
    for (nb::handle source_path : self.attr(KVR_S("source_path_list"))) {
        kvr::check(!cut.is_none());
        nb::object rest = nb::borrow(source_path).attr("replace")(cut, "");
        result.append(join(folder, strip_one_separator(rest, backslash)));
    }
    return result;
}

}  // namespace

// The target root of each source path: every occurrence of the cut removed,
// one leading separator ("/" or "\") dropped, joined under the target
// folder. Shared by the handlers that list their target under these roots.
nb::object target_roots(nb::handle self) { return roots(self, true); }

// The same for object keys, whose own rule drops a leading "/" only: a
// backslash is part of a key, so the listing prefix keeps it as the copies'
// keys do.
nb::object key_roots(nb::handle self) { return roots(self, false); }

namespace {

nb::object local_target_path(nb::handle source_path, nb::handle target_dir_path,
                             nb::handle source_path_to_cut) {
    nb::object p = nb::borrow(source_path);
    if (truthy(source_path_to_cut)) p = p.attr("replace")(source_path_to_cut, "", 1);
    return kvr::os_path().attr("join")(target_dir_path, strip_one_separator(p));
}

}  // namespace

void copy_local_files(nb::handle self) {
    nb::object rule = self.attr(KVR_S("_generate_path_for_target"));
    copy_changed_sources(
        self,
        [&](nb::handle source_path) {
            return rule(source_path, self.attr(KVR_S("target_dir_path")), self.attr(KVR_S("source_path_to_cut")));
        },
        [&](nb::handle source_path, nb::handle source_size, nb::handle target_path) {
            nb::object os = kvr::g("os");
            nb::object file_dir = kvr::os_path().attr("dirname")(target_path);
            if (!kvr::path_exists(file_dir)) os.attr("makedirs")(file_dir);
            kvr::g("shutil").attr("copy")(source_path, target_path);
            nb::object modified_epoch = kvr::os_path().attr("getmtime")(source_path);
            os.attr("utime")(target_path, nb::make_tuple(modified_epoch, modified_epoch));
            self.attr(KVR_S("_send_file_transfer_info"))(source_path, source_size);
        });
}

void add_local_path_rule(kvr::ClassBuilder &c) {
    c.def_static("_generate_path_for_target",
                 "(source_path: str, target_dir_path: str, source_path_to_cut: str | None = None) -> str",
                 local_target_path);
}

}  // namespace parcelrelay
