// File transfer of a worker: local files or a local folder up to a folder on
// the worker, worker files down to a local folder. Each transfer is described
// once and run by the file transfer manager, which streams the files through a
// worker process of its own.
#include "common.hpp"

namespace crewwarden {

namespace {

// Lists the regular entries under a folder as full paths, in the order os.walk yields them. A
// folder that does not exist gives an empty list, since os.walk ignores listing errors by default;
// upload_files then stops at its empty-list check.
nb::object get_all_files(nb::handle files_dir) {
    nb::object os = kvr::g("os");
    nb::object join = kvr::os_path().attr("join");
    nb::list out;
    for (nb::handle entry : os.attr("walk")(files_dir)) {
        // Each entry is (folder, subfolders, file names). The subfolders are not needed here
        // because walk descends into them itself.
        auto parts = kvr::unpack(entry, 3);
        for (nb::handle name : parts[2]) {
            if (truthy(name.attr("startswith")("."))) continue;
            out.append(join(parts[0], name));
        }
    }
    return out;
}

// The definition and manager of one transfer, ready or not.
nb::object manager_for(nb::dict kw) { return kvr::g("FileTransferManager")(kvr::g("FileTransferDef")(**kw)); }

// Turns the source into a list of local paths plus the prefix to cut from them, then prepares and
// runs one transfer. The source is read in a fixed order: a comma makes it a list, an existing
// file stands alone, and the rest is walked as a folder.
nb::object upload_files(nb::handle self, nb::handle source, nb::handle destination, nb::handle max_files) {
    terminated_check(self);
    nb::object node = node_guard(self);
    // Only None selects the default folder; an empty string is passed on as given.
    nb::object target = destination.is_none() ? nb::object(kvr::g("Baseglyphs").attr("UPLOAD_FOLDER_IN_NODE"))
                                              : nb::borrow(destination);
    nb::object paths, cut;
    // The comma is tested before the disk is looked at, so one path with a comma in its name is
    // split as well. The parts are used exactly as split returns them, blanks included.
    if (contains(source, nb::str(","))) {
        paths = source.attr("split")(",");
        // The first path alone decides the cut: "/d/a.txt,/e/b.txt" cuts "/d".
        cut = dirname(kvr::own(paths[0]));
    } else if (truthy(kvr::os_path().attr("isfile")(source))) {
        nb::list one;
        one.append(source);
        paths = one;
        cut = dirname(source);
    } else {
        // Called through self, so a replaced _get_all_files takes effect. The cut is the parent of
        // the folder, "/data" for "/data/set", not the folder itself.
        paths = self.attr("_get_all_files")(source);
        cut = dirname(source);
    }
    // Only the folder branch can arrive here empty: a split on a comma that is present gives at
    // least two parts, and the file branch adds one.
    kvr::check(truthy(paths), "Source path list is empty. No files to upload.");
    nb::dict kw;
    kw["source_conn_conf"] = kvr::g("HomeshelfConnConf")();
    // None marks the local end, which has no node; the worker's node goes with the worker's end.
    // download_files fills the same keys the other way round.
    kw["source_node"] = nb::none();
    kw["target_conn_conf"] = kvr::g("WorkerFileConnConf")();
    kw["target_node"] = node;
    kw["source_path_list"] = paths;
    kw["target_dir_path"] = target;
    kw["source_path_to_cut"] = cut;
    kw["skip_unmodified_files"] = false;
    kw["max_files_count"] = max_files;
    nb::object manager = manager_for(kw);
    // Preparation must succeed before transfer is called. Both results land in op, so the error at
    // the end reports the last stage that ran.
    nb::object op = manager.attr("get_ready")();
    if (truthy(op.attr(KVR_S("success")))) {
        op = manager.attr("transfer")();
        nb::object handler = manager.attr("handler");
        kvr::check(!handler.is_none());
        nb::object statuses = handler.attr("target_file_status_list");
        // A success also needs at least one file status, because the return value is taken from
        // the first one.
        if (truthy(op.attr(KVR_S("success"))) && truthy(statuses)) {
            nb::object first = kvr::own(statuses[0]).attr("file_path");
            kvr::log(kvr::logger_of(self), "debug", fcat({S("Upload files form folder : "), source, S(" to node  ("), first,
                                     S(") finished.")}));
            // The folder comes from the first file's path on the worker, so it can lie below the
            // requested target: "/up/set/a.txt" returns "/up/set".
            return dirname(first);
        }
    }
    // Reached when preparation failed, when the transfer failed, or when no file status was
    // reported.
    kvr::raise_obj(PyExc_RuntimeError, fcat({S("Error occurred while upload. op_result: "), to_str(op.attr("msgs"))}));
}

void download_files(nb::handle self, nb::handle source, nb::handle destination) {
    nb::object paths;
    // The paths lie on the worker, so there is no local file test or folder walk: each part is
    // handed over as written.
    if (contains(source, nb::str(","))) {
        paths = source.attr("split")(",");
    } else {
        nb::list one;
        one.append(source);
        paths = one;
    }
    nb::dict kw;
    kw["source_conn_conf"] = kvr::g("WorkerFileConnConf")();
    kw["source_node"] = node_of(self);
    kw["target_conn_conf"] = kvr::g("HomeshelfConnConf")();
    kw["target_node"] = nb::none();
    kw["source_path_list"] = paths;
    kw["target_dir_path"] = destination;
    // As in upload_files, the first path alone gives the cut.
    kw["source_path_to_cut"] = dirname(kvr::own(paths[0]));
    kw["skip_unmodified_files"] = false;
    nb::object manager = manager_for(kw);
    nb::object op = manager.attr("get_ready")();
    // A preparation that failed (the worker's listing refused, say) is an
    // error like a failed transfer, not a silent return with no files.
    if (truthy(op.attr(KVR_S("success")))) {
        op = manager.attr("transfer")();
        kvr::check(!manager.attr("handler").is_none());
        if (truthy(op.attr(KVR_S("success")))) return;
    }
    kvr::raise_obj(PyExc_RuntimeError,
                   fcat({S("Error occurred while download. op_result: "), to_str(op.attr("msgs"))}));
}

}  // namespace

void add_files(kvr::ClassBuilder &c) {
    c.def("upload_files", "(self, source: str, destination: Optional[str] = None, max_files_to_upload: int = 1000) -> str",
          upload_files,
          "Uploads files from the local environment to the worker's filesystem.\n\n"
          "Args:\n    source: a local file or folder, or several paths separated by commas.\n"
          "    destination: the folder on the worker; the worker's upload folder when None.\n"
          "    max_files_to_upload: Maximum number of files to upload (to prevent huge accidental uploads).\n\n"
          "Returns:\n    The directory on the worker where the files were uploaded.");
    c.def("download_files", "(self, source: str, destination: str) -> None", download_files,
          "Downloads files from the worker's filesystem to the local environment.\n\n"
          "Args:\n    source: a worker path, or several separated by commas.\n"
          "    destination: the local folder.");
    // Static, since it needs only the folder; upload_files still reaches it through the instance.
    c.def_static("_get_all_files", "(files_dir: str) -> list", get_all_files,
                 "The files under a local folder, top-down, leaving out names that begin with \".\".");
}

}  // namespace crewwarden
