// Parcelrelay: the state every transfer handler shares, progress reports,
// the local path of a worker path or object key, and the object storage
// client.
#include "common.hpp"

#include <kvr/addresses.hpp>
#include <kvr/fetched.hpp>

namespace parcelrelay {

namespace {

void init(nb::handle self, nb::handle source_path_list, nb::handle target_dir_path,
          nb::handle on_file_package_transferred, nb::handle source_path_to_cut, nb::handle skip_unmodified_files,
          nb::handle max_files_count) {
    self.attr(KVR_S("logger")) = kvr::g("get_logger")(kvr::g("Log").attr("CORE"));
    self.attr(KVR_S("basetuning")) = kvr::g("basetuning_glbl");
    self.attr(KVR_S("source_path_list")) = source_path_list;
    self.attr(KVR_S("target_dir_path")) = target_dir_path;
    self.attr(KVR_S("on_file_package_transferred")) = on_file_package_transferred;
    self.attr(KVR_S("source_path_to_cut")) = source_path_to_cut;
    self.attr(KVR_S("skip_unmodified_files")) = skip_unmodified_files;
    self.attr(KVR_S("source_file_status_list")) = nb::none();
    self.attr(KVR_S("target_file_status_list")) = nb::none();
    // The subclass's conversion runs before max_files_count and the
    // subclass's own fields exist.
    self.attr(KVR_S("target_path_list")) = self.attr(KVR_S("convert_source_paths_to_target_paths"))();
    self.attr(KVR_S("max_files_count")) = max_files_count;
}

void send_file_transfer_info(nb::handle self, nb::handle file_path, nb::handle transferred_length) {
    nb::object callback = self.attr(KVR_S("on_file_package_transferred"));
    if (truthy(callback)) callback(file_path, transferred_length);
}

nb::object generate_path_for_local(nb::handle node_path, nb::handle client_path, nb::handle node_path_to_cut) {
    nb::object p = nb::borrow(node_path);
    if (PyUnicode_Check(node_path_to_cut.ptr()) && truthy(node_path_to_cut))
        p = p.attr("replace")(node_path_to_cut, "", 1);
    if (truthy(p.attr("startswith")("/"))) p = kvr::slice(p, 1, PY_SSIZE_T_MAX);
    if (truthy(kvr::g("OSHelper").attr("is_windows")())) p = p.attr("replace")("/", "\\");
    return kvr::os_path().attr("join")(client_path, p);
}

nb::object create_s3_client(nb::handle self, nb::handle conn_conf) {
    // The settings are read first, in the order the client takes them: a
    // record that lacks them fails before the object storage packages are
    // imported. Those are bound on first use (lazy rows of the import
    // table), so loading this module never imports them.
    nb::object region = conn_conf.attr("aws_region");
    nb::object key_id = conn_conf.attr("aws_access_key_id");
    nb::object secret = conn_conf.attr("aws_secret_access_key");
    nb::object tuning = self.attr(KVR_S("basetuning"));
    nb::object session = kvr::g("Session")();
    bool verify = !truthy(tuning.attr("network__bypass_ssl_verification"));
    nb::object proxies = nb::none();
    if (truthy(tuning.attr("proxy_enabled"))) {
        auto [http, https] = kvr::unpack<2>(tuning.attr("get_proxy_conf_tuple")());
        nb::dict d;
        d["http"] = http;
        d["https"] = https;
        proxies = d;
    }
    // The client signs its requests with the keys and sends them through the
    // proxies of the settings or the environment, with the proxies' own
    // credentials: an address read as two hosts would take them to the one
    // nobody reads.
    kvr::refuse_two_proxy_readings(nb::none(), proxies, "The object storage proxy");
    // One retry, whose pause (a second at most) cannot carry a transfer far
    // past its bound.
    nb::dict retries;
    retries["mode"] = "standard";
    retries["total_max_attempts"] = 2;
    nb::object config = proxies.is_none() ? kvr::g("Config")(nb::arg("retries") = retries)
                                          : kvr::g("Config")(nb::arg("proxies") = proxies, nb::arg("retries") = retries);
    // Certificates checked: verify left to the client (None), which then
    // trusts its configuration's ca_bundle (AWS_CA_BUNDLE, the shared
    // configuration file), else REQUESTS_CA_BUNDLE, as a plain client does.
    nb::object client = session.attr("client")("s3", nb::arg("region_name") = region,
                                               nb::arg("aws_access_key_id") = key_id,
                                               nb::arg("aws_secret_access_key") = secret, nb::arg("config") = config,
                                               nb::arg("verify") = verify ? nb::object(nb::none()) : nb::object(nb::bool_(false)));
    // The endpoint comes from the environment or the shared configuration
    // file; the same holds for it as for the proxies. Every request goes
    // through the gateway.
    return kvr::storage_through_gateway(kvr::checked_storage_client(client, "The object storage endpoint"));
}

}  // namespace

void add_base(kvr::Module &m) {
    kvr::ClassBuilder c = kvr::abstract_class(m, "Parcelrelay", nb::make_tuple(kvr::g("ABC")));
    c.def("__init__",
          "(self, source_path_list: list[str], target_dir_path: str, "
          "on_file_package_transferred: Optional[Callable[[str, int], None]] = None, "
          "source_path_to_cut: str | None = None, skip_unmodified_files=True, max_files_count: int = 10000)",
          init);
    c.def_abstract("convert_source_paths_to_target_paths", "(self) -> list[str]", [](nb::handle) {});
    c.def_abstract("load_source_file_status", "(self) -> OPResult", [](nb::handle) {});
    c.def_abstract("load_target_file_status", "(self) -> OPResult", [](nb::handle) {});
    c.def_abstract("transfer", "(self)", [](nb::handle) {});
    c.def("_send_file_transfer_info", "(self, file_path: str, transferred_length: int)", send_file_transfer_info);
    c.def_static("_generate_path_for_local", "(node_path: str, client_path: str, node_path_to_cut: str | None = None)",
                 generate_path_for_local);
    c.def("_create_s3_client", "(self, conn_conf: S3ConnConf)", create_s3_client);
    c.finish();
}

}  // namespace parcelrelay
