// Object storage handlers that move data with the library's own client:
// CloudToCloudParcelrelay copies objects between buckets (unchanged objects
// skipped), CloudToLocalParcelrelay downloads objects into a local folder.
// Both list object storage through the worker.
//
// Each object's copy or download is one call within one deadline (the
// client sends through the gateway, kvr::storage_through_gateway): the time
// its client gives one request (connect_timeout + read_timeout, 60 + 60 s by
// default) or, for a large object, its listed size at TRANSFER_MIN_RATE
// bytes a second when that is longer. Past it the transfer fails with
// requests' ReadTimeout "The download of <key> timed out: no whole reply
// within <bound> s; the call was ended". The requests run on this thread.
#include "kinds.hpp"

#include <kvr/fetched.hpp>

#include <algorithm>
#include <string>

namespace parcelrelay {

namespace {

nb::object cloud_target_key(nb::handle target_dir_path, nb::handle source_path, nb::handle source_path_to_cut) {
    nb::object p = nb::borrow(source_path);
    if (PyUnicode_Check(source_path_to_cut.ptr()) && truthy(source_path_to_cut))
        p = p.attr("replace")(source_path_to_cut, "", 1);
    if (truthy(p.attr("startswith")("/"))) p = kvr::slice(p, 1, PY_SSIZE_T_MAX);
    return add(target_dir_path, p);
}

// The slowest rate a large object's transfer is given time for: 256 KiB/s.
constexpr double TRANSFER_MIN_RATE = 256 * 1024;

// The seconds one object's transfer may take (see above).
nb::object transfer_bound(nb::handle client, nb::handle size) {
    nb::object config = client.attr("meta").attr("config");
    double one_request = nb::cast<double>(nb::float_(config.attr("connect_timeout"))) +
                         nb::cast<double>(nb::float_(config.attr("read_timeout")));
    double bytes = PyNumber_Check(size.ptr()) ? nb::cast<double>(nb::float_(size)) : 0;
    return nb::float_(std::max(one_request, bytes / TRANSFER_MIN_RATE));
}

// The handler's client, when it sends through the gateway (a client set in
// its place that does not is refused, naming how to make one).
nb::object transfer_client(nb::handle self) {
    return kvr::own_storage_client(self.attr(KVR_S("s3_client")), "The handler's s3_client",
                                   "the handler's _create_s3_client(conn_conf)");
}

// The managed transfer `run(config)` of one object within its bound, its
// requests on this thread; the object's listed size bounds what a download
// of it gives.
template <typename F> void within_bound(const char *what, nb::handle key, nb::handle client, nb::handle size, F &&run) {
    nb::object transfer = kvr::import_attr("boto3.s3.transfer", "TransferConfig")(nb::arg("use_threads") = false);
    std::string call = std::string(what) + kvr::py::text(key);
    kvr::within_storage_call(
        call.c_str(), transfer_bound(client, size),
        [&]() -> nb::object {
            run(transfer);
            return nb::none();
        },
        size);
}

// Whether `e` is an error of the local file system (a write refused: the
// disk full, a file too large, no permission), not of the network: an
// OSError with an error number that no HTTP client or connection raised.
bool file_system_error(nb::python_error &e) {
    if (!e.matches(PyExc_OSError) || e.matches(PyExc_ConnectionError) || e.matches(PyExc_TimeoutError) ||
        e.matches(kvr::import_attr("requests.exceptions", "RequestException")))
        return false;
    return PyLong_Check(e.value().attr("errno").ptr());
}

void on_cloud_transfer(nb::handle self, nb::handle transferred_length) {
    nb::object key = self.attr(KVR_S("current_source_key"));
    if (PyUnicode_Check(key.ptr()) && truthy(key))
        self.attr(KVR_S("_send_file_transfer_info"))(key, transferred_length);
}

}  // namespace

void copy_objects(nb::handle self) {
    nb::object sources = self.attr(KVR_S("source_file_status_list"));
    kvr::check(!sources.is_none());
    check_files_count(self, sources);
    nb::object rule = self.attr(KVR_S("_generate_path_for_target"));
    copy_changed_sources(
        self,
        [&](nb::handle source_path) {
            return rule(self.attr(KVR_S("target_dir_path")), source_path, self.attr(KVR_S("source_path_to_cut")));
        },
        [&](nb::handle source_path, nb::handle source_size, nb::handle target_path) {
            self.attr(KVR_S("current_source_key")) = source_path;
            nb::dict copy_source;
            copy_source["Bucket"] = self.attr(KVR_S("source_conn_conf")).attr("s3_bucket");
            copy_source["Key"] = source_path;
            nb::object client = transfer_client(self);
            within_bound("The copy of ", source_path, client, source_size, [&](nb::handle transfer) {
                client.attr("copy")(copy_source, self.attr(KVR_S("target_conn_conf")).attr("s3_bucket"), target_path,
                                    nb::arg("Callback") = self.attr(KVR_S("_on_cloud_transfer")),
                                    nb::arg("Config") = transfer);
            });
        });
}

namespace {

nb::object local_of_key(nb::handle self, nb::handle key) {
    return self.attr(KVR_S("_generate_path_for_local"))(key, self.attr(KVR_S("target_dir_path")),
                                                        self.attr(KVR_S("source_path_to_cut")));
}

}  // namespace

void download_objects(nb::handle self) {
    nb::object sources = self.attr(KVR_S("source_file_status_list"));
    kvr::check(!sources.is_none());
    check_files_count(self, sources);
    for (nb::handle record : sources) {
        nb::object source_path = record.attr(KVR_S("file_path"));
        nb::object target_path = local_of_key(self, source_path);
        // A key whose local path climbs out of the target folder (through
        // "..", an absolute form or a link on the way) is refused before
        // any folder is made for it.
        confined(source_path, target_path, self.attr(KVR_S("target_dir_path")));
        nb::object file_dir = kvr::os_path().attr("dirname")(target_path);
        if (!kvr::path_exists(file_dir)) kvr::g("os").attr("makedirs")(file_dir);
        self.attr(KVR_S("current_source_key")) = source_path;
        nb::object bucket = self.attr(KVR_S("source_conn_conf")).attr("s3_bucket");
        kvr::check(!bucket.is_none());
        // The client writes a temporary file and renames it into place, so a
        // broken download never leaves a torn file, and a link in the final
        // place is replaced rather than written through.
        // A write the file system refuses is an error naming the download
        // and the file, of the same class and number.
        nb::object client = transfer_client(self);
        kvr::try_except(
            [&]() {
                within_bound("The download of ", source_path, client, record.attr(KVR_S("file_size")),
                             [&](nb::handle transfer) {
                                 client.attr("download_file")(
                                     bucket, source_path, target_path,
                                     nb::arg("Callback") = self.attr(KVR_S("_on_cloud_transfer")),
                                     nb::arg("Config") = transfer);
                             });
            },
            [&](nb::python_error &e) {
                if (!file_system_error(e)) throw e;
                nb::object error = nb::borrow(e.value());
                nb::handle cls((PyObject *)Py_TYPE(error.ptr()));
                nb::object made = cls(error.attr("errno"),
                                      fcat({nb::str("The download of "), source_path, nb::str(" could not be written to "),
                                            target_path, nb::str(": "), kvr::py::to_str(error.attr("strerror"))}));
                PyException_SetCause(made.ptr(), nb::borrow(error).release().ptr());
                kvr::raise_obj(cls, made);
            });
    }
}

// After the fields: the object storage client of the source bucket, and no
// object being copied yet.
void start_object_storage_client(nb::handle self, const kvr::Call &c) {
    nb::handle source_conn_conf = c[2];  // (self, wirecaller, source_conn_conf, ...)
    self.attr(KVR_S("s3_client")) = self.attr(KVR_S("_create_s3_client"))(source_conn_conf);
    self.attr(KVR_S("current_source_key")) = nb::none();
}

nb::object object_local_roots(nb::handle self) {
    nb::list result;
    nb::object rule = self.attr(KVR_S("_generate_path_for_local"));
    for (nb::handle entry : self.attr(KVR_S("source_path_list")))
        result.append(rule(nb::arg("node_path") = entry, nb::arg("client_path") = self.attr(KVR_S("target_dir_path")),
                           nb::arg("node_path_to_cut") = self.attr(KVR_S("source_path_to_cut"))));
    return result;
}

void add_key_rule_and_progress(kvr::ClassBuilder &c) {
    c.def_static("_generate_path_for_target",
                 "(target_dir_path: str, source_path: str, source_path_to_cut: str | None = None)", cloud_target_key);
    c.def("_on_cloud_transfer", "(self, transferred_length: int)", on_cloud_transfer);
}

void add_object_progress(kvr::ClassBuilder &c) {
    c.def("_on_cloud_transfer", "(self, transferred_length: int)", on_cloud_transfer);
}

}  // namespace parcelrelay
