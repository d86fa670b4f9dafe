// Region records and the process-wide region list.
//
// A region is identified by its cloud and name; `hash_key` (an MD5 of
// `hash_text`) is what caches key on, since records define equality but no
// hash. A K8sRegion takes its identity texts from the saved login it stands
// for.
#include "regions.hpp"

namespace skyframe {

namespace {

// The members point at string literals, which live as long as the program, so the rows own nothing
// and need no cleanup.
struct AwsRegionRow {
    const char *name, *long_name, *short_name;
};

// get_aws_regions returns the regions in the order of these rows. Names outside ASCII are spelled
// as UTF-8 bytes, which is why each column is converted with from_utf8 when a region is built.
const AwsRegionRow AWS_REGIONS[] = {
    {"us-east-1", "AWS US East (N. Virginia)", "AWS N. Virginia"},
    {"us-east-2", "AWS US East (Ohio)", "AWS Ohio"},
    {"us-west-1", "AWS US West (N. California)", "AWS N. California"},
    {"us-west-2", "AWS US West (Oregon)", "AWS Oregon"},
    {"af-south-1", "AWS Africa (Cape Town)", "AWS Africa"},
    {"ap-east-1", "AWS Asia Pacific (Hong Kong)", "AWS Hong Kong"},
    {"ap-south-1", "AWS Asia Pacific (Mumbai)", "AWS Mumbai"},
    {"ap-northeast-3", "AWS Asia Pacific (Osaka)", "AWS Osaka"},
    {"ap-northeast-2", "AWS Asia Pacific (Seoul)", "AWS Seoul"},
    {"ap-southeast-1", "AWS Asia Pacific (Singapore)", "AWS Singapore"},
    {"ap-southeast-2", "AWS Asia Pacific (Sydney)", "AWS Sydney"},
    {"ap-northeast-1", "AWS Asia Pacific (Tokyo)", "AWS Tokyo"},
    {"ca-central-1", "AWS Canada (Central)", "AWS Canada"},
    {"eu-central-1", "AWS Europe (Frankfurt)", "AWS Frankfurt"},
    {"eu-central-2", "AWS Europe (Zurich)", "AWS Zurich"},
    {"eu-west-1", "AWS Europe (Ireland)", "AWS Ireland"},
    {"eu-west-2", "AWS Europe (London)", "AWS London"},
    {"eu-south-1", "AWS Europe (Milan)", "AWS Milan"},
    {"eu-south-2", "AWS Europe (Spain)", "AWS Spain"},
    {"eu-west-3", "AWS Europe (Paris)", "AWS Paris"},
    {"eu-north-1", "AWS Europe (Stockholm)", "AWS Stockholm"},
    {"me-south-1", "AWS Middle East (Bahrain)", "AWS Bahrain"},
    {"me-central-1", "AWS Middle East (UAE)", "AWS UAE"},
    {"sa-east-1", "AWS South America (S\xc3\xa3o Paulo)", "AWS S\xc3\xa3o Paulo"},
    {"us-gov-east-1", "AWS US GovCloud (East)", "AWS US GovCloud East"},
    {"us-gov-west-1", "AWS US GovCloud (West)", "AWS US GovCloud West"},
};

// The login name of the user running the process; "kelvara_ai" when it
// cannot be had.
nb::object os_username() {
    return kvr::try_except(
        [&]() -> nb::object {
            static kvr::Lazy getpass("getpass", nullptr);
            // getuser looks at environment variables such as LOGNAME and USER before it asks the
            // system, and raises when none of them gives a name. The call stays inside the first
            // lambda so that this error reaches the handler and becomes the fallback name.
            return getpass.attr("getuser")();
        },
        [&](nb::python_error &) -> nb::object { return nb::str("kelvara_ai"); });
}

// Stores the four values as given, without conversion. A new field must be added here, in
// region_to_dict and in both from_dict functions, or it is lost when a region is turned into a
// dict and back.
void set_fields(nb::handle self, nb::handle cloud, nb::handle name, nb::handle long_name,
                nb::handle short_name) {
    self.attr(KVR_S("cloud")) = cloud;
    self.attr(KVR_S("name")) = name;
    self.attr(KVR_S("long_name")) = long_name;
    self.attr(KVR_S("short_name")) = short_name;
}

// Works only on a region that has a k8s_config attribute, which the K8sRegion and LocalRegion
// constructors set and the plain CloudRegion constructor does not.
nb::object login(nb::handle self) { return self.attr(KVR_S("k8s_config")); }

nb::object region_class() { return kvr::g(KVR_S("CloudRegions")); }

// CloudRegion.__init__(self, ...), as a subclass's super().__init__ call would.
void region_base_init(nb::handle self, const char *cloud, nb::handle name, nb::handle long_name,
                      nb::handle short_name) {
    kvr::g(KVR_S("CloudRegion")).attr(KVR_S("__init__"))(self, cloud, name, long_name, short_name);
}

// Store into CloudRegions._region_list under its lock, waiting at most 3
// seconds; TimeoutError (without a message) when the lock stays taken.
void store_region_list(nb::handle value) {
    nb::object cls = region_class();
    nb::object lock = cls.attr(KVR_S("_region_list_lock"));
    // The guard is a named local so that it lives until the function returns; the assignment below
    // it therefore runs while the lock is held.
    kvr::TimedLock guard(lock);
    cls.attr(KVR_S("_region_list")) = value;
}

// --- CloudRegion -------------------------------------------------------------

void region_init(nb::handle self, nb::handle cloud, nb::handle name, nb::handle long_name, nb::handle short_name) {
    set_fields(self, cloud, name, long_name, short_name);
}

nb::object region_to_dict(nb::handle self) {
    nb::dict d;
    // The keys are also the attribute names, so one string serves for both the read and the store.
    for (const char *k : {"cloud", "name", "long_name", "short_name"}) {
        nb::object v = self.attr(k);
        d[k] = v;
    }
    return d;
}

// The cloud decides the class. "k8s" is handed to K8sRegion.from_dict, which also needs the nested
// login. Any other cloud gives a plain CloudRegion, so a dict made from an AWSRegion or a
// LocalRegion does not come back as that subclass.
nb::object region_from_dict(nb::handle d) {
    nb::object cloud = to_str(item(d, "cloud"));
    if (eq(cloud, nb::str("k8s"))) return kvr::g(KVR_S("K8sRegion")).attr(KVR_S("from_dict"))(d);
    nb::object name = to_str(item(d, "name"));
    nb::object long_name = to_str(item(d, "long_name"));
    nb::object short_name = to_str(item(d, "short_name"));
    return kvr::g(KVR_S("CloudRegion"))(cloud, name, long_name, short_name);
}

// The conversion matters because Python rejects a __str__ that returns anything but a str, and
// long_name is stored unchecked.
nb::object region_str(nb::handle self) { return to_str(kvr::own(self.attr(KVR_S("long_name")))); }

// Joins cloud and name with a dash: an AWSRegion named us-east-1 gives "AWS-us-east-1". Changing
// this format changes hash_key and uuid as well, and with them every key made from the old text.
nb::object region_hash_text(nb::handle self) {
    nb::object cloud = self.attr(KVR_S("cloud"));
    nb::object name = self.attr(KVR_S("name"));
    return fcat({cloud, nb::str("-"), name});
}

// Reads hash_text through the Python property, not by calling region_hash_text, so a subclass that
// redefines the property gets a matching key.
nb::object region_hash_key(nb::handle self) { return md5_hex(kvr::own(self.attr(KVR_S("hash_text")))); }
// K8sRegion redefines hash_key but not uuid. Since the key is read through the property, the uuid
// of a K8sRegion follows its login's key.
nb::object region_uuid(nb::handle self) { return uuid_text(kvr::own(self.attr(KVR_S("hash_key")))); }

// Display names take no part, and an object that is not a CloudRegion is simply unequal. K8sRegion
// registers no __eq__ of its own, so it too is compared by cloud and name, not by its login's
// hash_key.
bool region_eq(nb::handle self, nb::handle o) {
    if (!is_instance(o, kvr::g(KVR_S("CloudRegion")))) return false;
    nb::object a = self.attr(KVR_S("cloud"));
    nb::object b = o.attr(KVR_S("cloud"));
    if (!eq(a, b)) return false;
    nb::object n1 = self.attr(KVR_S("name"));
    nb::object n2 = o.attr(KVR_S("name"));
    return eq(n1, n2);
}

nb::object region_username(nb::handle) { return os_username(); }

// The base has no key to give. K8sRegion answers from its login; reading the property on an
// AWSRegion or a LocalRegion raises NotImplementedError.
nb::object region_key(nb::handle) {
    kvr::raise(PyExc_NotImplementedError);
}

// --- AWSRegion, LocalRegion ----------------------------------------------------

void aws_region_init(nb::handle self, nb::handle name, nb::handle long_name, nb::handle short_name) {
    region_base_init(self, "AWS", name, long_name, short_name);
}

// Cloud and name are fixed, so all LocalRegions compare equal and share the hash text
// "local-local", whatever k8s_config they carry.
void local_region_init(nb::handle self, nb::handle k8s_config) {
    region_base_init(self, "local", nb::str("local"), nb::str("Local File System"), nb::str("Local"));
    self.attr(KVR_S("k8s_config")) = k8s_config;
}

// --- K8sRegion -------------------------------------------------------------------

// Both display names are the login's host, whatever was passed.
void k8s_region_init(nb::handle self, nb::handle k8s_config, nb::handle name, nb::handle, nb::handle) {
    nb::object host = k8s_config.attr(KVR_S("host_dns"));
    // None and the empty string both give the name "k8s". A login without a region name is
    // therefore found under cloud "k8s", name "k8s".
    nb::object region_name = truthy(name) ? nb::borrow(name) : nb::object(nb::str("k8s"));
    region_base_init(self, "k8s", region_name, host, host);
    self.attr(KVR_S("k8s_config")) = k8s_config;
}

nb::object k8s_region_to_dict(nb::handle self) {
    // Calls the base class's to_dict explicitly; self.to_dict() would come straight back here and
    // recurse without end.
    nb::object d = kvr::g(KVR_S("CloudRegion")).attr(KVR_S("to_dict"))(self);
    nb::object conf = login(self).attr(KVR_S("to_dict"))();
    d[nb::str("k8s_config")] = conf;
    return d;
}

// Expects the layout k8s_region_to_dict writes, with the login as a nested dict. The display names
// are read and passed on, but the constructor takes both from the login's host, so a changed host
// in the login wins over the stored names.
nb::object k8s_region_from_dict(nb::handle d) {
    nb::object conf = kvr::g(KVR_S("K8sConfig")).attr(KVR_S("from_dict"))(item(d, "k8s_config"));
    nb::object name = item(d, "name");
    nb::object long_name = item(d, "long_name");
    nb::object short_name = item(d, "short_name");
    return kvr::g(KVR_S("K8sRegion"))(conf, name, long_name, short_name);
}

nb::object k8s_region_str(nb::handle self) {
    nb::object conf = login(self);
    nb::object username = conf.attr(KVR_S("username"));
    nb::object host = conf.attr(KVR_S("host_dns"));
    return fcat({username, nb::str("@"), host});
}

nb::object k8s_region_hash_text(nb::handle self) { return login(self).attr(KVR_S("hash_text")); }
nb::object k8s_region_hash_key(nb::handle self) { return login(self).attr(KVR_S("hash_key")); }
nb::object k8s_region_key(nb::handle self) { return login(self).attr(KVR_S("key")); }

// A failure to read the login's user is printed to stdout and not raised; the caller then gets the
// name of the user running the process.
nb::object k8s_region_username(nb::handle self) {
    return kvr::try_except(
        [&]() -> nb::object { return login(self).attr(KVR_S("username")); },
        [&](nb::python_error &e) -> nb::object {
            nb::object line = fcat({nb::str("ERROR: Could not get user name from k8s_config. Err: "), e.value()});
            kvr::print_to("stdout", line);
            return os_username();
        });
}

// --- CloudRegions ------------------------------------------------------------------

nb::object aws_regions() {
    nb::object cls = kvr::g(KVR_S("AWSRegion"));
    nb::list out;
    for (const AwsRegionRow &r : AWS_REGIONS) {
        nb::object region = cls(kvr::from_utf8(r.name), kvr::from_utf8(r.long_name), kvr::from_utf8(r.short_name));
        out.append(region);
    }
    return out;
}

nb::object k8s_regions() {
    nb::object configs = kvr::g(KVR_S("basetuning_glbl")).attr(KVR_S("get_k8s_config_list"))();
    nb::object cls = kvr::g(KVR_S("K8sRegion"));
    nb::list out;
    for (nb::handle conf : configs) {
        nb::object region_name = conf.attr(KVR_S("region_name"));
        // The name goes by keyword and the display names are left out, since the constructor
        // derives them from the login. An empty region_name turns into "k8s" there.
        nb::object region = cls(conf, nb::arg("name") = region_name);
        out.append(region);
    }
    return out;
}

nb::object available_regions() {
    nb::object cls = region_class();
    nb::object cached = cls.attr(KVR_S("_region_list"));
    // Only None means "not built yet". An empty list counts as cached, so after a first call
    // without saved logins, a login added later shows up only once reset_region_list has run. The
    // cached list itself is returned, not a copy, so a caller that changes it changes it for
    // everyone.
    if (!cached.is_none()) return cached;
    nb::list regions;
    nb::object k8s = cls.attr(KVR_S("get_k8s_regions"))();
    regions.attr(KVR_S("extend"))(k8s);
    // Published only after it is filled, so no other caller sees a partial list. If loading the
    // logins raises, the cache stays None and the next call tries again.
    cls.attr(KVR_S("_set_region_list"))(regions);
    return regions;
}

void set_region_list(nb::handle region_list) { store_region_list(region_list); }
// Storing None makes the next get_available_regions_list call read the saved logins again.
void reset_region_list() { store_region_list(nb::none()); }

// Returns the first match, or None when there is none, whereas find raises. For a K8sRegion the
// key compared is the login's.
nb::object find_with_hash_key(nb::handle hash_key) {
    nb::object regions = region_class().attr(KVR_S("get_available_regions_list"))();
    for (nb::handle r : regions) {
        nb::object key = r.attr(KVR_S("hash_key"));
        if (eq(key, hash_key)) return nb::borrow(r);
    }
    return nb::none();
}

// The arguments are case-folded only while a region is compared, so an empty
// list reports the failed look-up whatever was asked for.
nb::object find_region(nb::handle cloud, nb::handle region_name) {
    nb::object regions = region_class().attr(KVR_S("get_available_regions_list"))();
    for (nb::handle r : regions) {
        nb::object rc = r.attr(KVR_S("cloud"));
        // Both sides are folded, so find("K8S", "Dev") matches a region with cloud "k8s" and name
        // "dev". The first match in list order wins.
        if (!eq(upper(rc), upper(cloud))) continue;
        nb::object rn = r.attr(KVR_S("name"));
        if (eq(lower_of(rn), lower_of(region_name))) return nb::borrow(r);
    }
    kvr::raise_obj(PyExc_SystemError, fcat({nb::str("Could not find "), cloud, nb::str(" "), region_name}));
}

nb::object local_region() { return kvr::g(KVR_S("LocalRegion"))(); }

// Order counts: [A, B] and [B, A] differ at index 0. An empty list or None on either side gives
// false, even when both sides are empty, so a true result means at least one region was compared.
bool region_lists_same(nb::handle l1, nb::handle l2) {
    if (!truthy(l1) || !truthy(l2)) return false;
    Py_ssize_t n = length(l1);
    // Equal lengths must be settled first, because the loop indexes both lists with the length of
    // the first.
    if (n != length(l2)) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object a = item(l1, nb::int_(i)), b = item(l2, nb::int_(i));
        nb::object ka = a.attr(KVR_S("hash_key"));
        nb::object kb = b.attr(KVR_S("hash_key"));
        if (!eq(ka, kb)) return false;
    }
    return true;
}

}  // namespace

void add_regions(kvr::Module &m) {
    kvr::ClassBuilder c(m, "CloudRegion");
    c.doc("A region: a place where workers run, identified by its cloud and name.");
    c.def("__init__", "(self, cloud: str, name: str, long_name: str, short_name: str)", region_init);
    c.def("to_dict", "(self) -> dict", region_to_dict);
    c.def_static("from_dict", "(d: dict) -> CloudRegion", region_from_dict);
    c.def("__str__", "(self) -> str", region_str);
    // The base answers no to each of these kind checks; a subclass redefines the one that applies
    // to it. A new kind needs its no here, so that the question can be put to any region.
    c.def_property("is_local", no, NO_DOC, "bool");
    c.def_property("is_local_container", no, NO_DOC, "bool");
    c.def_property("is_aws", no, NO_DOC, "bool");
    c.def_property("is_k8s", no, NO_DOC, "bool");
    c.def_property("hash_text", region_hash_text, NO_DOC, "str");
    c.def_property("hash_key", region_hash_key, NO_DOC, "str");
    c.def_property("uuid", region_uuid, NO_DOC, "str");
    c.def("__eq__", "(self, o) -> bool", region_eq);
    c.def_property("username", region_username, NO_DOC, "str");
    c.def_property("key", region_key, NO_DOC, "str");
    // The finished class is the base of the three classes below, so CloudRegion has to be
    // completed before they are declared.
    nb::object base = c.finish();

    kvr::ClassBuilder aws(m, "AWSRegion", nb::make_tuple(base));
    aws.doc("A region of the retired AWS path.");
    aws.def("__init__", "(self, name: str, long_name: str, short_name: str)", aws_region_init);
    aws.def_property("is_aws", yes, NO_DOC, "bool");
    aws.finish();

    kvr::ClassBuilder local(m, "LocalRegion", nb::make_tuple(base));
    local.doc("Local file system, the most primitive region");
    local.def("__init__", "(self, k8s_config: Optional[K8sConfig] = None)", local_region_init);
    local.def_property("is_local", yes, NO_DOC, "bool");
    local.finish();

    kvr::ClassBuilder k8s(m, "K8sRegion", nb::make_tuple(base));
    k8s.doc("The region of a saved region login: a console on a Kubernetes cluster.");
    k8s.def("__init__",
            "(self, k8s_config: K8sConfig, name: Optional[str] = None, long_name: Optional[str] = None, "
            "short_name: Optional[str] = None)",
            k8s_region_init);
    k8s.def("to_dict", "(self) -> dict", k8s_region_to_dict);
    k8s.def_static("from_dict", "(d: dict) -> K8sRegion", k8s_region_from_dict);
    k8s.def("__str__", "(self) -> str", k8s_region_str);
    k8s.def_property("is_k8s", yes, NO_DOC, "bool");
    // These four properties replace the base versions so that the login supplies the identity.
    // Keep hash_text and hash_key together: overriding only one would let the key stop matching
    // the text.
    k8s.def_property("hash_text", k8s_region_hash_text, NO_DOC, "str");
    k8s.def_property("hash_key", k8s_region_hash_key, NO_DOC, "str");
    k8s.def_property("username", k8s_region_username, NO_DOC, "str");
    k8s.def_property("key", k8s_region_key, NO_DOC, "str");
    k8s.finish();
}

void add_region_list(kvr::Module &m) {
    kvr::ClassBuilder c(m, "CloudRegions");
    c.doc("The process-wide list of available regions.");
    // The list and its lock are class attributes, so all callers in the process share them. None
    // marks the list as not built yet.
    c.attr("_region_list", nb::none());
    c.attr("_region_list_lock", kvr::new_lock());
    c.def_static("get_aws_regions", "() -> List[AWSRegion]", aws_regions);
    c.def_static("get_k8s_regions", "() -> List[K8sRegion]", k8s_regions);
    c.def_static("get_available_regions_list", "() -> List[CloudRegion]", available_regions);
    c.def_static("_set_region_list", "(region_list: List[CloudRegion])", set_region_list);
    c.def_static("reset_region_list", "()", reset_region_list);
    c.def_static("find_with_hash_key", "(hash_key: str) -> Optional[CloudRegion]", find_with_hash_key);
    c.def_static("find", "(cloud: str, region_name: str) -> CloudRegion", find_region);
    c.def_static("get_local_region", "() -> LocalRegion", local_region);
    c.def_static("are_region_lists_same",
                 "(region_list1: List[CloudRegion], region_list2: List[CloudRegion]) -> bool", region_lists_same);
    c.finish();
}

}  // namespace skyframe
