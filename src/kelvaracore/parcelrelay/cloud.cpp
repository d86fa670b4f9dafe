// Object storage handlers that move data with the library's own client:
// CloudToCloudParcelrelay copies objects between buckets (unchanged objects
// skipped), CloudToLocalParcelrelay downloads objects into a local folder.
// Both list object storage through the worker.
#include "common.hpp"

namespace parcelrelay {

namespace {

void init_cloud(const char *cls, nb::handle self, nb::handle wirecaller, nb::handle source_conn_conf,
                nb::handle target_conn_conf, nb::dict base_kwargs) {
    super_init(cls, self, base_kwargs);
    self.attr(KVR_S("wirecaller")) = wirecaller;
    self.attr(KVR_S("source_conn_conf")) = source_conn_conf;
    self.attr(KVR_S("target_conn_conf")) = target_conn_conf;
    self.attr(KVR_S("s3_client")) = self.attr(KVR_S("_create_s3_client"))(source_conn_conf);
    self.attr(KVR_S("current_source_key")) = nb::none();
}

nb::object load_cloud(nb::handle self, const char *conf, const char *paths, const char *into) {
    auto [op, records] = unpack2(
        g("CloudFileStatusLoader")(self.attr(KVR_S("wirecaller")), self.attr(conf)).attr("load")(self.attr(paths)));
    self.attr(into) = records;
    return op;
}

nb::object load_local(nb::handle self) {
    auto [op, records] = unpack2(g("HomeshelfStatusLoader")().attr("load")(self.attr(KVR_S("target_path_list"))));
    self.attr(KVR_S("target_file_status_list")) = records;
    return op;
}

nb::object cloud_target_key(nb::handle target_dir_path, nb::handle source_path, nb::handle source_path_to_cut) {
    nb::object p = nb::borrow(source_path);
    if (PyUnicode_Check(source_path_to_cut.ptr()) && truthy(source_path_to_cut))
        p = p.attr("replace")(source_path_to_cut, "", 1);
    if (truthy(p.attr("startswith")("/"))) p = kvr::slice(p, 1, PY_SSIZE_T_MAX);
    return add(target_dir_path, p);
}

void on_cloud_transfer(nb::handle self, nb::handle transferred_length) {
    nb::object key = self.attr(KVR_S("current_source_key"));
    if (PyUnicode_Check(key.ptr()) && truthy(key))
        self.attr(KVR_S("_send_file_transfer_info"))(key, transferred_length);
}

void copy_transfer(nb::handle self) {
    nb::object sources = self.attr(KVR_S("source_file_status_list"));
    kvr::check(!sources.is_none());
    check_files_count(self, sources);
    nb::object rule = self.attr(KVR_S("_generate_path_for_target"));
    std::optional<FirstByPath> targets;
    for (nb::handle record : sources) {
        nb::object source_path = record.attr(KVR_S("file_path"));
        nb::object source_size = record.attr(KVR_S("file_size"));
        nb::object source_modified = record.attr(KVR_S("file_epoch"));
        nb::object target_path =
            rule(self.attr(KVR_S("target_dir_path")), source_path, self.attr(KVR_S("source_path_to_cut")));
        nb::object found = first_target(self, targets, target_path);
        if (copy_unchanged(self, found, source_path, source_size, source_modified)) continue;
        self.attr(KVR_S("current_source_key")) = source_path;
        nb::dict copy_source;
        copy_source["Bucket"] = self.attr(KVR_S("source_conn_conf")).attr("s3_bucket");
        copy_source["Key"] = source_path;
        self.attr(KVR_S("s3_client"))
            .attr("copy")(copy_source, self.attr(KVR_S("target_conn_conf")).attr("s3_bucket"), target_path,
                          nb::arg("Callback") = self.attr(KVR_S("_on_cloud_transfer")));
        debug(self, fcat({nb::str("Saved file "), target_path}));
    }
}

nb::object local_of_key(nb::handle self, nb::handle key) {
    return self.attr(KVR_S("_generate_path_for_local"))(key, self.attr(KVR_S("target_dir_path")),
                                                        self.attr(KVR_S("source_path_to_cut")));
}

void download_transfer(nb::handle self) {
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
        nb::object os = os_mod();
        nb::object file_dir = os.attr("path").attr("dirname")(target_path);
        if (!truthy(os.attr("path").attr("exists")(file_dir))) os.attr("makedirs")(file_dir);
        self.attr(KVR_S("current_source_key")) = source_path;
        nb::object bucket = self.attr(KVR_S("source_conn_conf")).attr("s3_bucket");
        kvr::check(!bucket.is_none());
        // The client writes a temporary file and renames it into place, so a
        // broken download never leaves a torn file, and a link in the final
        // place is replaced rather than written through.
        self.attr(KVR_S("s3_client"))
            .attr("download_file")(bucket, source_path, target_path,
                                   nb::arg("Callback") = self.attr(KVR_S("_on_cloud_transfer")));
    }
}

const char *tail_sig = "source_path_list: list[str], target_dir_path: str, "
                       "on_file_package_transferred: Optional[Callable[[str, int], None]] = None, "
                       "source_path_to_cut: str | None = None, skip_unmodified_files=True, max_files_count: int = 10000)";

}  // namespace

void add_cloud(kvr::Module &m) {
    kvr::ClassBuilder c(m, "CloudToCloudParcelrelay", nb::make_tuple(g("Parcelrelay")));
    c.def("__init__",
          std::string("(self, wirecaller: WebSocketClient, source_conn_conf: S3ConnConf, target_conn_conf: S3ConnConf, ") +
              tail_sig,
          [](nb::handle self, nb::handle wirecaller, nb::handle source_conn_conf, nb::handle target_conn_conf,
             nb::handle source_path_list, nb::handle target_dir_path, nb::handle on_file_package_transferred,
             nb::handle source_path_to_cut, nb::handle skip_unmodified_files, nb::handle max_files_count) {
              init_cloud("CloudToCloudParcelrelay", self, wirecaller, source_conn_conf, target_conn_conf,
                         six(source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                             skip_unmodified_files, max_files_count));
          });
    c.def("convert_source_paths_to_target_paths", "(self) -> list[str]", key_roots);
    c.def("load_source_file_status", "(self) -> OPResult", [](nb::handle self) {
        return load_cloud(self, "source_conn_conf", "source_path_list", "source_file_status_list");
    });
    c.def("load_target_file_status", "(self) -> OPResult", [](nb::handle self) {
        return load_cloud(self, "target_conn_conf", "target_path_list", "target_file_status_list");
    });
    c.def_static("_generate_path_for_target",
                 "(target_dir_path: str, source_path: str, source_path_to_cut: str | None = None)", cloud_target_key);
    c.def("_on_cloud_transfer", "(self, transferred_length: int)", on_cloud_transfer);
    c.def("transfer", "(self)", copy_transfer);
    c.finish();

    kvr::ClassBuilder d(m, "CloudToLocalParcelrelay", nb::make_tuple(g("Parcelrelay")));
    d.def("__init__",
          std::string("(self, wirecaller: WebSocketClient, source_conn_conf: S3ConnConf, "
                      "target_conn_conf: HomeshelfConnConf, ") +
              tail_sig,
          [](nb::handle self, nb::handle wirecaller, nb::handle source_conn_conf, nb::handle target_conn_conf,
             nb::handle source_path_list, nb::handle target_dir_path, nb::handle on_file_package_transferred,
             nb::handle source_path_to_cut, nb::handle skip_unmodified_files, nb::handle max_files_count) {
              init_cloud("CloudToLocalParcelrelay", self, wirecaller, source_conn_conf, target_conn_conf,
                         six(source_path_list, target_dir_path, on_file_package_transferred, source_path_to_cut,
                             skip_unmodified_files, max_files_count));
          });
    d.def("convert_source_paths_to_target_paths", "(self) -> list[str]", [](nb::handle self) {
        nb::list result;
        nb::object rule = self.attr(KVR_S("_generate_path_for_local"));
        for (nb::handle entry : self.attr(KVR_S("source_path_list")))
            result.append(rule(nb::arg("node_path") = entry, nb::arg("client_path") = self.attr(KVR_S("target_dir_path")),
                               nb::arg("node_path_to_cut") = self.attr(KVR_S("source_path_to_cut"))));
        return result;
    });
    d.def("load_source_file_status", "(self)", [](nb::handle self) {
        return load_cloud(self, "source_conn_conf", "source_path_list", "source_file_status_list");
    });
    d.def("load_target_file_status", "(self)", load_local);
    d.def("transfer", "(self)", download_transfer);
    d.def("_on_cloud_transfer", "(self, transferred_length: int)", on_cloud_transfer);
    d.finish();
}

}  // namespace parcelrelay
