// Transfers the worker carries out on one request: a copy inside its own
// file system (WorkerToSameWorkerParcelrelay) and an upload of its files to
// object storage (NodeToCloudParcelrelay). A worker that reports failure, or
// cannot be reached, fails the transfer with SystemError carrying the
// worker's message.
#include "common.hpp"

namespace parcelrelay {

namespace {

const char *tail_sig = "source_path_list: list[str], target_dir_path: str, "
                       "on_file_package_transferred: Optional[Callable[[str, int], None]] = None, "
                       "source_path_to_cut: str | None = None, skip_unmodified_files=True, max_files_count: int = 10000)";

nb::object load_worker(nb::handle self, const char *paths, const char *into) {
    auto [op, records] =
        unpack2(g("WorkerFileStatusLoader")(self.attr(KVR_S("wirecaller"))).attr("load")(self.attr(paths)));
    self.attr(into) = records;
    return op;
}

// Sends the request; logs and returns its result, raising SystemError
// (`what` + the worker's message) when it failed.
nb::object run_on_worker(nb::handle self, nb::handle request, const char *what) {
    nb::object op = self.attr(KVR_S("wirecaller"))
                        .attr(KVR_S("api_get_op_result"))(request, nb::arg("reconnect") = true,
                                                          nb::arg("auto_shutdown") = false);
    nb::object ok = op.attr(KVR_S("success"));
    nb::object msg = op.attr(KVR_S("msg"));
    debug(self, fcat({nb::str("Success : "), to_str(ok), nb::str(" \n Msg : "), to_str(msg)}));
    if (!truthy(ok)) kvr::raise_obj(PyExc_SystemError, fcat({nb::str(what), to_str(msg)}));
    return op;
}

void report_sources(nb::handle self, nb::handle sources) {
    nb::object report = self.attr(KVR_S("_send_file_transfer_info"));
    for (nb::handle s : sources) report(s.attr(KVR_S("file_path")), s.attr(KVR_S("file_size")));
}

void copy_transfer(nb::handle self) {
    nb::object request = g("CopyFilesRequest")(nb::arg("source_path_list") = self.attr(KVR_S("source_path_list")),
                                               nb::arg("target_dir_path") = self.attr(KVR_S("target_dir_path")),
                                               nb::arg("source_path_to_cut") = self.attr(KVR_S("source_path_to_cut")));
    run_on_worker(self, request, "Could not copy files on the worker. ");
    nb::object sources = self.attr(KVR_S("source_file_status_list"));
    kvr::check(!sources.is_none());
    report_sources(self, sources);
}

void upload_transfer(nb::handle self) {
    nb::object conf = self.attr(KVR_S("target_conn_conf"));
    kvr::check(is_instance(conf, g("S3ConnConf")));
    // The file limit is checked before the worker is asked to upload anything.
    nb::object sources = self.attr(KVR_S("source_file_status_list"));
    kvr::check(!sources.is_none());
    if (!sources.is_none()) check_files_count(self, sources);
    nb::object request = g("UploadWorkerFilesRequest")(
        nb::arg("conn_conf") = conf, nb::arg("source_path_list") = self.attr(KVR_S("source_path_list")),
        nb::arg("target_dir_path") = self.attr(KVR_S("target_dir_path")),
        nb::arg("source_path_to_cut") = self.attr(KVR_S("source_path_to_cut")));
    run_on_worker(self, request, "Could not upload files to object storage. ");
    sources = self.attr(KVR_S("source_file_status_list"));
    kvr::check(!sources.is_none());
    report_sources(self, sources);
}

}  // namespace

void add_worker_side(kvr::Module &m) {
    kvr::ClassBuilder c(m, "WorkerToSameWorkerParcelrelay", nb::make_tuple(g("Parcelrelay")));
    c.def("__init__", std::string("(self, wirecaller: WebSocketClient, source_conn_conf: WorkerFileConnConf, ") + tail_sig,
          [](nb::handle self, nb::handle wirecaller, nb::handle source_conn_conf, nb::handle source_path_list,
             nb::handle target_dir_path, nb::handle on_file_package_transferred, nb::handle source_path_to_cut,
             nb::handle skip_unmodified_files, nb::handle max_files_count) {
              super_init("WorkerToSameWorkerParcelrelay", self,
                         six(source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                             skip_unmodified_files, max_files_count));
              self.attr(KVR_S("wirecaller")) = wirecaller;
              self.attr(KVR_S("source_conn_conf")) = source_conn_conf;
          });
    c.def("convert_source_paths_to_target_paths", "(self) -> list[str]", target_roots);
    c.def("load_source_file_status", "(self)",
          [](nb::handle self) { return load_worker(self, "source_path_list", "source_file_status_list"); });
    c.def("load_target_file_status", "(self)",
          [](nb::handle self) { return load_worker(self, "target_path_list", "target_file_status_list"); });
    c.def("transfer", "(self)", copy_transfer);
    c.finish();

    kvr::ClassBuilder n(m, "NodeToCloudParcelrelay", nb::make_tuple(g("Parcelrelay")));
    n.def("__init__", std::string("(self, wirecaller: WebSocketClient, target_conn_conf: ConnConf, ") + tail_sig,
          [](nb::handle self, nb::handle wirecaller, nb::handle target_conn_conf, nb::handle source_path_list,
             nb::handle target_dir_path, nb::handle on_file_package_transferred, nb::handle source_path_to_cut,
             nb::handle skip_unmodified_files, nb::handle max_files_count) {
              super_init("NodeToCloudParcelrelay", self,
                         six(source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                             skip_unmodified_files, max_files_count));
              self.attr(KVR_S("wirecaller")) = wirecaller;
              self.attr(KVR_S("target_conn_conf")) = target_conn_conf;
          });
    n.def("convert_source_paths_to_target_paths", "(self) -> list[str]", target_roots);
    n.def("load_source_file_status", "(self)",
          [](nb::handle self) { return load_worker(self, "source_path_list", "source_file_status_list"); });
    n.def("load_target_file_status", "(self)", [](nb::handle self) {
        auto [op, records] = unpack2(g("CloudFileStatusLoader")(self.attr(KVR_S("wirecaller")),
                                                                self.attr(KVR_S("target_conn_conf")))
                                         .attr("load")(self.attr(KVR_S("target_path_list"))));
        self.attr(KVR_S("target_file_status_list")) = records;
        return op;
    });
    n.def("transfer", "(self)", upload_transfer);
    n.finish();
}

}  // namespace parcelrelay
