#include "common.hpp"

#include <kvr/local_files.hpp>

namespace parcelrelay {

namespace {

// Refusals name the worker path or object key and the target folder.
const kvr::Refusal refuse{"Refused ", "target folder"};
}  // namespace

void super_init(const char *cls, nb::handle self, nb::dict kwargs) {
    static kvr::Lazy super_("builtins", "super");
    nb::object sup = super_(kvr::g(cls), self);
    nb::object init = sup.attr("__init__");
    kvr::take(PyObject_Call(init.ptr(), nb::tuple().ptr(), kwargs.ptr()));
}

nb::dict six(nb::handle source_path_list, nb::handle target_dir_path, nb::handle on_file_package_transferred,
             nb::handle source_path_to_cut, nb::handle skip_unmodified_files, nb::handle max_files_count) {
    nb::dict d;
    d["source_path_list"] = source_path_list;
    d["target_dir_path"] = target_dir_path;
    d["on_file_package_transferred"] = on_file_package_transferred;
    d["source_path_to_cut"] = source_path_to_cut;
    d["skip_unmodified_files"] = skip_unmodified_files;
    d["max_files_count"] = max_files_count;
    return d;
}

bool unchanged(nb::handle size_a, nb::handle size_b, nb::handle epoch_a, nb::handle epoch_b) {
    // A source listed as missing (size -1) is never unchanged, even beside a
    // target that is missing too: it is sent, and its error ends the transfer
    // instead of the transfer reporting success for a file that is not there.
    if (kvr::rich_compare(size_a, nb::int_(-1), Py_EQ)) return false;
    return kvr::same_size_and_time(size_a, size_b, epoch_a, epoch_b);
}

FirstByPath::FirstByPath(nb::handle records) : records_(nb::borrow(records)) {
    // The records are read once, as the scans would read them; a list that
    // is not iterable fails here as the first scan would.
    nb::list items = kvr::new_list(records);
    records_ = items;
    for (nb::handle r : items) {
        // A record whose path cannot be read is left to the scan, which
        // reaches it (and fails on it) only when no earlier record matches.
        PyObject *raw = PyObject_GetAttrString(r.ptr(), "file_path");
        if (!raw) {
            kvr::discard_exception();
            all_text_ = false;
            break;
        }
        nb::object path = nb::steal(raw);
        if (!PyUnicode_CheckExact(path.ptr())) {
            all_text_ = false;
            break;
        }
        kvr::found(PyDict_SetDefault(index_.ptr(), path.ptr(), r.ptr()));  // the first record of a path stays
    }
}

nb::object FirstByPath::find(nb::handle path) const {
    if (all_text_ && PyUnicode_CheckExact(path.ptr())) {
        nb::object hit = kvr::found(PyDict_GetItemWithError(index_.ptr(), path.ptr()));
        return hit.is_valid() ? hit : nb::none();
    }
    for (nb::handle r : records_)
        if (eq(r.attr(KVR_S("file_path")), path)) return nb::borrow(r);
    return nb::none();
}

nb::object first_target(nb::handle self, std::optional<FirstByPath> &targets, nb::handle path) {
    nb::object target_list = self.attr(KVR_S("target_file_status_list"));
    kvr::check(!target_list.is_none());
    if (!targets) targets.emplace(target_list);
    return targets->find(path);
}

bool copy_unchanged(nb::handle self, nb::handle found, nb::handle source_path, nb::handle source_size,
                    nb::handle source_modified) {
    if (found.is_none() || !truthy(self.attr(KVR_S("skip_unmodified_files"))) ||
        !unchanged(source_size, found.attr(KVR_S("file_size")), source_modified, found.attr(KVR_S("file_epoch"))))
        return false;
    kvr::log(kvr::logger_of(self), "debug", fcat({nb::str("File not changed, will not be copied. "), source_path}));
    return true;
}

void copy_changed_sources(nb::handle self, const TargetOf &target_of, const CopyOne &copy) {
    nb::object sources = self.attr(KVR_S("source_file_status_list"));
    kvr::check(!sources.is_none());
    std::optional<FirstByPath> targets;
    for (nb::handle record : sources) {
        nb::object source_path = record.attr(KVR_S("file_path"));
        nb::object source_size = record.attr(KVR_S("file_size"));
        nb::object source_modified = record.attr(KVR_S("file_epoch"));
        nb::object target_path = target_of(source_path);
        nb::object found = first_target(self, targets, target_path);
        if (copy_unchanged(self, found, source_path, source_size, source_modified)) continue;
        copy(source_path, source_size, target_path);
        kvr::log(kvr::logger_of(self), "debug", fcat({nb::str("Saved file "), target_path}));
    }
}

void check_files_count(nb::handle self, nb::handle status_list) {
    nb::object files_count = nb::int_(length(status_list));
    nb::object max_files = self.attr(KVR_S("max_files_count"));
    if (kvr::rich_compare(files_count, max_files, Py_GT))
        kvr::raise_obj(PyExc_ValueError,
                       fcat({nb::str("Total number of files to transfer "), to_str(files_count),
                             nb::str(" exceeds the current maximum "), to_str(max_files),
                             nb::str(". Please decrease file count or increase maximum.")}));
}

nb::object confined(nb::handle name, nb::handle local, nb::handle folder) {
    return kvr::confined_path(kvr::g("os"), refuse, name, local, folder);
}

}  // namespace parcelrelay
