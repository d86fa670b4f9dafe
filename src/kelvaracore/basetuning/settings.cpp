// Basetuning: the typed settings of core.conf (construction, the settings
// catalogue, saved region logins, cloud configurations and defined
// connections). The proxy and network members live in network.cpp.
#include "settings.hpp"

#include "common.hpp"
#include "store.hpp"

namespace basetuning {

namespace {

// Looks the type up by name among the interpreter's builtins. The result serves twice in most
// getters: it tells `_get` which type is wanted, and it is then called to convert what comes back.
nb::object T(const char *name) { return builtins().attr(name); }

// Guarded read: the value of `_get`, converted once more to `key_type`, or
// `fallback` on any failure.
nb::object guarded(nb::handle self, const char *section, const char *key, const char *key_type,
                   nb::handle fallback) {
    // The type lookup, the read and the second conversion all sit inside the guard, so a Python
    // error in any of them ends in the fallback. No log line is written here and the fallback is
    // not stored, so a caller cannot tell it from a saved value that happens to be equal.
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object t = T(key_type);
            return t(get_value(self, section, key, t));
        },
        [&](nb::python_error &) -> nb::object { return nb::borrow(fallback); });
}

// Makes a Python callable that holds the bound and the operator. The value is the left operand:
// with bound 20 and Py_GE, 20 passes and 19 does not. The comparison reports failure as -1 with an
// error set, hence the check before the result is read as true or false.
nb::object bound_test(long bound, int op, const char *name) {
    return kvr::function(name, "(value) -> bool", [bound, op](nb::handle v) {
        nb::int_ b(bound);
        return kvr::checked(PyObject_RichCompareBool(v.ptr(), b.ptr(), op)) == 1;
    });
}

// The lower operator is a parameter because chunk sizes exclude their lower bound while disk sizes
// include theirs; the upper bound is inclusive for both. Each message must stay beside the test it
// explains.
nb::object pairs(long low, int low_op, const char *low_msg, long high, const char *high_msg) {
    return nb::make_tuple(nb::make_tuple(bound_test(low, low_op, "at_least"), nb::str(low_msg)),
                          nb::make_tuple(bound_test(high, Py_LE, "at_most"), nb::str(high_msg)));
}

// Validator pairs (test, message), made once and kept for the process.
nb::handle chunk_validators() {
    // Lower bound excluded, upper bound included: 0 fails the first test, 1 and 1000 pass both,
    // 1001 fails the second.
    static kvr::Lazy v(+[]() { return pairs(0, Py_GT, "Must be > 0", 1000, "Must be <= 1000"); });
    return v.get();
}

nb::handle cpu_disk_validators() {
    // The lower bound of 20 is repeated as the floor in cpu_node_disk_size; change the two
    // together, or values between them would pass one check and be altered by the other.
    static kvr::Lazy v(+[]() { return pairs(20, Py_GE, "Must be >= 20", 100000, "Must be <= 100000"); });
    return v.get();
}

nb::handle gpu_disk_validators() {
    // The 60 here is repeated as the floor in gpu_node_disk_size, in the same way as the CPU
    // bound.
    static kvr::Lazy v(+[]() { return pairs(60, Py_GE, "Must be >= 60", 100000, "Must be <= 100000"); });
    return v.get();
}

// Compared as interpreter integers: a stored value may exceed any C++ integer.
bool less_than(nb::handle v, long bound) {
    // Strict comparison: a value equal to the bound gives false, so floor_int returns a stored 20
    // as it is when the floor is 20.
    nb::int_ b(bound);
    return kvr::checked(PyObject_RichCompareBool(v.ptr(), b.ptr(), Py_LT)) == 1;
}

// Unlike guarded, this has no fallback: an error raised by `_get` or by the conversion reaches
// whoever reads the property.
nb::object plain_int(nb::handle self, const char *key, nb::handle validators) {
    return T("int")(get_value(self, "cloud", key, T("int"), validators));
}

// Raises a value that is too small and leaves the rest alone: with floor 20, a read of 10 gives 20
// and a read of 50 gives 50. Nothing is clamped at the upper end here, and the raised value is
// returned without being saved.
nb::object floor_int(nb::handle self, const char *key, nb::handle validators, long floor) {
    nb::object v = plain_int(self, key, validators);
    if (less_than(v, floor)) return nb::int_(floor);
    return v;
}

// Folder of the loaded module file, which holds the default core.conf (read
// once, while the module loads and makes its settings object).
nb::object default_config_dir(nb::handle) {
    // The path is made absolute before its folder is taken. A bare relative file name would
    // otherwise give an empty folder, and because the result is kept, a later change of the
    // working directory cannot move it.
    static kvr::Lazy dir(+[]() -> nb::object {
        nb::object path = kvr::os_path();
        return nb::str(path.attr("dirname")(path.attr("abspath")(kvr::g("__file__"))));
    });
    return nb::borrow(dir.get());
}

// Read from the module's globals at each call, so the name must be there before a settings object
// is made; module.cpp adds it before it builds the class.
nb::object conf_file_name(nb::handle) { return kvr::g("BASETUNING"); }

// Only composes the path: neither the folder nor the file is created here. The home folder is
// looked up at each read, and a failure to find it is not caught.
nb::object log_path(nb::handle) {
    nb::object home = to_str(kvr::g("Path").attr("home")());
    return kvr::os_path().attr("join")(home, kvr::g("Baseglyphs").attr("CONFIG_DIR"), "logs", "kelvara.log");
}

}  // namespace

// --- construction and file identity ---------------------------------------------

static void add_construction(kvr::ClassBuilder &c, nb::handle conf_base) {
    // The base initialiser is fetched once, while the class is built, and the lambda keeps it
    // alive. `_proxy_enabled` starts as None, meaning not worked out yet: the proxy_enabled
    // property fills it on first read and the proxy host setter refreshes it. Without this line
    // that first read would find no such attribute.
    nb::object base_init = nb::borrow(conf_base).attr("__init__");
    c.def("__init__", "(self)", [base_init](nb::handle self) {
         base_init(self);
         nb::borrow(self).attr("_proxy_enabled") = nb::none();
     })
        .def("get_default_config_dir", "(self) -> str", default_config_dir,
             "Folder of this module, which holds the default core.conf.")
        .def("get_conf_file_name", "(self) -> str", conf_file_name)
        .def_property("log_path", log_path, "Path of the library's log file.", "str");
}

// --- transfer and disk sizes ------------------------------------------------------

static nb::object upload_chunk_mb(nb::handle self) { return plain_int(self, "upload_chunk_mb", chunk_validators()); }

static nb::object download_chunk_mb(nb::handle self) {
    return plain_int(self, "download_chunk_mb", chunk_validators());
}

static nb::object cpu_node_disk_size(nb::handle self) {
    return floor_int(self, "default_cpu_node_disk_size", cpu_disk_validators(), 20);
}

static nb::object gpu_node_disk_size(nb::handle self) {
    return floor_int(self, "default_gpu_node_disk_size", gpu_disk_validators(), 60);
}

void add_sizes(kvr::Module &, kvr::ClassBuilder &c) {
    c.def_property("cloud__upload_chunk_mb", upload_chunk_mb, "Size in MB of the chunks in which files are uploaded.",
                   "int")
        .def_property("cloud__download_chunk_mb", download_chunk_mb,
                      "Size in MB of the chunks in which files are downloaded.", "int")
        .def_property("cloud__default_cpu_node_disk_size", cpu_node_disk_size, "Default disk size of CPU workers.",
                      "int")
        .def_property("cloud__default_gpu_node_disk_size", gpu_node_disk_size, "Default disk size of GPU workers.",
                      "int");
}

// --- cloud configurations, region logins and defined connections --------------------

static nb::object default_config_index(nb::handle self) {
    // None stands for an index that could not be read, and cloud_default_config takes it as no
    // default. A stored -1 is a readable integer and is returned as such; it is
    // cloud_default_config that turns negative numbers away.
    return kvr::try_except(
        [&]() -> nb::object { return T("int")(get_value(self, "cloud", "default_config", T("int"))); },
        [&](nb::python_error &) -> nb::object {
            kvr::log(self.attr("logger"), "warning", "Could not read default config index", true);
            return nb::none();
        });
}

static void set_default_config_index(nb::handle self, nb::handle value) {
    // Works by trial: the new text goes into the working copy, the typed getter reads it back, and
    // the old text returns if that read leaves a validation error. The file is written only after
    // the check.
    nb::object s = nb::borrow(self);
    nb::object config = s.attr("config");
    nb::object section = config["cloud"];
    // The option must exist already, since its present text is what a failed check goes back to.
    // This setter does not create it; a missing "cloud" section fails on the line above.
    if (!contains(section, nb::str("default_config"))) kvr::raise_obj(PyExc_KeyError, nb::str("default_config"));
    // Read raw so that the text can be put back exactly as stored. An interpolated read would turn
    // a doubled '%' into a single one, which the parser would not take back as the same value.
    nb::object kept = config.attr("get")("cloud", "default_config", nb::arg("raw") = true);
    store_text(config, nb::str("cloud"), nb::str("default_config"), to_str(value));
    // Cleared first, because a message left by an earlier read of another setting would make a
    // valid index look refused.
    s.attr("validation_error") = "";
    // The getter catches Python errors and answers None, so the outcome is taken from
    // `validation_error` and not from an exception or the value returned.
    nb::object reread = s.attr("cloud__default_config_index");  // the typed read checks the new text
    (void)reread;
    // A refused index ends quietly: the old text is restored, nothing is noted or saved, and the
    // message stays in `validation_error` for the caller to look at.
    if (truthy(s.attr("validation_error"))) {
        config.attr("set")("cloud", "default_config", kept);
        return;
    }
    // The change is noted before `_save` runs, the order followed by the setters here that write
    // to the parser themselves instead of going through `_save_value`.
    note_written(self, nb::str("cloud"), nb::str("default_config"));
    s.attr("_save")();
}

static nb::list get_k8s_config_list(nb::handle self) {
    // The list is built anew at each call, so appending to it changes nothing in the store until
    // it is handed to save_k8s_config_list. There is no guard: one section that from_dict refuses
    // fails the whole read.
    nb::object from_dict = kvr::g("K8sConfig").attr("from_dict");
    nb::list out;
    for (nb::handle m : nb::borrow(self).attr("_get_section_list")("k8s_config_")) out.append(from_dict(m));
    return out;
}

static nb::list unique_k8s_configs(nb::handle, nb::handle configs) {
    // The last record of a (host_dns, email) pair wins, in the place where
    // the pair first appeared.
    nb::dict table;
    // Relies on a Python dict keeping a key's first position when its value is replaced: records
    // A1, B, A2, with A1 and A2 sharing host and e-mail, come out as A2, B. The records themselves
    // are passed on, not copied.
    for (nb::handle c : configs) {
        nb::object host = c.attr("host_dns"), email = c.attr("email");
        table[nb::make_tuple(host, email)] = c;
    }
    nb::list out;
    for (auto [k, v] : table) out.append(v);
    return out;
}

// A saved login's identity in the file: its host (the address without its
// scheme) and its e-mail address, as `_get_unique_k8s_config_list` keeps one
// login per pair.
static nb::object login_identity(nb::handle entry) {
    // Both schemes are stripped, so the same host saved once with http and once with https counts
    // as one login. A missing e-mail gives None, which still takes part in the comparison.
    nb::object e = nb::borrow(entry);
    nb::object host = e.attr("get")("host_url", "").attr("replace")("https://", "").attr("replace")("http://", "");
    return nb::make_tuple(host, e.attr("get")("email"));
}

// The `key` of a saved login from its section's text, as K8sConfig.key
// makes it: user name, "@" and host.
static nb::object login_key(nb::handle entry) {
    // Built from the user name, not the e-mail used by login_identity: user u1 on host h1 gives
    // "u1@h1". It has to agree with K8sConfig.key, because save_k8s_config_list stores that key as
    // the default while the family rule works the name out again from the section's text. A
    // missing user name is written as the word None.
    nb::object e = nb::borrow(entry);
    nb::object host = e.attr("get")("host_url", "").attr("replace")("https://", "").attr("replace")("http://", "");
    return fcat({e.attr("get")("username", "None"), nb::str("@"), host});
}

// The default region key names a saved login by its key.
static nb::object login_name(nb::handle, nb::handle entry) { return login_key(entry); }

// The default cloud configuration is named by its section's number.
static nb::object section_number(nb::handle number, nb::handle) { return nb::borrow(number); }

// Brings differently written numbers to one spelling, so that "07" and " 7 " both become "7" and
// can be matched with a section's number. Text that is no integer gives None; errors other than
// ValueError pass through.
static nb::object index_name(nb::handle text) {
    return kvr::try_except(
        PyExc_ValueError, [&]() -> nb::object { return to_str(T("int")(text)); },
        [](nb::python_error &) -> nb::object { return nb::none(); });
}

// Runs in a fixed order: drop duplicates, turn each login into a dict and an escaped key, decide
// on the default, stage the sections, then save once. Converting and escaping come first so that
// an unusable login raises while the working copy is still as it was.
static void save_k8s_config_list(nb::handle self, nb::handle configs) {
    nb::object s = nb::borrow(self);
    nb::object unique = s.attr("_get_unique_k8s_config_list")(configs);
    nb::list dicts, keys;
    for (nb::handle c : unique) {
        dicts.append(c.attr("to_dict")());
        keys.append(escape_value(to_str(c.attr("key"))));  // refused before anything changes
    }
    size_t n = nb::len(unique);
    // The last login becomes the default region: the key is written when the
    // save makes it the default in place of one still saved, or saves it anew
    // (a login). A save that leaves the default (a logout of another login)
    // or only removes it keeps the default another process chose meanwhile;
    // the merge keeps the key naming a saved login.
    nb::object config = s.attr("config");
    nb::str section("k8s"), option("default_region_key");
    bool set = false;
    // An empty list has no last login to make the default. The default key is then left alone
    // here, while the empty list is still staged and saved, which is how the final login is
    // removed.
    if (n > 0) {
        nb::object key = keys[(Py_ssize_t)n - 1];
        // The held default is read raw because `keys` holds escaped texts: a key containing "a%b"
        // is "a%%b" on both sides and compares equal.
        bool held = truthy(config.attr("has_section")(section)) && truthy(config.attr("has_option")(section, option));
        nb::object before = held ? nb::object(config.attr("get")(section, option, nb::arg("raw") = true))
                                 : nb::object(nb::str(""));
        // A login counts as new when the last record equals none of those held so far. The
        // question is put before the new list is staged, so the comparison is with the earlier
        // state.
        bool login = !contains(s.attr("get_k8s_config_list")(), unique[nb::int_(n - 1)]);
        // With a and b saved and b the default, saving [a] leaves the key unwritten, as a is not
        // new and b is no longer in the list. Saving [b, a] makes a the default, because b is
        // still there to be replaced. Saving [a, b, c] with a new c makes c the default. A key
        // equal to the held one is never written again.
        set = !eq(before, key) && (login || contains(keys, before));
    }
    stage_section_list(self, nb::str("k8s_config_"), dicts);
    if (set) {
        ensure_section(config, section);
        config.attr("set")(section, option, keys[(Py_ssize_t)n - 1]);
        note_written(self, section, option);
    }
    s.attr("_save")();
    // Compares the number kept with the number given, so the message appears only when duplicates
    // were dropped.
    if (n < nb::len(configs))
        kvr::log(self.attr("logger"), "info", "While saving region info, some regions appeared multiple times. Saved the last one.");
}

static nb::object get_linkledger_confs(nb::handle self) {
    // Looked up at the call and outside the guard, so a failing import reaches the caller as
    // itself and not as the IOError raised below for unreadable data.
    nb::object holder = kvr::import_attr("kelvaracore.conf_model", "DefinedConnectionConfigurations");
    nb::object s = nb::borrow(self);
    nb::object found = kvr::try_except(
        [&]() -> nb::object {
            nb::object config = s.attr("config");
            // A missing section, a missing option and an empty text all mean that nothing is
            // saved, and lead to an empty holder at the end.
            if (!truthy(config.attr("has_section")("connections"))) return nb::none();
            nb::object section = config["connections"];
            if (!contains(section, nb::str("data"))) return nb::none();
            nb::object data = to_str(get_value(self, "connections", "data", T("str")));
            if (!truthy(data)) return nb::none();
            return holder.attr("from_base64_str")(data);
        },
        [&](nb::python_error &e) -> nb::object {
            // Data that is present but cannot be decoded raises, chained to the cause, instead of
            // reading as empty. A caller that adds a connection and saves would otherwise replace
            // the stored ones with its own.
            kvr::raise_from(e, PyExc_IOError, "Could not read defined connections. " + text(e.value()));
        });
    if (!found.is_none()) return found;
    // A new holder with a new list each time, so a caller that fills it does not alter what the
    // next read returns.
    return holder(nb::arg("linkledger_conf_list") = nb::list());
}

static void set_linkledger_confs(nb::handle self, nb::handle value) {
    nb::object s = nb::borrow(self);
    nb::object config = s.attr("config");
    nb::str section("connections");
    ensure_section(config, section);
    // All connections travel as one encoded text in one option, so a save replaces the whole set;
    // there is no way here to update a single connection.
    store_text(config, section, nb::str("data"), nb::borrow(value).attr("to_base64_str")());
    note_written(self, section, nb::str("data"));
    s.attr("_save")();
}

static nb::object cloud_default_config(nb::handle self) {
    nb::object s = nb::borrow(self);
    nb::object index = s.attr("cloud__default_config_index");
    if (index.is_none()) return nb::none();
    // The index becomes part of a section name: 2 gives "cloud_config_2". An index with no such
    // section leads to None rather than an error.
    nb::object name = nb::str("cloud_config_") + to_str(index);
    nb::object config = s.attr("config");
    // The sign is tested as well, so an index of -1 means no default even if a section of that
    // spelling exists.
    if (truthy(config.attr("has_section")(name)) && !less_than(index, 0)) {
        nb::object section = config[name];
        // dict() copies the section, with its values interpolated, so changing the result does not
        // touch the parser.
        return T("dict")(section);
    }
    return nb::none();
}

static nb::object cloud_config_list(nb::handle self) {
    return nb::borrow(self).attr("_get_section_list")("cloud_config_");
}

static void set_cloud_config_list(nb::handle self, nb::handle value) {
    nb::borrow(self).attr("_save_section_list")("cloud_config_", value);
}

static nb::object default_region_key(nb::handle self) {
    return kvr::try_except(
        [&]() -> nb::object { return to_str(get_value(self, "k8s", "default_region_key", T("str"))); },
        [](nb::python_error &) -> nb::object { return nb::str(""); });
}

static void set_default_region_key(nb::handle self, nb::handle value) {
    set_saved(self, "k8s", "default_region_key", value);
}

static void add_cloud_config(nb::handle self, nb::handle d) {
    nb::object s = nb::borrow(self);
    // The property hands out a list and the assignment back is what saves it; appending alone
    // would be lost.
    nb::object configs = s.attr("cloud_config_list");
    configs.attr("append")(d);
    s.attr("cloud_config_list") = configs;
}

static void add_cloud_config_as_default(nb::handle self, nb::handle d) {
    nb::object s = nb::borrow(self);
    s.attr("add_cloud_config")(d);
    // The list is read again after the save and the new entry is its last one: with three
    // configurations its index is 2. The entry is already saved at this point, so if the index
    // setter raises, it remains in the file without being the default.
    s.attr("cloud__default_config_index") = nb::int_((long)nb::len(nb::object(s.attr("cloud_config_list"))) - 1);
}

void add_saved_objects(kvr::Module &mod, kvr::ClassBuilder &c) {
    typed_property(mod, c, "cloud__default_config_index", "int | None", "int", default_config_index,
                   set_default_config_index, "Index of the default cloud configuration, or None.");
    typed_property(mod, c, "cloud_config_list", "list[dict]", "list[dict]", cloud_config_list, set_cloud_config_list,
                   "The saved cloud configurations.");
    typed_property(mod, c, "k8s__default_region_key", "str", "str", default_region_key, set_default_region_key,
                   "Key of the default region's saved login.");
    c.def("get_k8s_config_list", "(self) -> list[K8sConfig]", get_k8s_config_list,
          "The saved region logins, in the order of the file.")
        .def("_get_unique_k8s_config_list", "(self, k8s_config_list: list[K8sConfig]) -> list[K8sConfig]",
             unique_k8s_configs)
        .def("save_k8s_config_list", "(self, k8s_config_list: list[K8sConfig]) -> None", save_k8s_config_list,
             "Save the region logins, one per host and e-mail (the last wins); the last becomes the default region,\n"
             "unless the save leaves the default this object holds or only removes it: then the default another\n"
             "process chose meanwhile stays while its login is saved.");
    typed_property(mod, c, "linkledger_confs", "DefinedConnectionConfigurations", "DefinedConnectionConfigurations",
                   get_linkledger_confs, set_linkledger_confs, "The saved defined connections.");
    c.def_property("cloud_default_config", cloud_default_config, "The default cloud configuration, or None.",
                   "dict | None")
        .def("add_cloud_config", "(self, skytuning_dict: dict) -> None", add_cloud_config)
        .def("add_cloud_config_as_default", "(self, skytuning_dict: dict) -> None", add_cloud_config_as_default);
}

// --- worker numbering, organisation configuration, vendor waits ------------------------

static nb::object latest_node_number(nb::handle self) {
    // Reading this property can write to the file, through the reset below. A failure of that
    // write is dropped, so the getter still answers 0 when the file cannot be saved.
    return kvr::try_except(
        [&]() -> nb::object { return T("int")(get_value(self, "cloud", "latest_node_number", T("int"))); },
        [&](nb::python_error &) -> nb::object {
            // An unreadable counter is reset to 0. The reset stores the
            // value directly: going through the setter would read the
            // counter again and could loop.
            kvr::try_except([&]() { nb::borrow(self).attr("_save_value")("cloud", "latest_node_number", 0); },
                            [](nb::python_error &) {});
            return nb::int_(0);
        });
}

static void set_latest_node_number(nb::handle self, nb::handle value) {
    set_saved(self, "cloud", "latest_node_number", value);
}

static void increment_latest_node_number(nb::handle self) {
    nb::object s = nb::borrow(self);
    // Goes through the property both ways, so an unreadable counter is first reset to 0 and then
    // saved as 1.
    s.attr("cloud__latest_node_number") = s.attr("cloud__latest_node_number") + nb::int_(1);
}

static nb::object refresh_interval(nb::handle self) {
    // The unit appears only in the property's name: the fallback of 1440 minutes is one day.
    return guarded(self, "org_config", "refresh_interval", "int", nb::int_(1440));
}

static void set_refresh_interval(nb::handle self, nb::handle value) {
    set_saved(self, "org_config", "refresh_interval", value);
}

static nb::object hash_value(nb::handle self) { return guarded(self, "org_config", "hash_value", "str", nb::none()); }

static void set_hash_value(nb::handle self, nb::handle value) {
    nb::object s = nb::borrow(self);
    // Escaped before the section is ensured, so that a refused value does not leave a new, empty
    // section in the working copy.
    nb::object escaped = escape_value(value);  // refuses anything but text
    nb::object config = s.attr("config");
    ensure_section(config, nb::str("org_config"));
    config.attr("set")("org_config", "hash_value", escaped);
    note_written(self, nb::str("org_config"), nb::str("hash_value"));
    s.attr("_save")();
}

static nb::object last_check_date(nb::handle self) {
    // None means there is no readable date, and callers have to test for it before calculating
    // with the value.
    return guarded(self, "org_config", "last_check_date", "float", nb::none());
}

static void set_last_check_date(nb::handle self, nb::handle value) {
    nb::borrow(self).attr("_save_value")("org_config", "last_check_date", value);
}

static nb::object always_wait(nb::handle self) {
    return guarded(self, "cloud", "always_wait_until_cloud_vendor_ready", "bool", nb::bool_(false));
}

static nb::object never_wait(nb::handle self) {
    return guarded(self, "cloud", "never_wait_until_cloud_vendor_ready", "bool", nb::bool_(false));
}

void add_counters(kvr::Module &mod, kvr::ClassBuilder &c) {
    typed_property(mod, c, "cloud__latest_node_number", "int", "int", latest_node_number, set_latest_node_number,
                   "Number of the latest worker node.");
    c.def("increment_cloud_latest_node_number", "(self)", increment_latest_node_number);
    typed_property(mod, c, "org_config__refresh_interval_in_minutes", "int", "int", refresh_interval,
                   set_refresh_interval);
    typed_property(mod, c, "org_config__hash_value", "str | None", "str", hash_value, set_hash_value);
    typed_property(mod, c, "org_config__last_check_date", "float | None", "float", last_check_date,
                   set_last_check_date);
    c.def_property("cloud__always_wait_until_cloud_vendor_ready", always_wait, (const char *)nullptr, "bool")
        .def_property("cloud__never_wait_until_cloud_vendor_ready", never_wait, (const char *)nullptr, "bool");
}

// --- remaining settings -------------------------------------------------------------

[[noreturn]] static nb::object development_ami(nb::handle) { kvr::raise(PyExc_SystemError, "AWS AMIs are retired"); }
// With getter and setter both raising, any use of the property gives this message. Even hasattr
// raises, since it swallows only AttributeError.
[[noreturn]] static void set_development_ami(nb::handle, nb::handle) {
    kvr::raise(PyExc_SystemError, "AWS AMIs are retired");
}

static nb::object profiler_node_second(nb::handle self) {
    // Read from the working copy only: no default-file fallback, no write-back.
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object section = nb::borrow(self).attr("config")["development_settings"];
            nb::object value = section["profiler_node_second"];
            // A missing section, a missing option and a text that is no integer, such as "1.5",
            // all end as 0.
            return T("int")(value);
        },
        [](nb::python_error &) -> nb::object { return nb::int_(0); });
}

static nb::object current_username(nb::handle self) {
    return kvr::try_except([&]() -> nb::object { return kvr::import("getpass").attr("getuser")(); },
                           [&](nb::python_error &) -> nb::object {
                               // The fixed name below lets callers count on getting a text even
                               // where the system cannot name the user; the log line is the only
                               // sign that it was used.
                               kvr::log(self.attr("logger"), "error", "Could not run getpass", true);
                               return nb::str("kelvara_ai");
                           });
}

static nb::object container_engine(nb::handle self) {
    return guarded(self, "container", "engine", "str", nb::str("docker"));
}

static void set_container_engine(nb::handle self, nb::handle value) {
    set_saved(self, "container", "engine", value);
}

// An alias without storage of its own: reads and writes pass through container__engine, so the two
// names cannot disagree.
static nb::object cnt_eng(nb::handle self) { return nb::borrow(self).attr("container__engine"); }

static void set_cnt_eng(nb::handle self, nb::handle value) { nb::borrow(self).attr("container__engine") = value; }

static nb::object local_container_enabled(nb::handle self) {
    return guarded(self, "cloud", "local_container_enabled", "bool", nb::bool_(false));
}

static void set_local_container_enabled(nb::handle self, nb::handle value) {
    set_saved(self, "cloud", "local_container_enabled", value);
}

static nb::object preview_saas(nb::handle self) { return guarded(self, "cloud", "preview_saas", "bool", nb::bool_(false)); }

static nb::object google_maps_api_key(nb::handle self) {
    nb::object v = guarded(self, "cloud", "google_maps_api_key", "str", nb::str(""));
    return truthy(v) ? v : nb::object(nb::str(""));
}

static void set_google_maps_api_key(nb::handle self, nb::handle value) {
    // None is replaced before the conversion to text, which would otherwise save the word "None"
    // as the key.
    nb::object v = value.is_none() ? nb::object(nb::str("")) : nb::borrow(value);
    nb::borrow(self).attr("_save_value")("cloud", "google_maps_api_key", to_str(v));
}

void add_remaining(kvr::Module &mod, kvr::ClassBuilder &c) {
    typed_property(mod, c, "development_settings__use_development_ami", "bool", "bool", development_ami,
                   set_development_ami);
    c.def_property("development_settings__profiler_node_second", profiler_node_second, (const char *)nullptr, "int")
        .def_property("current_username", current_username, "The operating system's user name.", "str");
    typed_property(mod, c, "container__engine", "str", "str", container_engine, set_container_engine,
                   "Container engine command.");
    typed_property(mod, c, "cnt_eng", "str", "str", cnt_eng, set_cnt_eng, "Same as container__engine.");
    typed_property(mod, c, "cloud__local_container_enabled", "bool", "bool", local_container_enabled,
                   set_local_container_enabled);
    c.def_property("cloud__preview_saas", preview_saas, (const char *)nullptr, "bool");
    typed_property(mod, c, "cloud__google_maps_api_key", "str", "str | None", google_maps_api_key,
                   set_google_maps_api_key);
}

nb::object add_basetuning(kvr::Module &mod, nb::handle conf_base) {
    // The two rules tell the store how to recognise an entry of a numbered section family and
    // which option names its default. They are registered before the class is finished, and so
    // before module.cpp makes the settings object. Logins are recognised by their content, host
    // and e-mail.
    FamilyRule logins;
    logins.identity = login_identity;
    logins.named_by_section = "k8s";
    logins.named_by_key = "default_region_key";
    logins.name_of = login_name;
    logins.names_an_entry = true;
    // The prefix must be spelled as in get_k8s_config_list and save_k8s_config_list, since it is
    // what links the rule to those sections.
    add_family_rule("k8s_config_", logins);
    FamilyRule clouds;  // identity: an id of its own, kept beside the default's index
    clouds.ids_section = "cloud";
    clouds.ids_key = "config_ids";
    clouds.name_key = "name";
    clouds.named_by_section = "cloud";
    clouds.named_by_key = "default_config";
    clouds.name_of = section_number;
    // The default is stored as text, so it is normalised before being compared with a section's
    // number.
    clouds.normal_name = index_name;
    // Agrees with cloud_default_config, which takes a negative index as no default.
    clouds.names_none = "-1";
    clouds.entry_kind = "cloud configuration";
    add_family_rule("cloud_config_", clouds);

    kvr::ClassBuilder c(mod, "Basetuning", nb::make_tuple(conf_base));
    c.doc("The typed settings of core.conf, read over the default file shipped with the library.");
    // Each helper only adds members to the builder; the class itself is what finish returns.
    // add_network is defined in network.cpp and relies on the `_proxy_enabled` attribute set by
    // the initialiser added here.
    add_construction(c, conf_base);
    add_sizes(mod, c);
    add_saved_objects(mod, c);
    add_counters(mod, c);
    add_network(mod, c);
    add_remaining(mod, c);
    return c.finish();
}

}  // namespace basetuning
