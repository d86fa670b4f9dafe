// File side of WebSocketClient.
//
// Streams: an app-to-worker stream is an opening request answered once,
// then messages sent back to back without replies; a worker-to-app stream is
// one request answered by a series of replies handed to the installed reader.
//
// File chunks: one message per chunk of one file, the body followed by the
// footer keys NODE_PATH, FILE_CHUNK (true from the second chunk on) and
// FILE_MODIFIED_EPOCH. The upload reads one chunk at a time and never holds
// more of a file. The download writes each file to a temporary file beside
// its target and renames it into place once it is complete (the next file
// starts, or the stream ends with success: see kvr::read_stream_end): a
// stream that breaks off removes its temporary file and leaves any older
// copy as it was (a chunk handed to the reader outside a stream goes in
// place at once), and each folder written into is first swept of what killed
// downloads left there. A
// worker path is accepted only when its local path stays inside the download
// folder once "." and ".." are resolved and links on the way are followed; a
// link in the final place is replaced, never written through.
#include "files.hpp"

#include "common.hpp"

#include <kvr/local_files.hpp>

#include <optional>
#include <unordered_map>

namespace wirecaller {

namespace {

nb::object os_mod() {
    static kvr::Lazy os("os", nullptr);
    return nb::borrow(*os);
}

nb::object api_def(const char *name) { return kvr::import_attr("kelvaracore.api_def", name); }

// c of `a, b, c = seq`.
nb::object third_of_three(nb::handle seq) { return kvr::unpack(seq, 3)[2]; }

// ---------------------------------------------------------------------------
// Streams

nb::object start_stream(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle compress,
                        const char *flag) {
    nb::object result = self.attr(KVR_S("_api_primitive"))(request, nb::arg("reconnect") = reconnect,
                                                           nb::arg(flag) = true, nb::arg("compress") = compress);
    nb::object op = third_of_three(result);
    self.attr(KVR_S("_verbose_log_op_result"))(op);
    return op;
}

nb::object start_app_to_node(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle compress) {
    return start_stream(self, request, reconnect, compress, "start_multi_part_app_to_node");
}

nb::object start_node_to_app(nb::handle self, nb::handle request, nb::handle reconnect, nb::handle compress) {
    return start_stream(self, request, reconnect, compress, "start_multi_part_node_to_app");
}

void send_app_to_node(nb::handle self, nb::handle message, nb::handle footer_dict, nb::handle compress) {
    self.attr(KVR_S("_send_message"))(nb::arg("message") = message, nb::arg("footer_dict") = footer_dict,
                                      nb::arg("compress") = compress);
}

void stop_app_to_node(nb::handle self) {
    nb::dict footer;
    footer[kvr::footer_key("STOP_MULTI_PART_APP_TO_NODE")] = true;
    self.attr(KVR_S("_send_message"))(kvr::footer_key("NO_BODY"), footer);
    self.attr(KVR_S("disconnect"))();
}

// ---------------------------------------------------------------------------
// Upload

nb::object slashes(nb::object p) {
    p = p.attr("replace")("\\", "/");
    p = p.attr("replace")(":", "/");
    return p.attr("replace")("//", "/");
}

nb::object generate_path_for_node(nb::handle node_path, nb::handle client_path, nb::handle client_path_to_cut) {
    nb::object p = nb::borrow(client_path);
    if (truthy(client_path_to_cut)) p = p.attr("replace")(client_path_to_cut, "", 1);
    p = slashes(p);
    if (!truthy(p.attr("startswith")("/"))) p = add(nb::str("/"), p);
    return slashes(add(node_path, p));
}

void send_file_in_chunks(nb::handle self, nb::handle client_path, nb::handle path_for_node,
                         nb::handle modified_epoch) {
    debug(self, fcat({nb::str("Sending file "), client_path, nb::str(" in chunks")}));
    nb::object send = self.attr(KVR_S("api_send_multipart_app_to_node"));
    kvr::for_each_upload_chunk(client_path, [&](nb::handle chunk, bool continued) {
        nb::dict footer;
        footer[kvr::footer_key("NODE_PATH")] = path_for_node;
        if (continued) footer[kvr::footer_key("FILE_CHUNK")] = true;
        if (truthy(modified_epoch)) footer[kvr::footer_key("FILE_MODIFIED_EPOCH")] = modified_epoch;
        debug(self, fcat({nb::str("Sending file "), client_path, nb::str(" "),
                          nb::str(continued ? " additional chunk" : "")}));
        send(chunk, footer);
    });
}

// A file of the worker list that the local file matches (same size, times
// less than 0.0001 s apart).
void api_upload_files(nb::handle self, nb::handle client_path_list, nb::handle node_dir_path,
                      nb::handle client_path_to_cut, nb::handle recursive, nb::handle skip_unmodified_files) {
    debug(self, fcat({nb::str("Uploading files to "), node_dir_path}));
    nb::object listing = kvr::g("Homeshelf").attr("get_file_status");
    nb::list local;
    for (nb::handle entry : client_path_list) {
        nb::object records = listing(entry, nb::arg("recursive") = recursive);
        kvr::take(PySequence_InPlaceConcat(local.ptr(), records.ptr()));
    }
    nb::object to_node = self.attr(KVR_S("_generate_path_for_node"));
    nb::list node_paths;
    nb::object worker_list = nb::none();
    if (truthy(skip_unmodified_files)) {
        for (nb::handle entry : client_path_list) node_paths.append(to_node(node_dir_path, entry, client_path_to_cut));
        nb::object request = api_def("GetFileStatusRequest")(nb::arg("node_path_list") = node_paths,
                                                             nb::arg("recursive") = recursive);
        nb::object reply = self.attr(KVR_S("api_get_response"))(request, nb::arg("reconnect") = true,
                                                                 nb::arg("auto_shutdown") = false);
        nb::object op = reply.attr(KVR_S("op_result"));
        kvr::check(!op.is_none());
        if (truthy(op.attr(KVR_S("success")))) worker_list = reply.attr(KVR_S("file_status_list"));
    }
    nb::object op = self.attr(KVR_S("api_start_multipart_app_to_node"))(api_def("UploadFilesRequest")(),
                                                                         nb::arg("reconnect") = false);
    kvr::check(truthy(op.attr(KVR_S("success"))));
    nb::object send_file = self.attr(KVR_S("_send_file_in_chunks"));
    for (nb::handle record : local) {
        nb::object client_path = record.attr(KVR_S("file_path"));
        nb::object client_size = record.attr(KVR_S("file_size"));
        nb::object client_modified = record.attr(KVR_S("file_epoch"));
        nb::object path_for_node = to_node(node_dir_path, client_path, client_path_to_cut);
        bool sync_file = true;
        if (truthy(worker_list)) {
            for (nb::handle w : worker_list) {
                if (!eq(w.attr(KVR_S("file_path")), path_for_node)) continue;
                if (kvr::same_size_and_time(client_size, w.attr(KVR_S("file_size")), client_modified, w.attr(KVR_S("file_epoch")))) {
                    sync_file = false;
                    debug(self, fcat({nb::str("File not changed, will not be sent. "), client_path}));
                }
                break;
            }
        }
        if (sync_file) {
            send_file(client_path, path_for_node, client_modified);
            debug(self, fcat({nb::str("Sent file: "), client_path}));
        }
    }
    self.attr(KVR_S("reset_multi_part_state"))();
}

// ---------------------------------------------------------------------------
// Download

nb::object generate_path_for_local(nb::handle node_path, nb::handle client_path, nb::handle node_path_to_cut) {
    nb::object p = nb::borrow(node_path);
    if (truthy(node_path_to_cut)) p = p.attr("replace")(node_path_to_cut, "", 1);
    if (truthy(p.attr("startswith")("/"))) p = kvr::slice(p, 1, PY_SSIZE_T_MAX);
    if (truthy(kvr::g("OSHelper").attr("is_windows")())) p = p.attr("replace")("/", "\\");
    return kvr::os_path().attr("join")(client_path, p);
}

// The download of one client: the file being written and the folders swept
// of leftover temporary files.
struct Download {
    nb::object weak;  // the client (an address alone could be reused)
    std::optional<kvr::PartFile> pending;
    kvr::FolderSweep sweep;
};

// Touched with the GIL held only; never destroyed (it would outlive the interpreter).
std::unordered_map<PyObject *, Download> &downloads() {
    static auto *m = new std::unordered_map<PyObject *, Download>();
    return *m;
}

// The download of `self`, or none; one left by a client that is gone is
// dropped (its temporary file removed).
Download *find_download(nb::handle self) {
    auto &m = downloads();
    auto it = m.find(self.ptr());
    if (it == m.end()) return nullptr;
    if (it->second.weak.is_valid() && !kvr::cpython::weakref_refers_to(it->second.weak, self)) {
        Download stale = std::move(it->second);
        m.erase(it);
        return nullptr;
    }
    return &it->second;
}

Download &download_of(nb::handle self) {
    if (Download *d = find_download(self)) return *d;
    Download d;
    PyObject *w = PyWeakref_NewRef(self.ptr(), nullptr);
    // A client that cannot be weakly referenced is known by its address alone.
    if (w) d.weak = nb::steal(w);
    else kvr::discard_exception();
    return downloads().emplace(self.ptr(), std::move(d)).first->second;
}

// Takes the file being written by `self` out of its download (none when there is none).
std::optional<kvr::PartFile> take_pending(nb::handle self) {
    Download *d = find_download(self);
    if (!d) return std::nullopt;
    std::optional<kvr::PartFile> p = std::move(d->pending);
    d->pending.reset();
    return p;
}

// Refusals name the chunk's worker path and the download folder.
const kvr::Refusal refuse{"Refused file chunk for ", "download folder"};

void download_reader(nb::handle self, nb::handle file_data, nb::handle, nb::handle footer_dict) {
    nb::object folder = self.attr(KVR_S("_local_dir_to_download_files"));
    kvr::check(truthy(folder));
    kvr::ChunkFooter chunk = kvr::read_chunk_footer(footer_dict, kvr::g("APIFooter"));
    const char *mode = chunk.mode();
    nb::object epoch = chunk.epoch, node_path = chunk.node_path;
    nb::object local = self.attr(KVR_S("_generate_path_for_local"))(
        node_path, nb::arg("client_path") = folder,
        nb::arg("node_path_to_cut") = self.attr(KVR_S("_node_path_to_cut_for_download")));
    bool append = mode[0] == 'a';
    // Inside a worker-to-app stream a file is complete only when the next one
    // starts or the stream ends well; a chunk handed over outside a stream is
    // complete by itself and goes in place at once.
    bool in_stream = truthy(self.attr(KVR_S("multi_part_node_to_app")));
    if (!append) {
        std::optional<kvr::PartFile> done = take_pending(self);
        if (done) kvr::place_part_file(os_mod(), *done);  // a new file starts: the one before is complete
    }
    nb::object target = kvr::confined_path(os_mod(), refuse, node_path, local, folder);
    bool set_time = kvr::rich_compare(epoch, nb::int_(0), Py_GT);
    Download &d = download_of(self);  // looked up again after the interpreter calls above
    if (append) {
        kvr::PartFile *pending = d.pending ? &*d.pending : nullptr;
        if (!pending || !eq(pending->final_path, target) || pending->tmp.is_valid() != in_stream)
            refuse(node_path, local, "a continuation chunk of a file not begun in this stream");
        kvr::append_part_file(os_mod(), *pending, in_stream, file_data, epoch, set_time);
    } else {
        kvr::FolderSweep sweep = d.sweep;  // shares the record of the swept folders
        kvr::PartFile fresh = kvr::begin_part_file(os_mod(), self, target, file_data, epoch, set_time, in_stream,
                                                   kvr::g("uuid").attr("uuid4"), &sweep);
        // Whatever the calls above left (another download run meanwhile) goes.
        download_of(self).pending = std::move(fresh);
    }
    debug(self, fcat({nb::str("Saved file "), local, nb::str(" file op: "), nb::str(mode)}));
}

void api_download_files(nb::handle self, nb::handle node_path_list, nb::handle client_dir_path,
                        nb::handle node_path_to_cut, nb::handle recursive, nb::handle skip_unmodified_files) {
    debug(self, fcat({nb::str("Downloading files to "), to_str(client_dir_path)}));
    self.attr(KVR_S("_local_dir_to_download_files")) = client_dir_path;
    self.attr(KVR_S("_node_path_to_cut_for_download")) = node_path_to_cut;
    nb::object requested;
    if (!truthy(skip_unmodified_files)) {
        requested = nb::borrow(node_path_list);
    } else {
        nb::object request = api_def("GetFileStatusRequest")(nb::arg("node_path_list") = node_path_list,
                                                             nb::arg("recursive") = recursive);
        nb::object reply = self.attr(KVR_S("api_get_response"))(request, nb::arg("reconnect") = true,
                                                                 nb::arg("auto_shutdown") = false);
        nb::object op = reply.attr(KVR_S("op_result"));
        kvr::check(!op.is_none());
        // A listing that failed is the download failing, not a worker without files.
        if (!truthy(op.attr(KVR_S("success"))))
            kvr::raise_obj(PyExc_SystemError, fcat({nb::str("Cloud not download files. "),
                                                    to_str(op.attr(KVR_S("msg")))}));
        nb::object worker_list = reply.attr(KVR_S("file_status_list"));
        kvr::check(!worker_list.is_none());

        nb::object to_local = self.attr(KVR_S("_generate_path_for_local"));
        nb::object listing = kvr::g("Homeshelf").attr("get_file_status");
        nb::list local;
        for (nb::handle entry : node_path_list) {
            nb::object records = listing(to_local(entry, client_dir_path, node_path_to_cut),
                                         nb::arg("recursive") = recursive);
            kvr::take(PySequence_InPlaceConcat(local.ptr(), records.ptr()));
        }
        nb::list wanted;
        for (nb::handle w : worker_list) {
            nb::object path = w.attr(KVR_S("file_path"));
            nb::object size = w.attr(KVR_S("file_size")), epoch = w.attr(KVR_S("file_epoch"));
            nb::object local_path = to_local(path, client_dir_path, node_path_to_cut);
            bool same = false;
            for (nb::handle l : local) {
                if (!eq(l.attr(KVR_S("file_path")), local_path)) continue;
                same = kvr::same_size_and_time(size, l.attr(KVR_S("file_size")), l.attr(KVR_S("file_epoch")), epoch);
                break;
            }
            if (!same) wanted.append(path);
        }
        requested = wanted;
    }
    if (length(requested) == 0) {
        debug(self, nb::str("Have no files to download"));
        return;
    }
    nb::object request = api_def("DownloadFilesRequest")(nb::arg("node_path_list") = requested,
                                                         nb::arg("recursive") = recursive);
    self.attr(KVR_S("multi_part_node_to_app_receive_handler")) = self.attr(KVR_S("_api_download_files_request_handler"));
    nb::object op = self.attr(KVR_S("api_start_multipart_node_to_app"))(request);
    if (!truthy(op.attr(KVR_S("success"))))
        kvr::raise_obj(PyExc_SystemError,
                       fcat({nb::str("Cloud not download files. "), to_str(op.attr(KVR_S("msg")))}));
    // The stream ended at an empty file chunk: the files completed before it
    // are in place, the rest never arrived.
    kvr::StreamEnd end = kvr::read_stream_end(self.attr(KVR_S("_node_to_app_end")), true, kvr::g("APIFooter"));
    if (!end.cut_at.is_none()) kvr::raise_cut_stream(end);
}

}  // namespace

void settle_download(nb::handle self, bool complete) {
    if (!complete) {
        nb::error_scope in_flight;  // an error in flight stays as it is
        try {
            std::optional<kvr::PartFile> p = take_pending(self);  // its temporary file goes with it
            downloads().erase(self.ptr());
        } catch (abi::__forced_unwind &) {
            throw;  // a thread being ended finishes unwinding
        } catch (...) {
        }
        return;
    }
    std::optional<kvr::PartFile> p = take_pending(self);
    downloads().erase(self.ptr());
    // A file that cannot be put in place fails the download like a failed write.
    if (p) kvr::place_part_file(os_mod(), *p);
}

void add_file_members(kvr::ClassBuilder &c) {
    c.def("api_start_multipart_app_to_node",
          "(self, request: 'KVRRequest', reconnect: bool = True, compress: 'bool | None' = None) -> 'OPResult'",
          start_app_to_node, "Open an app-to-worker stream: send the opening request and read its one reply.");
    c.def("api_start_multipart_node_to_app",
          "(self, request: 'KVRRequest', reconnect: bool = True, compress: 'bool | None' = None) -> 'OPResult'",
          start_node_to_app,
          "Run a worker-to-app stream: each reply goes to multi_part_node_to_app_receive_handler until the last.");
    c.def("api_send_multipart_app_to_node",
          "(self, message: 'bytes | str', footer_dict: 'dict | None' = None, compress: 'bool | None' = None) -> None",
          send_app_to_node, "Send one message of an open app-to-worker stream; no reply is read.");
    c.def("api_stop_multipart_app_to_node", "(self) -> None", stop_app_to_node,
          "End an app-to-worker stream with the stop message and close the connection.");
    c.def_static("_generate_path_for_node",
                 "(node_path: str, client_path: str, client_path_to_cut: 'str | None' = None) -> str",
                 generate_path_for_node, "The worker path of a local path placed under a worker folder.");
    c.def("_send_file_in_chunks",
          "(self, client_path: str, path_for_node: str, modified_epoch: 'float | None' = None) -> None",
          send_file_in_chunks, "Send one local file as file chunk messages of the open stream.");
    c.def("api_upload_files",
          "(self, client_path_list: 'list[str]', node_dir_path: str, client_path_to_cut: 'str | None' = None, "
          "recursive: bool = False, skip_unmodified_files: bool = True) -> None",
          api_upload_files, "Upload local files and folders into a worker folder, skipping unchanged files.");
    c.def_static("_generate_path_for_local",
                 "(node_path: str, client_path: str, node_path_to_cut: 'str | None' = None) -> str",
                 generate_path_for_local, "The local path of a worker path inside a local folder.");
    c.def("_api_download_files_request_handler",
          "(self, file_data, _: 'OPResult | None', footer_dict: 'dict | None') -> None", download_reader,
          "Write one downloaded file chunk.");
    c.def("api_download_files",
          "(self, node_path_list: 'list[str]', client_dir_path: str, node_path_to_cut: 'str | None' = None, "
          "recursive=False, skip_unmodified_files=True) -> None",
          api_download_files, "Download worker files and folders into a local folder, skipping unchanged files.");
}

}  // namespace wirecaller
