// InstanceFilesManager: the credential files of one worker (server root CA,
// app user PEM, key-pair file, SSH connect script), kept in a folder per
// worker under the configuration's instances folder.
//
// Those files served workers that ran on machine images, which are retired:
// the configuration's instances-folder getter always raises the retirement
// error, and every operation here starts by asking for that folder, so each
// one fails before it touches any file or runs anything. The class keeps its
// interface for the callers that still name it.
#include "instance_files.hpp"

namespace berthshelf {

namespace {

const char *const RETIRED_MSG = "Kelvara AI is sunsetting AWS AMI workers. Please use Kubernetes";

// The worker's folder: the first step of every operation.
nb::object instance_dir(nb::handle self, nb::handle uuid) {
    nb::object root = self.attr(KVR_S("basetuning")).attr(KVR_S("get_instances_dir"))();
    nb::object dir = kvr::os_path().attr("join")(root, uuid);
    kvr::import_attr("os", "makedirs")(dir, nb::arg("mode") = 0700, nb::arg("exist_ok") = true);
    return dir;
}

// Writing, copying or deleting worker files in the retired layout is never
// done, even should a folder be returned.
[[noreturn]] void retired() { kvr::raise(PyExc_NotImplementedError, RETIRED_MSG); }

void files_init(nb::handle self) {
    self.attr(KVR_S("logger")) = kvr::g("get_logger")(kvr::g("Log").attr("CORE"));
    self.attr(KVR_S("basetuning")) = kvr::g("Basetuning")();
}

// A file of the worker's folder, one getter per file name.
template <const char *FileName> nb::object file_in_dir(nb::handle self, nb::handle uuid) {
    return kvr::os_path().attr("join")(self.attr(KVR_S("get_instance_dir"))(uuid), nb::str(FileName));
}
constexpr char SRV_ROOT_CA[] = "srv_root_ca.pem";
constexpr char APP_USER[] = "app_user.pem";
constexpr char KEY_PAIR[] = "key_pair.pem";

nb::object certificate_full_paths(nb::handle self, nb::handle uuid) {
    nb::object ca = self.attr(KVR_S("_get_srv_root_ca_pem_full_path"))(uuid);
    nb::object app = self.attr(KVR_S("_get_app_user_pem_full_path"))(uuid);
    nb::object key = self.attr(KVR_S("_get_key_pair_pem_instance_full_path"))(uuid);
    return nb::make_tuple(ca, app, key);
}

[[noreturn]] void save_certificates(nb::handle self, nb::handle uuid, nb::handle, nb::handle, nb::handle) {
    self.attr(KVR_S("get_certificate_full_paths"))(uuid);
    retired();
}

[[noreturn]] nb::object save_ssh_connection_file(nb::handle self, nb::handle uuid, nb::handle, nb::handle,
                                                 nb::handle) {
    self.attr(KVR_S("get_instance_dir"))(uuid);
    retired();
}

[[noreturn]] void delete_instance_dir(nb::handle self, nb::handle uuid) {
    self.attr(KVR_S("get_instance_dir"))(uuid);
    retired();
}

nb::object key_pair_pem_content(nb::handle self, nb::handle uuid) {
    nb::object path = self.attr(KVR_S("_get_key_pair_pem_instance_full_path"))(uuid);
    if (!kvr::path_exists(path)) return nb::none();
    return kvr::import_attr("pathlib", "Path")(path).attr("read_text")(nb::arg("encoding") = "utf-8");
}

}  // namespace

void add_instance_files(kvr::Module &m) {
    kvr::ClassBuilder c(m, "InstanceFilesManager");
    c.doc("Credential files of a worker that ran on a machine image (retired).");

    c.def("__init__", "(self)", files_init);
    c.def("get_instance_dir", "(self, uuid: str) -> str", instance_dir);
    c.def("_get_srv_root_ca_pem_full_path", "(self, uuid: str) -> str", file_in_dir<SRV_ROOT_CA>);
    c.def("_get_app_user_pem_full_path", "(self, uuid: str) -> str", file_in_dir<APP_USER>);
    c.def("_get_key_pair_pem_instance_full_path", "(self, uuid: str) -> str", file_in_dir<KEY_PAIR>);
    c.def("get_certificate_full_paths", "(self, uuid: str) -> tuple[str, str, str]", certificate_full_paths);
    c.def("save_certificates",
          "(self, uuid: str, srv_rootCA_pem: str, app_user_pem: str, key_pair_full_path: str) -> None",
          save_certificates);
    c.def("save_ssh_connection_file",
          "(self, uuid: str, dns: str, strict_host_checking: bool = False, is_local_container: bool = False) -> str",
          save_ssh_connection_file);
    c.def("delete_instance_dir", "(self, uuid: str) -> None", delete_instance_dir);
    c.def("get_key_pair_pem_content", "(self, uuid: str) -> str | None", key_pair_pem_content);
    c.finish();
}

}  // namespace berthshelf
