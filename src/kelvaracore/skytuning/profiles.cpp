// Cloud account profiles. The profile record is retired: constructing one
// and every member of its own raise "AWS AMIs are retired" once the
// arguments are accepted (the constructor stores nothing, so no message
// echoes a secret key). The manager still reads and writes the
// "cloud_config_" sections through the process-wide user configuration; any
// stored profile has to pass through the retired record, so those paths
// raise or log as the record does, and only the empty list can be written.
#include "profiles.hpp"

namespace skytuning {

namespace {

// Registers a profile record whose operations end in this SystemError and a manager that works on
// the raw dicts held by basetuning_glbl. The manager's reads pass each stored dict to
// Skytuning.from_conf_dict and its writes call to_conf_dict on each profile, so both directions
// meet the record. Its constructor must set basetuning and logger before calling _startup, which
// uses them. Deleting reads the list, looks for the profile and writes the rest back through
// set_cloud_config_list.
[[noreturn]] void retired() { kvr::raise(PyExc_SystemError, "AWS AMIs are retired"); }

// --- Skytuning: every member of its own raises once its arguments are accepted.

void record_init(const kvr::Call &) { retired(); }
// Serves the property getter, the instance methods and the static from_conf_dict alike, as each
// passes exactly one argument: self, or the config dict for the static one.
[[noreturn]] nb::object record_retired(nb::handle) { retired(); }

nb::object record_hash(nb::handle self) {
    // Uses the name Python gives a private __key method inside class Skytuning. That method
    // raises, so the error travels on through hash, unique_id and equality.
    return kvr::ClassBuilder::builtin("hash")(self.attr("_Skytuning__key")());
}

nb::object unique_id(nb::handle self) { return to_str(self.attr("__hash__")()); }

nb::object record_eq(nb::handle self, nb::handle other) {
    // Comparing with another type, None included, raises AttributeError instead of giving False.
    // The check comes first, so unique_id is read only on records.
    if (!is_instance(other, kvr::g("Skytuning")))
        kvr::raise(PyExc_AttributeError, "'other' must be type of Skytuning");
    nb::object a = self.attr("unique_id"), b = other.attr("unique_id");
    return nb::bool_(eq(a, b));
}

void add_record(kvr::Module &m) {
    kvr::ClassBuilder c(m, "Skytuning");
    c.doc("A cloud account profile (retired).");
    c.def("__init__",
          "(self, cloud: str = 'AWS', profile: Optional[str] = None, account_id: Optional[str] = None, "
          "user_name: Optional[str] = None, access_key: Optional[str] = None, secret_key: Optional[str] = None, "
          "cloud_region_name: Optional[str] = None, instance_profile_name: Optional[str] = None, "
          "mfa_device: Optional[str] = None)",
          record_init);
    c.def_property("is_ready", record_retired, static_cast<const char *>(nullptr), "bool");
    c.def("set_skytuning_cloud_region", "(self)", record_retired);
    c.def("to_conf_dict", "(self) -> dict", record_retired);
    c.def_static("from_conf_dict", "(config_dict: Optional[dict]) -> Optional[Skytuning]", record_retired);
    c.def("__key", "(self)", record_retired);
    c.def("__hash__", "(self) -> int", record_hash);
    c.def_property("unique_id", unique_id, static_cast<const char *>(nullptr), "str");
    c.def("__eq__", "(self, other: Skytuning)", record_eq);
    c.finish();
}

// --- SkytuningManager.

void manager_init(nb::handle self) {
    self.attr(KVR_S("basetuning")) = kvr::g("basetuning_glbl");
    self.attr(KVR_S("logger")) = kvr::g("get_logger")(kvr::g("Log").attr("CORE"));
    // Runs last because it needs both attributes above: the configuration to read from and the
    // logger for failures.
    self.attr("_startup")();
}

void startup(nb::handle self) {
    // get_default_skytuning already handles errors from reading the profile; this outer handler
    // catches what still escapes, so that creating the manager does not fail.
    kvr::try_except([&]() { self.attr("get_default_skytuning")(); },
                    [&](nb::python_error &) {
                        kvr::log(self.attr("logger"), "error", "Could not startup SkytuningManager", true);
                    });
}

[[noreturn]] nb::object manager_retired(nb::handle, nb::handle) { retired(); }

nb::object get_default_skytuning(nb::handle self) {
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object conf = self.attr("basetuning").attr("cloud_default_config");
            // Without a stored default the record is not touched and nothing is logged. With one,
            // from_conf_dict raises, the handler logs a warning, and the result is None as well.
            if (conf.is_none()) return nb::none();
            return kvr::g("Skytuning").attr("from_conf_dict")(conf);
        },
        [&](nb::python_error &) -> nb::object {
            kvr::log(self.attr("logger"), "warning", "Could not get default skytuning", true);
            return nb::none();
        });
}

nb::object get_skytuning(nb::handle self, nb::handle region) {
    // Not wrapped in a handler, so with any profile stored the record's error reaches the caller;
    // with none stored the result is None.
    nb::object profiles = self.attr("get_cloud_config_list")();
    for (nb::handle p : profiles) {
        nb::object r = p.attr("cloud_region");
        if (eq(r, region)) return nb::borrow(p);
    }
    return nb::none();
}

// Builds a new list on each call, which callers may change without touching the configuration;
// delete_cloud_config relies on this.
nb::list get_cloud_config_list(nb::handle self) {
    nb::list out;
    nb::object stored = self.attr("basetuning").attr("cloud_config_list");
    if (stored.is_none()) return out;
    nb::object from_conf = kvr::g("Skytuning").attr("from_conf_dict");
    for (nb::handle d : stored) {
        nb::object p = from_conf(d);
        // A dict for which from_conf_dict returns None is left out, so the result can be shorter
        // than the stored list.
        if (!p.is_none()) out.append(p);
    }
    return out;
}

void set_cloud_config_list(nb::handle self, nb::handle profiles, nb::handle default_index) {
    // Every profile is turned into its stored form before anything is written.
    nb::list dicts;
    // A profile that fails to convert ends the call here, with both the stored list and the
    // default index unchanged.
    for (nb::handle p : profiles) {
        nb::object d = p.attr("to_conf_dict")();
        dicts.append(d);
    }
    nb::object conf = self.attr("basetuning");
    conf.attr("cloud_config_list") = dicts;
    // None means keep the stored index; any other value, -1 included, is written.
    if (!default_index.is_none()) conf.attr("cloud__default_config_index") = default_index;
}

bool delete_cloud_config(nb::handle self, nb::handle profile) {
    kvr::check(!profile.is_none(), "You must provide a skytuning to delete");
    // Read twice to get two separate lists: the search walks one while the removal shortens the
    // other.
    nb::object remaining = self.attr("get_cloud_config_list")();
    nb::object profiles = self.attr("get_cloud_config_list")();
    bool found = false, was_default = false;
    Py_ssize_t pos = 0;
    for (nb::handle p : profiles) {
        if (eq(p, profile)) {
            found = true;
            nb::object index = self.attr("basetuning").attr("cloud__default_config_index");
            // Compares the position, counted from 0, with the stored index: the second profile is
            // the default when the index is 1.
            was_default = !index.is_none() && eq(index, nb::int_(pos));
            break;
        }
        ++pos;
    }
    if (!found) return false;
    // Removes the first equal entry, the same one at which the search stopped.
    remaining.attr("remove")(profile);
    nb::object new_default = nb::none();
    // With profiles A, B, C and index 1, deleting B leaves A, C and makes A the default with index
    // 0. Deleting the only profile gives -1. If the deleted one was not the default, None is
    // passed and the index is not written.
    if (was_default) new_default = nb::int_(length(remaining) > 0 ? 0 : -1);
    self.attr("set_cloud_config_list")(remaining, new_default);
    return true;
}

void add_manager(kvr::Module &m) {
    kvr::ClassBuilder c(m, "SkytuningManager");
    c.doc("The cloud account profiles stored in core.conf.");
    c.def("__init__", "(self)", manager_init);
    c.def("_startup", "(self) -> None", startup);
    // Shares one function with from_profile, since both take self and a single argument.
    c.def("_startup_with", "(self, skytuning: Skytuning)", manager_retired);
    c.def("from_profile", "(self, profile: str) -> Optional[Skytuning]", manager_retired);
    c.def("get_default_skytuning", "(self) -> Optional[Skytuning]", get_default_skytuning);
    c.def("get_skytuning", "(self, region: CloudRegion) -> Optional[Skytuning]", get_skytuning);
    c.def("get_cloud_config_list", "(self) -> List[Skytuning]", get_cloud_config_list);
    c.def("set_cloud_config_list", "(self, skytuning_list: List[Skytuning], default_index: Optional[int] = None) -> None",
          set_cloud_config_list);
    c.def("delete_cloud_config", "(self, skytuning: Skytuning) -> bool", delete_cloud_config);
    c.finish();
}

}  // namespace

void add_profiles(kvr::Module &m) {
    add_record(m);
    add_manager(m);
}

}  // namespace skytuning
