// Cloud account profiles. The profile record is retired: constructing one
// and every member of its own raise "AWS AMIs are retired" once the
// arguments are accepted (the constructor stores nothing, so no message
// echoes a secret key). The manager still reads and writes the
// "cloud_config_" sections through the process-wide user configuration; any
// stored profile has to pass through the retired record, so those paths
// raise or log as the record does, and only the empty list can be written.
#include "profiles.hpp"

namespace skytuning {

using namespace kvr::py;

namespace {

kvr::Globals g;

[[noreturn]] void retired() { kvr::raise(PyExc_SystemError, "AWS AMIs are retired"); }

void log_exc(nb::handle self, const char *level, const char *msg) {
    self.attr("logger").attr(level)(msg, nb::arg("exc_info") = true);
}

void add_record(kvr::Module &m) {
    kvr::ClassBuilder c(m, "Skytuning");
    c.doc("A cloud account profile (retired).");
    c.def("__init__",
          "(self, cloud: str = 'AWS', profile: Optional[str] = None, account_id: Optional[str] = None, "
          "user_name: Optional[str] = None, access_key: Optional[str] = None, secret_key: Optional[str] = None, "
          "cloud_region_name: Optional[str] = None, instance_profile_name: Optional[str] = None, "
          "mfa_device: Optional[str] = None)",
          [](const kvr::Call &) { retired(); });
    c.def_property("is_ready", [](nb::handle) -> nb::object { retired(); }, static_cast<const char *>(nullptr), "bool");
    c.def("set_skytuning_cloud_region", "(self)", [](nb::handle) { retired(); });
    c.def("to_conf_dict", "(self) -> dict", [](nb::handle) -> nb::object { retired(); });
    c.def_static("from_conf_dict", "(config_dict: Optional[dict]) -> Optional[Skytuning]",
                 [](nb::handle) -> nb::object { retired(); });
    c.def("__key", "(self)", [](nb::handle) { retired(); });
    c.def("__hash__", "(self) -> int",
          [](nb::handle self) { return kvr::ClassBuilder::builtin("hash")(self.attr("_Skytuning__key")()); });
    c.def_property("unique_id", [](nb::handle self) { return to_str(self.attr("__hash__")()); },
                   static_cast<const char *>(nullptr), "str");
    c.def("__eq__", "(self, other: Skytuning)", [](nb::handle self, nb::handle other) -> nb::object {
        if (!is_instance(other, g("Skytuning")))
            kvr::raise(PyExc_AttributeError, "'other' must be type of Skytuning");
        nb::object a = self.attr("unique_id"), b = other.attr("unique_id");
        return nb::bool_(eq(a, b));
    });
    c.finish();
}

void add_manager(kvr::Module &m) {
    kvr::ClassBuilder c(m, "SkytuningManager");
    c.doc("The cloud account profiles stored in core.conf.");
    c.def("__init__", "(self)", [](nb::handle self) {
        self.attr(KVR_S("basetuning")) = g("basetuning_glbl");
        self.attr(KVR_S("logger")) = g("get_logger")(g("Log").attr("CORE"));
        self.attr("_startup")();
    });
    c.def("_startup", "(self) -> None", [](nb::handle self) {
        kvr::try_except([&]() { self.attr("get_default_skytuning")(); },
                        [&](nb::python_error &) { log_exc(self, "error", "Could not startup SkytuningManager"); });
    });
    c.def("_startup_with", "(self, skytuning: Skytuning)", [](nb::handle, nb::handle) { retired(); });
    c.def("from_profile", "(self, profile: str) -> Optional[Skytuning]",
          [](nb::handle, nb::handle) -> nb::object { retired(); });
    c.def("get_default_skytuning", "(self) -> Optional[Skytuning]", [](nb::handle self) -> nb::object {
        return kvr::try_except(
            [&]() -> nb::object {
                nb::object conf = self.attr("basetuning").attr("cloud_default_config");
                if (conf.is_none()) return nb::none();
                return g("Skytuning").attr("from_conf_dict")(conf);
            },
            [&](nb::python_error &) -> nb::object {
                log_exc(self, "warning", "Could not get default skytuning");
                return nb::none();
            });
    });
    c.def("get_skytuning", "(self, region: CloudRegion) -> Optional[Skytuning]",
          [](nb::handle self, nb::handle region) -> nb::object {
              nb::object profiles = self.attr("get_cloud_config_list")();
              for (nb::handle p : profiles) {
                  nb::object r = p.attr("cloud_region");
                  if (eq(r, region)) return nb::borrow(p);
              }
              return nb::none();
          });
    c.def("get_cloud_config_list", "(self) -> List[Skytuning]", [](nb::handle self) {
        nb::list out;
        nb::object stored = self.attr("basetuning").attr("cloud_config_list");
        if (stored.is_none()) return out;
        nb::object from_conf = g("Skytuning").attr("from_conf_dict");
        for (nb::handle d : stored) {
            nb::object p = from_conf(d);
            if (!p.is_none()) out.append(p);
        }
        return out;
    });
    c.def("set_cloud_config_list", "(self, skytuning_list: List[Skytuning], default_index: Optional[int] = None) -> None",
          [](nb::handle self, nb::handle profiles, nb::handle default_index) {
              // Every profile is turned into its stored form before anything is written.
              nb::list dicts;
              for (nb::handle p : profiles) {
                  nb::object d = p.attr("to_conf_dict")();
                  dicts.append(d);
              }
              nb::object conf = self.attr("basetuning");
              conf.attr("cloud_config_list") = dicts;
              if (!default_index.is_none()) conf.attr("cloud__default_config_index") = default_index;
          });
    c.def("delete_cloud_config", "(self, skytuning: Skytuning) -> bool", [](nb::handle self, nb::handle profile) {
        kvr::check(!profile.is_none(), "You must provide a skytuning to delete");
        nb::object remaining = self.attr("get_cloud_config_list")();
        nb::object profiles = self.attr("get_cloud_config_list")();
        bool found = false, was_default = false;
        Py_ssize_t pos = 0;
        for (nb::handle p : profiles) {
            if (eq(p, profile)) {
                found = true;
                nb::object index = self.attr("basetuning").attr("cloud__default_config_index");
                was_default = !index.is_none() && eq(index, nb::int_(pos));
                break;
            }
            ++pos;
        }
        if (!found) return false;
        remaining.attr("remove")(profile);
        nb::object new_default = nb::none();
        if (was_default) new_default = nb::int_(length(remaining) > 0 ? 0 : -1);
        self.attr("set_cloud_config_list")(remaining, new_default);
        return true;
    });
    c.finish();
}

}  // namespace

void add_profiles(kvr::Module &m) {
    g.set(m.globals());
    add_record(m);
    add_manager(m);
}

}  // namespace skytuning
