// KeyPairManager: the key pairs of a cloud account for workers started from
// machine images. Retired whole: every member raises "AWS AMIs are retired"
// once its arguments are accepted; nothing is read, written or logged.
#include "key_pairs.hpp"

namespace sealwarden {

namespace {
// The single place that sets the exception type and the message. Callers see a Python SystemError,
// so code that catches only ValueError or RuntimeError will not stop it.
[[noreturn]] void retired() { kvr::raise(PyExc_SystemError, "AWS AMIs are retired"); }
// One handler serves every signature below because it ignores the call's arguments. The nb::object
// return type is there for the binding only; no value is ever returned.
[[noreturn]] nb::object raising(const kvr::Call &) { retired(); }
}  // namespace

void add_key_pairs(kvr::Module &m) {
    kvr::ClassBuilder c(m, "KeyPairManager");
    c.doc("Key pairs of a cloud account (retired).");
    // The two prefixes are plain class attributes, so they can still be read without raising.
    // "temp_kelvara" does not begin with "kelvara", so a starts-with test can tell the two kinds
    // of name apart.
    c.attr("START_STR", nb::str("kelvara"));
    c.attr("TEMP_START_STR", nb::str("temp_kelvara"));
    // Since construction itself raises, the instance methods below are out of reach in ordinary
    // use; the static ones can still be called on the class and raise there.
    c.def("__init__", "(self, key_pairs_dir: str)", raising);
    c.def_static("is_key_pair_temp", "(key_pair_name: str) -> bool", raising);
    // The annotation names in these signatures, such as CloudRegion and OPResult, are those that
    // module.cpp imports before it calls this function.
    c.def("get_latest_key_pair_name_and_path",
          "(self, region: CloudRegion, auth: CloudAuth, username: Optional[str], is_temp: bool = False) "
          "-> Tuple[Optional[str], Optional[str], OPResult]",
          raising);
    c.def("_get_key_pair_full_path", "(self, key_pair_name: str) -> str", raising);
    c.def_static("_create_key_pair_name_with_try_count", "(key_pair_name_prefix: str, try_count: int) -> str",
                 raising);
    c.def("_get_latest_key_pair_name_prefix", "(self, region: CloudRegion, username: Optional[str], is_temp: bool)",
          raising);
    c.def_static("__get_file_which_starts_with", "(folder_path: str, file_name_starts_with: str) -> Optional[str]",
                 raising);
    c.def("_create_new_key_pair",
          "(self, region: CloudRegion, auth: CloudAuth, key_pair_name: str, username: Optional[str]) "
          "-> Tuple[Optional[str], OPResult]",
          raising);
    c.def("delete_key_pair", "(self, region: CloudRegion, auth: CloudAuth, key_pair_name: str)", raising);
    c.def_static("_get_key_pair_name_prefix_for",
                 "(region: CloudRegion, username: Optional[str], year: int, month: int, is_temp: bool) -> str",
                 raising);
    c.finish();
}

}  // namespace sealwarden
