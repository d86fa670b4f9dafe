// What the loaders and transfer handlers share: the debug log, the
// unchanged-file test with its index, the file count limit and the
// confinement of local paths. Module globals (the import table in
// module.cpp) are read with kvr::g at each call, so a test can replace one
// the way one replaces a name of a Python module.
#pragma once
#include <kvr/kvr.hpp>

#include <functional>
#include <optional>

namespace parcelrelay {

using namespace kvr::py;

// super(cls, self).__init__(**kwargs)
void super_init(const char *cls, nb::handle self, nb::dict kwargs);

// The six arguments of the handler base as keywords.
nb::dict six(nb::handle source_path_list, nb::handle target_dir_path, nb::handle on_file_package_transferred,
             nb::handle source_path_to_cut, nb::handle skip_unmodified_files, nb::handle max_files_count);

// The same size, and times less than 0.0001 s apart (a for the source, b for
// the target); a source listed as missing (size -1) never is.
bool unchanged(nb::handle size_a, nb::handle size_b, nb::handle epoch_a, nb::handle epoch_b);

// The first record of a status list for each path. Looking a path up gives
// what a scan of the list from its start up to the first record with an
// equal `file_path` gives, without the scan: paths that are plain text are
// kept in a dict built once (the first record of a path wins); any other
// value (or a list holding paths that are not plain text) is looked up by
// the scan itself, so the results never differ.
class FirstByPath {
public:
    explicit FirstByPath(nb::handle records);
    // The first record whose file_path equals `path`, or None.
    nb::object find(nb::handle path) const;

private:
    nb::object records_;
    nb::dict index_;
    bool all_text_ = true;
};

// The first record of the handler's target_file_status_list (read at each
// call, asserted present) whose path is `path`, or None; `targets` holds the
// index of the list, made on the first call.
nb::object first_target(nb::handle self, std::optional<FirstByPath> &targets, nb::handle path);

// True, logged as a file not copied, when the copy of `source_path` is
// skipped: its target record `found` is there, skip_unmodified_files is set
// and the target has the source's size and time.
bool copy_unchanged(nb::handle self, nb::handle found, nb::handle source_path, nb::handle source_size,
                    nb::handle source_modified);

// Copies each record of the handler's source_file_status_list (asserted
// present) to the path `target_of` gives for its file_path, through `copy`
// (source path, size, target path), unless copy_unchanged skips it; each
// copy is logged as saved.
using TargetOf = std::function<nb::object(nb::handle source_path)>;
using CopyOne = std::function<void(nb::handle source_path, nb::handle source_size, nb::handle target_path)>;
void copy_changed_sources(nb::handle self, const TargetOf &target_of, const CopyOne &copy);

// The target roots of the source paths (every occurrence of the cut removed,
// one leading separator dropped, joined under the target folder).
nb::object target_roots(nb::handle self);
// The same with only a leading "/" dropped (object keys).
nb::object key_roots(nb::handle self);

// Raises the ValueError of a transfer holding more files than its maximum.
void check_files_count(nb::handle self, nb::handle status_list);

// The local path `local` of `name` (a worker path or object key) made
// absolute, refused with ValueError unless it lies inside `folder` once "."
// and ".." are resolved and links on the way are followed.
nb::object confined(nb::handle name, nb::handle local, nb::handle folder);

void add_loaders(kvr::Module &m);  // FileStatusLoader and its three kinds
void add_base(kvr::Module &m);     // Parcelrelay
void add_upload(kvr::Module &m);   // UploadParcelrelay
void add_handler_kinds(kvr::Module &m);  // the eight concrete handlers (kinds.cpp)

}  // namespace parcelrelay
