#include "files.hpp"

#include <string>

namespace leafwarden {


namespace {

// A module global (the worksheet, step, configuration and file classes),
// read at each use.
nb::object name(const char *n) { return kvr::g(n); }

nb::object step_type(const char *member) { return name("StepType").attr(member); }

// The OPResult class.
nb::object op_result() { return name("OPResult"); }

// The transfer manager factory: bound when a member needs it, so loading the
// module never loads the file transfer module.
nb::object transfer_factory() {
    return kvr::import("kelvaracore.parcelwarden").attr("FileTransferManagerFactory");
}

// ---------------------------------------------------------------------------
// Local copies of worker files.
//
// A worksheet file on a worker passes through a local copy in
// <sync folder>/<worker name>/: in the folder part of the worker path with
// every "/home/ubuntu/" taken out and leading separators stripped, under the
// file's own name. So /home/ubuntu/reports/q1.kvr on w1 is copied to
// w1/reports/q1.kvr, and a path outside the worker home (/etc/cron.d/x.kvr)
// still lands inside the worker's folder (w1/etc/cron.d/x.kvr) instead of on
// the local file of that path. The copy keeps the worker file's name, so an
// upload from it lands under the name asked for. A worker name that is not
// one plain path component, a worker path that is no text, holds a NUL
// character or leads upwards with "..", and a copy whose folder a link in the
// sync folder would lead elsewhere, are refused with ValueError before
// anything is written or transferred.

struct LocalCopy {
    nb::object folder;  // the folder of the copy
    nb::object path;    // the copy itself
};

[[noreturn]] void refuse(const char *why, nb::handle what) {
    kvr::raise_obj(PyExc_ValueError, kvr::fcat({S(why), what}));
}

nb::str nul() { return nb::str("\0", 1); }

LocalCopy local_copy_of(nb::handle sync_folder, nb::handle node, nb::handle worker_path) {
    nb::object node_name = node.attr("name");
    if (!PyUnicode_Check(node_name.ptr()) || length(node_name) == 0 || eq(node_name, S(".")) ||
        eq(node_name, S("..")) || contains(node_name, S("/")) || contains(node_name, S("\\")) ||
        contains(node_name, nul()))
        refuse("Worker name cannot serve as a folder name: ", nb::repr(node_name));
    if (!PyUnicode_Check(worker_path.ptr())) refuse("Worker path names no file: ", nb::repr(worker_path));
    if (contains(worker_path, nul())) refuse("Worker path must not hold a NUL character: ", nb::repr(worker_path));

    static kvr::Lazy posix("posixpath", nullptr);
    nb::object text = to_str(worker_path);
    nb::object home_prefix = add(name("Baseglyphs").attr("NODE_HOME_PATH"), S("/"));
    nb::object rel = text.attr("replace")(home_prefix, S("")).attr("lstrip")(S("/\\"));
    // Components, taking both separators as such, so that a name that means
    // ".." on any platform is caught.
    for (nb::handle part : rel.attr("replace")(S("\\"), S("/")).attr("split")(S("/")))
        if (eq(part, S(".."))) refuse("Worker path must not lead upwards with '..': ", text);
    nb::object file_name = posix.attr("basename")(text);
    if (length(file_name) == 0 || eq(file_name, S(".")) || eq(file_name, S("..")))
        refuse("Worker path names no file: ", text);

    nb::object path = kvr::os_path();
    nb::object worker_folder = path.attr("join")(sync_folder, node_name);
    nb::object sub = posix.attr("dirname")(rel);
    LocalCopy copy;
    copy.folder = length(sub) ? path.attr("join")(worker_folder, sub) : worker_folder;
    copy.path = path.attr("join")(copy.folder, file_name);
    // What the joins made of it (a drive prefix on Windows, say) must still
    // lie inside the worker's folder, also once the links on the way are
    // followed: a link in the sync folder (the worker's folder, or one inside
    // it) pointing elsewhere would have the copy written or read there. The
    // sync folder itself may be a link. The copy's own name is left as it is:
    // a link there is replaced by the writers, never written through.
    nb::object inside = path.attr("join")(path.attr("realpath")(sync_folder), node_name);
    nb::object full = path.attr("abspath")(path.attr("join")(path.attr("realpath")(copy.folder), file_name));
    if (!eq(path.attr("commonpath")(nb::make_tuple(inside, full)), inside) || eq(full, inside))
        refuse("Worker path cannot be copied inside the worker's folder: ", text);
    return copy;
}

// ---------------------------------------------------------------------------
// Saving

void replace_home_dir(nb::handle self) {
    nb::object leafbook = worksheet(self);
    nb::object steps = leafbook.attr("step_list");
    Py_ssize_t n = (Py_ssize_t)length(steps);
    nb::object load = step_type("LOAD"), save = step_type("SAVE");
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object step = steps[nb::int_(i)];
        nb::object kind = step.attr("step_type");
        if (!eq(kind, load) && !eq(kind, save)) continue;
        nb::object conf = step.attr("get_conn_conf")();
        if (conf.is_none() || !is_instance(conf, name("HomeshelfConnConf"))) continue;
        nb::object home = to_str(name("Path").attr("home")());
        nb::object file_path = conf.attr("file_path");
        kvr::check(truthy(file_path));
        nb::object shown = kvr::shorten_home(file_path, home);
        if (shown.is(file_path)) continue;  // not below the home folder
        conf.attr("file_path") = shown;
        step.attr("step_params")[step_param("CONN_CONF")] = conf;
    }
}

void filter_auth_from_steps(nb::handle self) {
    nb::object leafbook = worksheet(self);
    nb::object steps = leafbook.attr("step_list");
    Py_ssize_t n = (Py_ssize_t)length(steps);
    nb::object predict_api = step_type("PREDICT_API");
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object step = steps[nb::int_(i)];
        if (!eq(step.attr("step_type"), predict_api)) continue;
        step.attr("step_params")[step_param("PREDICT_API_TOKEN")] = nb::none();
    }
}

// The CSV text of a sample of `df`, in a buffer rewound to its start; None
// when the frame is missing or empty or the sample has no rows.
nb::object sample_csv(nb::handle self, nb::handle df, nb::handle sampling_method, nb::handle sample_size) {
    if (df.is_none() || length(df) == 0) return nb::none();
    nb::object sample = name("ShapewrightC").attr("sample")(nb::arg("df") = df,
                                                            nb::arg("sampling_method") = sampling_method,
                                                            nb::arg("sample_size") = sample_size);
    if (length(sample) == 0) return nb::none();
    static kvr::Lazy StringIO("io", "StringIO");
    nb::object buffer = StringIO();
    sample.attr("to_csv")(buffer, nb::arg("index") = false, nb::arg("encoding") = "utf-8");
    buffer.attr("seek")(0);
    return buffer;
}

nb::object save_to_local_path(nb::handle self, nb::handle file_path, nb::handle sampling_method,
                              nb::handle sample_size, nb::handle include_data) {
    return kvr::try_except(
        [&]() -> nb::object {
            self.attr("_replace_home_dir")();
            nb::object leafbook = worksheet(self);
            self.attr("_filter_auth_from_steps")();

            // The trimmed copy holds the steps with secured configurations and
            // without tokens; frames and locks stay out of it.
            static kvr::Lazy dumps("json", "dumps");
            nb::object trimmed = leafbook.attr("get_trimmed_leafbook_for_json")();
            nb::object json_text = dumps(trimmed, nb::arg("default") = name("Worksheet").attr("json_converter"),
                                         nb::arg("indent") = 2, nb::arg("ensure_ascii") = true);

            nb::object original = nb::none(), present = nb::none();
            if (truthy(include_data)) {
                leafbook = worksheet(self);
                original = sample_csv(self, leafbook.attr("original_df"), sampling_method, sample_size);
                leafbook = worksheet(self);
                present = sample_csv(self, leafbook.attr("df"), sampling_method, sample_size);
            }
            name("LeafbookFile").attr("save_leafbook_file")(
                nb::arg("path") = file_path, nb::arg("leafbook_data_json") = json_text,
                nb::arg("original_df_str_io") = original, nb::arg("present_df_str_io") = present);
            kvr::log(kvr::logger_of(self), "debug", "Completed saving Worksheet");
            return op_result()(nb::arg("success") = true, nb::arg("msg") = "Completed saving Worksheet");
        },
        [&](nb::python_error &) -> nb::object {
            kvr::log(kvr::logger_of(self), "error", "Could not save Worksheet", true);
            return op_result()(nb::arg("msg") = "Could not save Worksheet", nb::arg("exc_info") = true);
        });
}

// Upload the local copy to the worker folder of `worker_path`; every failure
// comes back as an error result naming the worker path.
nb::object upload_copy(nb::handle self, nb::handle local_path, nb::handle worker_path) {
    nb::object failed = kvr::fcat({S("Save to location : "), worker_path, S(" failed.")});
    return kvr::try_except(
        [&]() -> nb::object {
            static kvr::Lazy posix_dirname("posixpath", "dirname");
            nb::object node = self.attr("node");
            nb::object manager = transfer_factory().attr("create_upload_to_worker_file_transfer_manager")(
                nb::arg("file_path") = local_path, nb::arg("target_dir_path") = posix_dirname(worker_path),
                nb::arg("node") = node);
            manager.attr("get_ready")();
            nb::object transferred = manager.attr("transfer")();

            nb::object handler = manager.attr("handler");
            node = self.attr("node");
            nb::str unable = kvr::fcat({S("Unable to upload file: "), local_path, S(" to worker: "),
                                        node.is_none() ? nb::object(nb::none()) : nb::object(node.attr("name")),
                                        S(" (instance_id: "),
                                        node.is_none() ? nb::object(nb::none()) : nb::object(node.attr("instance_id")),
                                        S(")")});
            if (kvr::assertions_enabled()) {
                kvr::check(!handler.is_none());
                kvr::check(!node.is_none());
                kvr::check(truthy(handler.attr("target_file_status_list")), kvr::utf8(unable));
            }
            // The transfer's own result decides, with assertions on or off:
            // a failed upload is never reported as saved.
            if (!truthy(transferred.attr("success")))
                kvr::raise_obj(PyExc_RuntimeError, kvr::fcat({unable, S("\n\n"), transferred.attr("msg")}));
            return op_result()(nb::arg("success") = true,
                               nb::arg("msg") = kvr::fcat({S("Worksheet successfully saved to location : "),
                                                           worker_path}));
        },
        [&](nb::python_error &) -> nb::object {
            return kvr::op_error_handled(failed);
        });
}

nb::object save_leafbook(nb::handle self, nb::handle dest, nb::handle include_data) {
    bool to_worker = false;
    nb::object target = nb::none(), worker_path = nb::none();
    if (is_instance(dest, name("HomeshelfConnConf"))) {
        target = dest.attr("file_path");
        kvr::log(kvr::logger_of(self), "debug", kvr::fcat({S("Saving Worksheet to "), target}));
    } else if (is_instance(dest, name("WorkerFileConnConf"))) {
        to_worker = true;
        nb::object node = self.attr("node");
        worker_path = dest.attr("file_path");
        kvr::check(!node.is_none());
        kvr::check(truthy(worker_path));
        // A worker name or path that would put the local copy outside the
        // worker's folder is refused before anything changes.
        nb::object refused = kvr::try_except(
            PyExc_ValueError,
            [&]() -> nb::object {
                target = local_copy_of(name("Baseglyphs").attr("SYNC_UPLOAD_FOLDER_IN_LOCAL"), node, worker_path).path;
                return nb::none();
            },
            [&](nb::python_error &) -> nb::object {
                return kvr::op_error_handled(kvr::fcat({S("Save to location : "), worker_path, S(" failed.")}));
            });
        if (!refused.is_none()) return refused;
    } else {
        kvr::raise(PyExc_NotImplementedError, "Saving worksheets to cloud locations is not supported yet");
    }

    self.attr("add_sys_log_success")(kvr::fcat({S("Saving to "), dest.attr("friendly_desc")}));
    kvr::check(!target.is_none());
    nb::object saved = self.attr("save_leafbook_to_local_path")(
        nb::arg("file_path") = target, nb::arg("sampling_method") = dest.attr("sampling_method"),
        nb::arg("sample_size") = dest.attr("sample_size"), nb::arg("include_data") = include_data);
    if (!truthy(saved.attr("success"))) return saved;
    if (!to_worker) return saved;
    return upload_copy(self, target, worker_path);
}

// ---------------------------------------------------------------------------
// Loading

// What tells one file in a place from another: device, inode, time and
// size of the entry itself (a link is not followed); None when nothing is
// there.
nb::object file_identity(nb::handle path) {
    static kvr::Lazy lstat("os", "lstat");
    return kvr::try_except(
        PyExc_FileNotFoundError,
        [&]() -> nb::object {
            nb::object st = lstat(path);
            return nb::make_tuple(st.attr("st_dev"), st.attr("st_ino"), st.attr("st_mtime_ns"), st.attr("st_size"));
        },
        [](nb::python_error &) -> nb::object { return nb::none(); });
}

// The local copy of a worksheet file on the manager's worker, downloaded
// afresh. A download that failed is an error: a copy left by an earlier
// load is never read in its place.
nb::object download_copy(nb::handle self, nb::handle conf) {
    nb::object worker_path = conf.attr("file_path");
    kvr::check(truthy(worker_path));
    kvr::check(!self.attr("node").is_none());
    nb::object sync_folder = name("Baseglyphs").attr("SYNC_DOWNLOAD_FOLDER_IN_LOCAL");
    nb::object target_dir = local_copy_of(sync_folder, self.attr("node"), worker_path).folder;

    nb::object factory = transfer_factory();
    nb::object node = self.attr("node");
    kvr::check(!node.is_none());
    nb::object manager = factory.attr("create_download_from_worker_file_transfer_manager")(
        nb::arg("file_path") = worker_path, nb::arg("target_dir_path") = target_dir, nb::arg("node") = node);
    manager.attr("get_ready")();
    // The local copy as it is before the transfer. A download that delivers
    // the file always puts a new file in that place; a worker that ends its
    // stream early without sending it leaves the old one, and the transfer
    // still ends well.
    nb::object before = nb::none();
    {
        nb::object ready = manager.attr("handler");
        nb::object targets = ready.is_none() ? nb::object(nb::none()) : ready.attr("target_file_status_list");
        if (!targets.is_none() && length(targets) > 0)
            before = file_identity(targets[nb::int_(0)].attr("file_path"));
    }
    nb::object transferred = manager.attr("transfer")();

    nb::object handler = manager.attr("handler");
    nb::str unable = kvr::fcat({S("Unable to download file(s) : "),
                                manager.attr("file_transfer_def").attr("source_path_list"), S(" from node")});
    if (kvr::assertions_enabled()) {
        kvr::check(!handler.is_none());
        nb::object statuses = handler.attr("target_file_status_list");
        kvr::check(!statuses.is_none() && length(statuses) > 0, kvr::utf8(unable));
    }
    if (!truthy(transferred.attr("success")))
        kvr::raise_obj(PyExc_RuntimeError, kvr::fcat({unable, S("\n\n"), transferred.attr("msg")}));
    // A worker that lists the file as missing (size -1) sends nothing, and
    // the transfer ends well: the copy in place would be an old one.
    bool on_worker = false;
    nb::object sources = handler.attr("source_file_status_list");
    if (!sources.is_none()) {
        for (nb::handle status : sources) {
            nb::object size = status.attr("file_size");
            nb::object ge = kvr::take(PyObject_RichCompare(size.ptr(), nb::int_(0).ptr(), Py_GE));
            if (truthy(ge)) on_worker = true;
        }
    }
    if (!on_worker)
        kvr::raise_obj(PyExc_RuntimeError, kvr::fcat({unable, S("\n\nThe file was not found on the worker")}));
    nb::object local = handler.attr("target_file_status_list")[nb::int_(0)].attr("file_path");
    nb::object after = file_identity(local);
    if (after.is_none() || (!before.is_none() && eq(after, before)))
        kvr::raise_obj(PyExc_RuntimeError,
                       kvr::fcat({unable, S("\n\nThe file was not received from the worker")}));

    // A worker process for the worksheet; when none can be had the manager
    // stays without one and the file is still read.
    self.attr("_create_wirecaller_if_needed")();
    return local;
}

// Read one CSV stream of the container into a frame (at most `limit` data
// rows) and drop the stream from the record.
nb::object read_csv_stream(nb::handle record, const char *field, nb::handle limit) {
    nb::object frame;
    {
        nb::object stream = record.attr(field);
        frame = name("pd").attr("read_csv")(stream, nb::arg("encoding") = "utf-8", nb::arg("nrows") = limit);
    }
    kvr::checked(PyObject_DelAttrString(record.ptr(), field));
    return frame;
}

nb::object load_leafbook(nb::handle self, nb::handle source) {
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object file_path = nb::none();
            if (is_instance(source, name("HomeshelfConnConf"))) {
                file_path = source.attr("file_path");
            } else if (is_instance(source, name("WorkerFileConnConf"))) {
                file_path = download_copy(self, source);
            } else {
                kvr::raise_obj(PyExc_NotImplementedError,
                               kvr::fcat({S("Loading Kelvara AI worksheet from "), nb::str(source.type()),
                                          S(" is not supported yet")}));
            }

            nb::object limit = nb::none();
            nb::object sample_size = source.attr("sample_size");
            if (!sample_size.is_none()) {
                nb::object positive = kvr::take(PyObject_RichCompare(sample_size.ptr(), nb::int_(0).ptr(), Py_GT));
                if (truthy(positive)) limit = sample_size;
            }

            kvr::check(!file_path.is_none());
            nb::object record = name("LeafbookFile").attr("read_leafbook_file")(file_path);
            nb::object document = record.attr("leafbook_data_dict");
            kvr::check(!document.is_none());
            self.attr("leafbook") = name("Worksheet").attr("create_from_dict")(document);
            self.attr("clean_and_migrate_steps")();

            nb::object leafbook = self.attr("leafbook");
            if (!record.attr("original_data_bytes_io").is_none()) {
                leafbook.attr("original_df") = read_csv_stream(record, "original_data_bytes_io", limit);
                leafbook.attr("keep_original_df") = true;
            } else {
                leafbook.attr("original_df") = name("pd").attr("DataFrame")();
                leafbook.attr("keep_original_df") = false;
            }
            if (!record.attr("present_data_bytes_io").is_none())
                leafbook.attr("df") = read_csv_stream(record, "present_data_bytes_io", limit);
            return op_result()(nb::arg("success") = true);
        },
        [&](nb::python_error &) -> nb::object {
            kvr::log(kvr::logger_of(self), "debug", "Could not load Worksheet", true);
            return op_result()(nb::arg("msg") = "Could not load Worksheet", nb::arg("exc_info") = true);
        });
}

void clean_and_migrate_steps(nb::handle self) {
    nb::object leafbook = worksheet(self);
    nb::object retired = step_type("NODE_RUN_SQL"), current = step_type("RUN_SQL");
    nb::list migrated;
    for (nb::handle step : leafbook.attr("step_list")) {
        if (eq(step.attr("step_type"), retired)) step.attr("step_type") = current;
        migrated.append(step);
    }
    worksheet(self).attr("step_list") = migrated;
}

}  // namespace

namespace {

auto get_code_friendly_leafbook_name(nb::handle self) {
    return name("PythonModuleNameValidator")
        .attr("get_clean_module_name")(self.attr("tab_name"), nb::arg("default_name") = "Sheet");

}

auto delete_frames(nb::handle self) {
    worksheet(self).attr("delete")(); 
}

}  // namespace

void add_file_members(kvr::ClassBuilder &c) {
    c.def("_replace_home_dir", "(self)", replace_home_dir,
          "Write local file paths under the home folder of the worksheet's LOAD and SAVE steps with '~'.");

    c.def("save_leafbook", "(self, dest_conn_conf: ConnConf, include_data: bool = True) -> OPResult", save_leafbook,
          "Save the worksheet, with samples of its data unless include_data is false, to a local\n"
          "worksheet file or to one on the manager's worker.");
    c.def("_filter_auth_from_steps", "(self)", filter_auth_from_steps,
          "Drop the prediction API tokens of the worksheet's PREDICT_API steps.");
    c.def("save_leafbook_to_local_path",
          "(self, file_path: str, sampling_method: Optional[str] = None, sample_size: Optional[int] = None, "
          "include_data: bool = True) -> OPResult",
          save_to_local_path, "Write the worksheet file at a local path; failures come back as an error result.");
    c.def("clean_and_migrate_steps", "(self)", clean_and_migrate_steps,
          "Bring steps stored by earlier versions up to date (NODE_RUN_SQL becomes RUN_SQL).");
    c.def("load_leafbook", "(self, source_conn_conf: ConnConf) -> OPResult", load_leafbook,
          "Read a worksheet file, local or on the manager's worker, into the manager.");
    c.def("get_code_friendly_leafbook_name", "(self) -> str", get_code_friendly_leafbook_name, "The worksheet's tab name in a form that can serve as a Python module name.");
    c.def("delete", "(self)", delete_frames, "Drop the worksheet's data frames; its steps and activity log stay.");
}

}  // namespace leafwarden
