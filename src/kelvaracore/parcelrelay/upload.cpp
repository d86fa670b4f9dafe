// Upload handlers: local files go to a worker over one app-to-worker stream,
// which the worker writes to its own file system (LocalToWorkerParcelrelay)
// or to object storage (LocalToCloudParcelrelay).
//
// The source list and the file limit are checked before the stream opens,
// so a refused transfer leaves the client as it was. Once the stream is
// open, any error resets the client's multipart state and drops the
// connection before it is raised: the client is never left in mid-stream.
#include "kinds.hpp"

#include <kvr/local_files.hpp>

namespace parcelrelay {

namespace {

// Six arguments go to the base constructor and the client is stored after it returns, so the base
// constructor runs before wirecaller is set on this object.
void upload_init(nb::handle self, nb::handle wirecaller, nb::handle source_path_list, nb::handle target_dir_path,
                 nb::handle on_file_package_transferred, nb::handle source_path_to_cut,
                 nb::handle skip_unmodified_files, nb::handle max_files_count) {
    super_init("UploadParcelrelay", self,
               six(source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                   skip_unmodified_files, max_files_count));
    self.attr(KVR_S("wirecaller")) = wirecaller;
}

// Builds the target path by text replacement. With folder "/work/" and no cut, "C:\a b.txt"
// becomes "C:/a b.txt", then "C//a b.txt", is joined as "/work/C//a b.txt" and ends as
// "/work/C/a_b.txt". A cut is removed at its first occurrence only, wherever in the path that is.
nb::object upload_target_path(nb::handle target_dir_path, nb::handle source_path,
                              nb::handle source_path_to_cut) {
    nb::object p = nb::borrow(source_path);
    if (truthy(source_path_to_cut)) p = p.attr("replace")(source_path_to_cut, "", 1);
    p = p.attr("replace")("\\", "/");
    p = p.attr("replace")(":", "/");
    // Plain concatenation: no separator is inserted, so the folder must end in one or the
    // remainder must begin with one. When both do, the next replacement folds the pair into one.
    nb::object joined = add(target_dir_path, p);
    // From here the replacements act on the joined text, so double slashes and spaces in the
    // target folder are changed too.
    joined = joined.attr("replace")("//", "/");
    return joined.attr("replace")(" ", "_");
}

// Applies the same rule as transfer does, so both give the same target for a source path. The rule
// takes the folder first and the source second, the reverse of the local copy handler's rule.
// Order and duplicates of the source list are kept.
nb::object convert(nb::handle self) {
    nb::list result;
    nb::object rule = self.attr(KVR_S("_generate_path_for_target"));
    nb::object folder = self.attr(KVR_S("target_dir_path"));
    nb::object cut = self.attr(KVR_S("source_path_to_cut"));
    for (nb::handle entry : self.attr(KVR_S("source_path_list"))) result.append(rule(folder, entry, cut));
    return result;
}

// The attribute named last is the list that transfer takes its records from, and transfer requires
// it to be set.
nb::object load_source(nb::handle self) {
    return load_side(self, Side{Where::Local, nullptr}, "source_path_list", "source_file_status_list");
}

void transfer(nb::handle self) {
    // Built before the stream opens, so a request that cannot be made, such as a cloud upload
    // whose configuration is not an S3ConnConf, fails without touching the client.
    nb::object request = self.attr(KVR_S("create_api_request"))();
    nb::object sources = self.attr(KVR_S("source_file_status_list"));
    kvr::check(!sources.is_none());
    if (!sources.is_none()) check_files_count(self, sources);
    nb::object client = self.attr(KVR_S("wirecaller"));
    try {
        nb::object op = client.attr(KVR_S("api_start_multipart_app_to_node"))(request, nb::arg("reconnect") = false);
        // Inside the try on purpose: a start that reports no success takes the same cleanup path
        // as an error in mid-stream.
        kvr::check(truthy(op.attr(KVR_S("success"))));
        // Fetched again after the start call, so the loop works on the list the handler holds once
        // the stream is open.
        sources = self.attr(KVR_S("source_file_status_list"));
        bool skip = truthy(self.attr(KVR_S("skip_unmodified_files")));
        // Stays empty when skipping is off, because first_target, its one user here, is then not
        // called.
        std::optional<FirstByPath> targets;
        nb::object rule = self.attr(KVR_S("_generate_path_for_target"));
        nb::object send_file = self.attr(KVR_S("_send_file_in_chunks"));
        for (nb::handle record : sources) {
            bool sync_file = true;
            nb::object source_path = record.attr(KVR_S("file_path"));
            nb::object source_size = record.attr(KVR_S("file_size"));
            nb::object source_modified = record.attr(KVR_S("file_epoch"));
            nb::object path_for_worker = rule(self.attr(KVR_S("target_dir_path")), source_path,
                                              self.attr(KVR_S("source_path_to_cut")));
            if (skip) {
                // The lookup uses the rewritten path, so a source ending in "a b.txt" is compared
                // with the target record ending in "a_b.txt". Without a record the file is sent.
                nb::object found = first_target(self, targets, path_for_worker);
                if (!found.is_none() && unchanged(source_size, found.attr(KVR_S("file_size")), source_modified,
                                                  found.attr(KVR_S("file_epoch")))) {
                    sync_file = false;
                    kvr::log(kvr::logger_of(self), "debug", fcat({nb::str("File not changed, will not be sent. "), source_path}));
                }
            }
            if (sync_file) {
                // The source's modification time travels with the file, so the receiving side can
                // be told the time that a later run compares.
                send_file(source_path, path_for_worker, source_modified);
                kvr::log(kvr::logger_of(self), "debug", fcat({nb::str("Sent file: "), source_path}));
            }
        }
        // The client's multipart state is reset before the stop request is sent. Should either
        // call throw, the handler below resets again and disconnects.
        client.attr(KVR_S("reset_multi_part_state"))();
        client.attr(KVR_S("api_stop_multipart_app_to_node"))();
    } catch (...) {
        // Both cleanup calls are made quietly, so that a failure in them does not replace the
        // error being rethrown.
        kvr::call_quietly(client, "reset_multi_part_state");
        kvr::call_quietly(client, "disconnect");
        throw;
    }
}

// Sends one file as a series of chunks, each with its own footer. For a file of three chunks, all
// three footers carry the target path and the time if there is one, and the second and third also
// carry the FILE_CHUNK mark.
void send_file_in_chunks(nb::handle self, nb::handle source_path_in, nb::handle path_for_target,
                         nb::handle modified_epoch) {
    // The subclass picks this key, which is how the same loop serves both worker paths and cloud
    // paths.
    nb::object footer_key_for_target = self.attr(KVR_S("_get_footer_key_for_target_path"))();
    nb::object source_path = nb::borrow(source_path_in);
    // Expansion affects the path that is read, logged and reported. The target path was already
    // worked out by the caller from the path as given.
    if (kvr::starts_with(source_path, "~"))
        source_path = kvr::expand_leading_tilde(source_path, to_str(kvr::g("Path").attr("home")()));
    nb::object client = self.attr(KVR_S("wirecaller"));
    nb::object send = client.attr(KVR_S("api_send_multipart_app_to_node"));
    nb::object chunk_key = kvr::footer_key("FILE_CHUNK"), epoch_key = kvr::footer_key("FILE_MODIFIED_EPOCH");
    kvr::for_each_upload_chunk(source_path, [&](nb::handle file_data, bool continued) {
        // A fresh dict for each chunk keeps the footers independent of one another.
        nb::dict footer;
        footer[footer_key_for_target] = path_for_target;
        if (continued) footer[chunk_key] = true;
        // A time of None or 0 leaves the key out, so the footer then says nothing about
        // modification time.
        if (truthy(modified_epoch)) footer[epoch_key] = modified_epoch;
        kvr::log(kvr::logger_of(self), "debug", fcat({nb::str("Sending file "), source_path, nb::str(" "),
                          nb::str(continued ? " additional chunk" : "")}));
        send(file_data, footer);
        // Reported after the send returns, with the size of this chunk rather than of the file. A
        // file of several chunks gives several reports under the same path, to be added up by the
        // receiver.
        self.attr(KVR_S("_send_file_transfer_info"))(source_path, nb::int_(length(file_data)));
    });
}

// Takes no arguments: the target path of a file is named in its chunk footers, not in the request.
nb::object worker_upload_request(nb::handle) { return kvr::g("UploadFilesRequest")(); }

nb::object worker_path_key(nb::handle) { return kvr::footer_key("NODE_PATH"); }

// Unlike the worker request, this one carries the connection configuration, once for the whole
// stream. The configuration must be an S3ConnConf.
nb::object cloud_upload_request(nb::handle self) {
    nb::object conf = self.attr(KVR_S("target_conn_conf"));
    kvr::check(is_instance(conf, kvr::g("S3ConnConf")));
    return kvr::g("UploadFilesToCloudRequest")(nb::arg("conn_conf") = conf);
}

nb::object cloud_path_key(nb::handle) { return kvr::footer_key("CLOUD_PATH"); }

}  // namespace

// Parcelrelay is looked up as a base class here, so it must already be defined in the module when
// this runs.
void add_upload(kvr::Module &m) {
    kvr::ClassBuilder c(m, "UploadParcelrelay", nb::make_tuple(kvr::g("Parcelrelay"), kvr::g("ABC")));
    c.def("__init__",
          "(self, wirecaller: WebSocketClient, source_path_list: list[str], target_dir_path: str, "
          "on_file_package_transferred: Optional[Callable[[str, int], None]] = None, "
          "source_path_to_cut: str | None = None, skip_unmodified_files=True, max_files_count: int = 10000)",
          upload_init);
    // The two abstract methods are the points where upload kinds differ: transfer calls the first
    // before opening the stream, and _send_file_in_chunks calls the second once per file.
    c.def_abstract("create_api_request", "(self) -> KVRRequest", [](nb::handle) {});
    c.def_abstract("_get_footer_key_for_target_path", "(self) -> str", kvr::nothing);
    c.def("convert_source_paths_to_target_paths", "(self) -> list[str]", convert);
    c.def_static("_generate_path_for_target",
                 "(target_dir_path: str, source_path: str, source_path_to_cut: str | None = None)",
                 upload_target_path);
    c.def("load_source_file_status", "(self) -> OPResult", load_source);
    c.def("transfer", "(self)", transfer);
    c.def("_send_file_in_chunks", "(self, source_path, path_for_target, modified_epoch: Optional[float] = None)",
          send_file_in_chunks);
    c.finish();
}

// Supplies both abstract methods of UploadParcelrelay for uploads to a worker's file system. They
// belong together, since the request and the footer key must name the same kind of target.
void add_worker_upload_request(kvr::ClassBuilder &c) {
    c.def("create_api_request", "(self) -> KVRRequest", worker_upload_request);
    c.def("_get_footer_key_for_target_path", "(self) -> str", worker_path_key);
}

// The object storage counterpart, pairing the cloud request with the CLOUD_PATH key.
void add_cloud_upload_request(kvr::ClassBuilder &c) {
    c.def("create_api_request", "(self) -> KVRRequest", cloud_upload_request);
    c.def("_get_footer_key_for_target_path", "(self) -> str", cloud_path_key);
}

}  // namespace parcelrelay
