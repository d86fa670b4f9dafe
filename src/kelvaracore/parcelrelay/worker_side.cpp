// Transfers the worker carries out on one request: a copy inside its own
// file system (WorkerToSameWorkerParcelrelay) and an upload of its files to
// object storage (NodeToCloudParcelrelay). A worker that reports failure, or
// cannot be reached, fails the transfer with SystemError carrying the
// worker's message.
#include "kinds.hpp"

namespace parcelrelay {

namespace {

// Sends the request; logs and returns its result, raising SystemError
// (`what` + the worker's message) when it failed.
nb::object run_on_worker(nb::handle self, nb::handle request, const char *what) {
    nb::object op = self.attr(KVR_S("wirecaller"))
                        .attr(KVR_S("api_get_op_result"))(request, nb::arg("reconnect") = true,
                                                          nb::arg("auto_shutdown") = false);
    nb::object ok = op.attr(KVR_S("success"));
    nb::object msg = op.attr(KVR_S("msg"));
    kvr::log(kvr::logger_of(self), "debug", fcat({nb::str("Success : "), to_str(ok), nb::str(" \n Msg : "), to_str(msg)}));
    if (!truthy(ok)) kvr::raise_obj(PyExc_SystemError, fcat({nb::str(what), to_str(msg)}));
    return op;
}

void report_sources(nb::handle self, nb::handle sources) {
    nb::object report = self.attr(KVR_S("_send_file_transfer_info"));
    for (nb::handle s : sources) report(s.attr(KVR_S("file_path")), s.attr(KVR_S("file_size")));
}

}  // namespace

void copy_on_worker(nb::handle self) {
    nb::object request =
        kvr::g("CopyFilesRequest")(nb::arg("source_path_list") = self.attr(KVR_S("source_path_list")),
                                   nb::arg("target_dir_path") = self.attr(KVR_S("target_dir_path")),
                                   nb::arg("source_path_to_cut") = self.attr(KVR_S("source_path_to_cut")));
    run_on_worker(self, request, "Could not copy files on the worker. ");
    nb::object sources = self.attr(KVR_S("source_file_status_list"));
    kvr::check(!sources.is_none());
    report_sources(self, sources);
}

void upload_from_worker(nb::handle self) {
    nb::object conf = self.attr(KVR_S("target_conn_conf"));
    kvr::check(is_instance(conf, kvr::g("S3ConnConf")));
    // The file limit is checked before the worker is asked to upload anything.
    nb::object sources = self.attr(KVR_S("source_file_status_list"));
    kvr::check(!sources.is_none());
    if (!sources.is_none()) check_files_count(self, sources);
    nb::object request = kvr::g("UploadWorkerFilesRequest")(
        nb::arg("conn_conf") = conf, nb::arg("source_path_list") = self.attr(KVR_S("source_path_list")),
        nb::arg("target_dir_path") = self.attr(KVR_S("target_dir_path")),
        nb::arg("source_path_to_cut") = self.attr(KVR_S("source_path_to_cut")));
    run_on_worker(self, request, "Could not upload files to object storage. ");
    sources = self.attr(KVR_S("source_file_status_list"));
    kvr::check(!sources.is_none());
    report_sources(self, sources);
}

}  // namespace parcelrelay
