// Worker node records: identity, address, state, size, readiness and the
// figures derived from the system statistics a worker reports.
//
// A K8sSkyberth holds the token manager of the console client that made it
// by reference and asks it for a token on every call; no token is kept on
// the record, and neither its text form nor its dictionary form names the
// manager.
#include "nodes.hpp"

namespace skyframe {

namespace {

// One gigabyte here is 2 to the power 30 bytes.
constexpr long GIB = 1073741824;

// Takes the Python name of a member, such as "SHUTTING_DOWN", not its title "Shutting-down".
nb::object state_member(const char *name) { return kvr::g(KVR_S("NodeState")).attr(name); }

// Reads the state once and compares it with each named member. A state outside the list, None
// included, gives false.
bool state_in(nb::handle self, std::initializer_list<const char *> names) {
    nb::object state = self.attr(KVR_S("state"));
    for (const char *n : names)
        if (eq(state, state_member(n))) return true;
    return false;
}

// Asks the object's own property, so the subclass decides: true for K8sSkyberth, and dependent on
// the environment for LocalSkyberth.
bool is_k8s(nb::handle self) { return truthy(kvr::own(self.attr(KVR_S("is_k8s")))); }

// The statistic `key` (a SysCmd constant) when present: system_stat is set,
// not empty, and holds the key. Empty object when absent.
nb::object stat(nb::handle self, const char *syscmd_key) {
    nb::object stats = self.attr(KVR_S("system_stat"));
    // The truth test has to come before the search, because system_stat is None until something
    // sets it and None cannot be searched.
    if (!truthy(stats)) return nb::object();
    // The argument is the name of a SysCmd constant, and the constant's value is the key in the
    // statistics.
    nb::object key = kvr::g(KVR_S("SysCmd")).attr(syscmd_key);
    if (!contains(stats, key)) return nb::object();
    return item(stats, key);
}

// A present statistic that tests true, as an integer; None otherwise.
nb::object int_stat(nb::handle self, const char *syscmd_key) {
    nb::object v = stat(self, syscmd_key);
    // Validity is tested first because an empty object has no truth value to ask for. A reported 0
    // becomes None, so callers cannot tell it from a missing figure; disk_free handles that case
    // itself.
    if (!v.is_valid() || !truthy(v)) return nb::none();
    return to_int(v);
}

// The constructor replaces a missing size definition, so None is met here only when the attribute
// was set to None later.
nb::object size_field(nb::handle self, const char *field) {
    nb::object size = self.attr(KVR_S("instance_type_def"));
    if (size.is_none()) return nb::none();
    return size.attr(field);
}

// An empty object means that there are no parameters or no such key. A key that holds None still
// gives a valid object, so callers test is_valid and not for None.
nb::object distributed_conf(nb::handle self) {
    nb::object params = self.attr(KVR_S("additional_params"));
    if (params.is_none()) return nb::object();
    nb::object d = params.attr(KVR_S("to_dict"))();
    if (!has_key(d, "distributed_conf_dict")) return nb::object();
    return item(d, "distributed_conf_dict");
}

// The region's dictionary form as the node dictionary holds it. A console
// region's form carries its saved login, whose tokens and password must not
// travel with a node record: the login's secrets (its fields kept out of
// its repr, and the token and password fields by name) are left out of a
// copy.
nb::object region_form(nb::handle region) {
    nb::object form = region.attr(KVR_S("to_dict"))();
    // A region without a saved login has nothing to remove, and its form is returned as it is.
    if (!PyDict_Check(form.ptr()) || !has_key(form, "k8s_config")) return form;
    nb::object login_form = item(form, "k8s_config");
    if (!PyDict_Check(login_form.ptr())) return form;
    // The three names are listed outright, so they are removed even when the login's type offers
    // no model_fields to inspect.
    nb::set secrets;
    for (const char *name : {"refresh_token", "access_token", "password"}) secrets.add(nb::str(name));
    nb::object login = region.attr(KVR_S("k8s_config"));
    nb::object fields = kvr::attr_or_nothing(login.type(), "model_fields");
    if (fields.is_valid() && PyDict_Check(fields.ptr()))
        for (auto [name, field] : nb::borrow<nb::dict>(fields)) {
            // A field declared with repr=False counts as a secret. A field without a repr
            // attribute is not added by this test.
            nb::object shown = kvr::attr_or_nothing(field, "repr");
            if (shown.is_valid() && !truthy(shown)) secrets.add(name);
        }
    // For example, a login form {"host": "h", "password": "p"} becomes {"host": "h"}. The entries
    // go into a new dictionary, so the original login form keeps its values.
    nb::dict safe;
    for (auto [key, value] : nb::borrow<nb::dict>(login_form))
        if (!contains(secrets, key)) safe[key] = value;
    // A shallow copy is enough, as only the k8s_config entry is replaced. Writing into the form
    // itself would alter a dictionary that the region may still hold.
    nb::object copy = kvr::take(PyDict_Copy(form.ptr()));
    kvr::checked(PyDict_SetItemString(copy.ptr(), "k8s_config", safe.ptr()));
    return copy;
}

// The ten trailing parameters shared by the Skyberth and K8sSkyberth signatures. Their order must
// match BASE_NAMES from "port" onwards, because arguments are tied to names by position.
const char *const BASE_PARAMS =
    "port: int = 443, state: NodeState = NodeState.UNKNOWN, instance_profile_name: Optional[str] = None, "
    "key_pair_name: Optional[str] = None, instance_config: Optional[CloudInstanceConfig] = None, "
    "additional_params: Optional[AdditionalParams] = None, service_type: str = 'cloud_worker', "
    "creation_time: Optional[datetime] = None, job_id: Optional[str] = None, ready: Optional[bool] = None";

// The sixteen constructor parameters in signature order. Entry i is argument i + 1 of the base
// constructor, since argument 0 is self.
const char *const BASE_NAMES[] = {"region", "instance_id", "instance_type_def", "uuid", "name", "dns_address",
                                  "port", "state", "instance_profile_name", "key_pair_name", "instance_config",
                                  "additional_params", "service_type", "creation_time", "job_id", "ready"};

// Skyberth.__init__(self, **kw) through the base class, as a subclass's
// super().__init__ call would.
void node_base_init(nb::handle self, nb::handle kw) {
    // The method is taken from the class and not from self, whose __init__ is the subclass's own
    // and would call back into this function without end.
    nb::object init = kvr::g(KVR_S("Skyberth")).attr(KVR_S("__init__"));
    call_kw(init, nb::make_tuple(self), kw);
}

// --- Skyberth ------------------------------------------------------------------

void node_init(const kvr::Call &c) {
    nb::handle self = c[0];
    // Finds an argument by its name: "port" is entry 6 and so reads c[7]. A name missing from
    // BASE_NAMES silently gives None, so a misspelling here raises no error.
    auto arg = [&](const char *name) -> nb::handle {
        for (size_t i = 0; i < 16; ++i)
            if (std::string(BASE_NAMES[i]) == name) return c[i + 1];
        return nb::none();
    };
    self.attr(KVR_S("uuid")) = arg("uuid");
    self.attr(KVR_S("instance_id")) = arg("instance_id");
    self.attr(KVR_S("name")) = arg("name");
    self.attr(KVR_S("region")) = arg("region");
    nb::handle size = arg("instance_type_def");
    // A missing size is replaced by the empty AWS definition, so that node_to_dict can read a
    // cloud and a type name from every new node.
    nb::object size_value =
        truthy(size) ? nb::borrow(size) : kvr::g(KVR_S("CloudInstanceTypeDef")).attr(KVR_S("get_empty_aws"))();
    self.attr(KVR_S("instance_type_def")) = size_value;
    self.attr(KVR_S("dns_address")) = arg("dns_address");
    self.attr(KVR_S("state")) = arg("state");
    self.attr(KVR_S("instance_profile_name")) = arg("instance_profile_name");
    self.attr(KVR_S("key_pair_name")) = arg("key_pair_name");
    self.attr(KVR_S("port")) = arg("port");
    self.attr(KVR_S("_ready")) = nb::bool_(false);
    self.attr(KVR_S("system_stat")) = nb::none();
    self.attr(KVR_S("version")) = nb::none();
    // Each node gets a list of its own, so process ids added to one do not show in another.
    self.attr(KVR_S("process_id_list")) = nb::list();
    self.attr(KVR_S("instance_config")) = arg("instance_config");
    self.attr(KVR_S("additional_params")) = arg("additional_params");
    self.attr(KVR_S("service_type")) = arg("service_type");
    self.attr(KVR_S("creation_time")) = arg("creation_time");
    self.attr(KVR_S("job_id")) = arg("job_id");
    // Goes through the property setter and overwrites the false stored in _ready above. With the
    // default argument _ready ends as None, which still reads as "Not Ready".
    self.attr(KVR_S("ready")) = arg("ready");
}

bool is_running(nb::handle self) { return state_in(self, {"RUNNING"}); }
// Not the opposite of is_active: UNKNOWN, CAPACITY_NOT_AVAILABLE and FAILED are in neither list,
// so both properties are false for them.
bool is_inactive(nb::handle self) { return state_in(self, {"STOPPING", "STOPPED", "SHUTTING_DOWN", "TERMINATED"}); }
bool is_active(nb::handle self) { return state_in(self, {"STARTING", "RUNNING", "PENDING"}); }
bool is_terminated(nb::handle self) { return state_in(self, {"TERMINATED"}); }
// Excludes only nodes that are ending or have ended, so stopped, failed and unknown nodes can
// still be terminated.
bool can_be_terminated(nb::handle self) { return !state_in(self, {"SHUTTING_DOWN", "TERMINATED"}); }
// Start, stop and reboot are refused for Kubernetes nodes in any state. can_reset has no such
// test, so a running Kubernetes node can be reset.
bool can_start(nb::handle self) { return !is_k8s(self) && state_in(self, {"STOPPED"}); }
bool can_stop(nb::handle self) { return !is_k8s(self) && state_in(self, {"RUNNING"}); }
bool can_reboot(nb::handle self) { return !is_k8s(self) && state_in(self, {"RUNNING"}); }
bool can_reset(nb::handle self) { return state_in(self, {"RUNNING"}); }

nb::object node_to_dict(nb::handle self) {
    nb::dict d;
    // The region passes through region_form, because its own to_dict may carry login secrets.
    // Calling to_dict directly here would put them into the node record.
    d["region"] = region_form(kvr::own(self.attr(KVR_S("region"))));
    nb::object v = self.attr(KVR_S("instance_id"));
    d["instance_id"] = v;
    // The size is reduced to its cloud and type name. It must not be None here, and the
    // constructor sees to that for new nodes.
    nb::object size = self.attr(KVR_S("instance_type_def"));
    v = size.attr(KVR_S("cloud"));
    d["instance_type_cloud"] = v;
    v = size.attr(KVR_S("instance_type"));
    d["instance_type_name"] = v;
    for (const char *k : {"uuid", "name", "dns_address"}) {
        v = self.attr(k);
        d[k] = v;
    }
    // Stored as the title, such as "Shutting-down", which NodeState.from_value turns back into the
    // member.
    d["state"] = to_str(kvr::own(self.attr(KVR_S("state"))));
    v = self.attr(KVR_S("key_pair_name"));
    d["key_pair_name"] = v;
    // The statistics are not copied, so the result shares the dictionary with the node.
    v = self.attr(KVR_S("system_stat"));
    d["system_stat"] = v;
    return d;
}

nb::object ready(nb::handle self) { return self.attr(KVR_S("_ready")); }
void set_ready(nb::handle self, nb::handle value) { self.attr(KVR_S("_ready")) = value; }

nb::object free_tier_unknown(nb::handle) {
    kvr::raise(PyExc_NotImplementedError, "Child node class must implement free tier logic");
}

nb::object node_str(nb::handle self) {
    nb::object instance_id = self.attr(KVR_S("instance_id"));
    nb::object region = self.attr(KVR_S("region"));
    nb::object size = self.attr(KVR_S("instance_type_def"));
    nb::object state = self.attr(KVR_S("state"));
    return fcat({nb::str("Skyberth : instance_id : "), instance_id, nb::str(", region : "), region,
                 nb::str(", instance_type_def: "), size, nb::str(", state: "), state});
}

nb::object ready_description(nb::handle self) {
    return nb::str(truthy(kvr::own(self.attr(KVR_S("ready")))) ? "Ready" : "Not Ready");
}

// An empty process list gives None, the same as a missing one, and free_process_count then has no
// figure either.
nb::object processes_count(nb::handle self) {
    nb::object v = stat(self, "PROCESS_MEMORY_LIST");
    if (!v.is_valid() || !truthy(v)) return nb::none();
    return nb::int_(length(v));
}

nb::object max_process_count(nb::handle self) {
    nb::object v = stat(self, "MAX_PROCESS_COUNT");
    // Only absence gives None. Unlike in int_stat, a limit of 0 is kept as 0.
    if (!v.is_valid()) return nb::none();
    return to_int(v);
}

nb::object free_process_count(nb::handle self) {
    nb::object most = self.attr(KVR_S("max_process_count"));
    nb::object count = self.attr(KVR_S("processes_count"));
    if (most.is_none() || count.is_none()) return nb::none();
    // With a limit of 8 and 3 listed processes this gives 5. The result is not held at 0: 9
    // processes against a limit of 8 give -1.
    return sub(most, count);
}

// Gives, for example, "Local worker-0 (i-1)" from the region's short name, the node name and the
// instance id. Each part is turned into text first, so None shows as "None".
nb::object short_desc(nb::handle self) {
    nb::object region = self.attr(KVR_S("region"));
    nb::object region_name = to_str(kvr::own(region.attr(KVR_S("short_name"))));
    nb::object name = to_str(kvr::own(self.attr(KVR_S("name"))));
    nb::object instance_id = to_str(kvr::own(self.attr(KVR_S("instance_id"))));
    return fcat({region_name, nb::str(" "), name, nb::str(" ("), instance_id, nb::str(")")});
}

// Returns the process id and its memory use from the first matching entry. A process listed
// without a memory figure gives (12, None), while an unknown process gives (None, None).
nb::object process_stat(nb::handle self, nb::handle process_id) {
    nb::object entries = stat(self, "PROCESS_MEMORY_LIST");
    if (!entries.is_valid() || !truthy(entries)) return nb::make_tuple(nb::none(), nb::none());
    for (nb::handle e : entries) {
        if (!has_key(e, "process_id")) continue;
        nb::object pid = item(e, "process_id");
        // The reported id is compared before it is converted, so a text "12" does not match the
        // integer 12.
        if (!eq(pid, process_id)) continue;
        nb::object used = has_key(e, "used_memory") ? to_int(item(e, "used_memory")) : nb::none();
        return nb::make_tuple(to_int(pid), used);
    }
    return nb::make_tuple(nb::none(), nb::none());
}

nb::object free_mem_bytes(nb::handle self) { return int_stat(self, "FREE_MEMORY"); }

// Divides by 2 to the power 30 and keeps one decimal: 1600000000 bytes are about 1.49 and give
// 1.5. A missing or zero byte count gives None.
nb::object free_mem_gb(nb::handle self) {
    nb::object free = self.attr(KVR_S("free_mem_bytes"));
    if (!truthy(free)) return nb::none();
    return to_float(round_to(div(free, nb::int_(GIB)), 1));
}

// The memory that the size definition states, not a measured figure. LocalSkyberth replaces this
// property with the total the worker reports.
nb::object total_mem_gb(nb::handle self) { return size_field(self, "memory_gb"); }
nb::object cpu_cores(nb::handle self) { return size_field(self, "cpu_cores"); }

nb::object gpu_cores(nb::handle self) {
    nb::object v = size_field(self, "gpu_cores");
    return v.is_none() && kvr::own(self.attr(KVR_S("instance_type_def"))).is_none() ? nb::none() : to_float(v);
}

nb::object free_mem_percentage(nb::handle self) {
    nb::object total = self.attr(KVR_S("total_mem_gb"));
    if (total.is_none()) return nb::none();
    // Only a total above 0 goes on to the division, so a definition with no memory gives None
    // instead of a division by zero.
    if (!truthy(kvr::take(PyObject_RichCompare(total.ptr(), nb::int_(0).ptr(), Py_GT)))) return nb::none();
    nb::object free = self.attr(KVR_S("free_mem_gb"));
    if (free.is_none()) return nb::none();
    // Works from the rounded gigabyte figure: 5.3 free of 16 is 33.125 and gives 33.0, a whole
    // number held as a float.
    return to_float(round_whole(div(mul(free, nb::int_(100)), total)));
}

nb::object disk_total(nb::handle self) { return int_stat(self, "DISK_TOTAL"); }

// A full disk reads as 0 free (not as unknown) when the disk's size is known.
nb::object disk_free(nb::handle self) {
    nb::object v = stat(self, "DISK_FREE");
    if (!v.is_valid()) return nb::none();
    if (truthy(v)) return to_int(v);
    // The comparison with 0 separates a reported 0 from other values that test false, such as
    // None. A free figure of 0 gives 0 if a total of 500 is known, and None if there is no total.
    if (eq(v, nb::int_(0)) && !kvr::own(self.attr(KVR_S("disk_total"))).is_none()) return nb::int_(0);
    return nb::none();
}

nb::object disk_free_percentage(nb::handle self) {
    nb::object free = self.attr(KVR_S("disk_free"));
    nb::object total = self.attr(KVR_S("disk_total"));
    // Both tests are for None and not for truth, so 0 free gives 0.0 percent. The total cannot be
    // 0 at the division, because disk_total turns 0 into None.
    if (free.is_none() || total.is_none()) return nb::none();
    // Not rounded, unlike the memory percentage: 1 free of 4 gives 25.0, and 1 of 3 gives 33.33
    // with its further digits.
    return to_float(div(mul(free, nb::int_(100)), total));
}

// The instance id alone decides. Region, state and subclass are ignored, and two nodes whose ids
// are both None are equal. Anything that is not a Skyberth is unequal.
bool node_eq(nb::handle self, nb::handle other) {
    if (!is_instance(other, kvr::g(KVR_S("Skyberth")))) return false;
    nb::object a = self.attr(KVR_S("instance_id"));
    nb::object b = other.attr(KVR_S("instance_id"));
    return eq(a, b);
}

bool has_local_dns(nb::handle self) {
    nb::object prefixes = nb::make_tuple("local", "127.0", "10.0", "172.16", "192.168");
    return truthy(kvr::own(self.attr(KVR_S("dns_address"))).attr(KVR_S("startswith"))(prefixes));
}

nb::object no_jwt_access_token(nb::handle, nb::handle) { return nb::none(); }

bool is_distributed(nb::handle self) {
    nb::object params = self.attr(KVR_S("additional_params"));
    if (params.is_none()) return false;
    // The presence of the key decides, so an empty distributed configuration also counts as
    // distributed.
    return has_key(params.attr(KVR_S("to_dict"))(), "distributed_conf_dict");
}

bool auto_distributed(nb::handle self) {
    nb::object conf = distributed_conf(self);
    if (!conf.is_valid() || !has_key(conf, "auto_distributed")) return false;
    // The value is compared as lower-cased text, so True, "True" and "TRUE" all count, while 1 and
    // "yes" do not.
    nb::object v = lower_of(to_str(item(conf, "auto_distributed")));
    return eq(v, nb::str("true"));
}

bool is_coordinator(nb::handle self) {
    if (!truthy(kvr::own(self.attr(KVR_S("is_distributed"))))) return false;
    // The coordinator is the node whose name ends in "-0": "worker-0" qualifies and "worker-10"
    // does not. The name is read only for distributed nodes, after the test above.
    return truthy(kvr::own(self.attr(KVR_S("name"))).attr(KVR_S("endswith"))("-0"));
}

// --- LocalSkyberth -------------------------------------------------------------

void local_node_init(const kvr::Call &c) {
    nb::handle self = c[0];
    // Any value that tests false is replaced by the local region, not only None. The size below
    // follows the same rule.
    nb::object region =
        truthy(c[1]) ? nb::borrow(c[1]) : kvr::g(KVR_S("CloudRegions")).attr(KVR_S("get_local_region"))();
    nb::object size = truthy(c[3]) ? nb::borrow(c[3])
                                   : kvr::g(KVR_S("CloudInstances")).attr(KVR_S("find"))("local", "local.container");
    nb::object instance_id = nb::borrow(c[2]);
    // Only None starts the search for an id: first the environment variable, then "localhost". An
    // empty string given by the caller is kept.
    if (instance_id.is_none()) {
        nb::object env = kvr::g(KVR_S("os")).attr(KVR_S("environ"));
        instance_id = contains(env, nb::str("K8S_WORKER_NODE_INSTANCE_ID")) ? item(env, "K8S_WORKER_NODE_INSTANCE_ID")
                                                                            : nb::object(nb::str("localhost"));
    }
    // Parameters left out here, such as service_type and creation_time, take the defaults of the
    // base constructor.
    nb::dict kw;
    kw["region"] = region;
    kw["instance_id"] = instance_id;
    kw["instance_type_def"] = size;
    kw["uuid"] = c[4];
    kw["name"] = c[5];
    kw["dns_address"] = c[6];
    kw["port"] = c[7];
    kw["state"] = c[8];
    kw["instance_config"] = c[10];
    kw["additional_params"] = c[11];
    node_base_init(self, kw);
    self.attr(KVR_S("use_proxy")) = c[9];
    // Without a proxy the port argument is replaced by the start of the internal range, so the
    // default of 80 takes effect only with use_proxy. This must follow the base constructor, which
    // would otherwise overwrite the port.
    if (!truthy(c[9])) self.attr(KVR_S("port")) = kvr::g(KVR_S("SysCmd")).attr(KVR_S("INTERNAL_PORT_RANGE_BEGIN"));
}

nb::object local_total_mem_bytes(nb::handle self) { return int_stat(self, "TOTAL_MEMORY"); }

nb::object local_total_mem_gb(nb::handle self) {
    nb::object total = self.attr(KVR_S("total_mem_bytes"));
    if (!truthy(total)) return nb::none();
    // Rounds to two decimals, where the free figure keeps one: 16500000000 bytes give 15.37.
    return to_float(round_to(div(total, nb::int_(GIB)), 2));
}

nb::object unknown_cores(nb::handle) { return nb::none(); }

// Kubernetes sets this variable in the containers it runs, so its presence tells that the code
// runs in a pod. The environment is consulted on each call, and can_start, can_stop and can_reboot
// depend on the answer.
bool local_is_k8s(nb::handle) {
    nb::object env = kvr::g(KVR_S("os")).attr(KVR_S("environ"));
    return contains(env, nb::str("KUBERNETES_SERVICE_HOST"));
}

// --- AWSSkyberth (retired) ------------------------------------------------------

void aws_node_init(const kvr::Call &c) {
    nb::handle self = c[0];
    // An assertion: under -O the region is not even read.
    if (kvr::assertions_enabled()) kvr::check(eq(kvr::own(c[1].attr(KVR_S("cloud"))), nb::str("AWS")));
    // The names follow this class's own signature, which has no port, job_id or ready. The base
    // constructor fills those with its defaults, and BASE_NAMES cannot be used because its
    // positions differ.
    static const char *const names[] = {"region", "instance_id", "instance_type_def", "uuid", "name",
                                        "dns_address", "state", "instance_profile_name", "key_pair_name",
                                        "instance_config", "additional_params", "service_type", "creation_time"};
    nb::dict kw;
    for (size_t i = 0; i < 13; ++i) kw[names[i]] = c[i + 1];
    // The base constructor runs before the error is raised, so arguments that it rejects are
    // reported first. With valid arguments the constructor still ends in SystemError.
    node_base_init(self, kw);
    kvr::raise(PyExc_SystemError, "AWS AMIs are retired");
}

nb::object aws_is_free_tier(nb::handle self) {
    nb::object size = self.attr(KVR_S("instance_type_def"));
    return size.attr(KVR_S("is_free_tier"));
}

// --- K8sSkyberth ----------------------------------------------------------------

void k8s_node_init(const kvr::Call &c) {
    nb::handle self = c[0];
    nb::dict kw;
    for (size_t i = 0; i < 6; ++i) kw[BASE_NAMES[i]] = c[i + 1];
    // The token manager is argument 7, between dns_address and port, so names from entry 6 onwards
    // are shifted by two: "port" reads c[8] and "ready" reads c[17].
    for (size_t i = 6; i < 16; ++i) kw[BASE_NAMES[i]] = c[i + 2];
    node_base_init(self, kw);
    // Stored here because the base constructor has no parameter for it. k8s_jwt_access_token reads
    // this attribute.
    self.attr(KVR_S("badgewarden")) = c[7];
}

nb::object k8s_jwt_access_token(nb::handle self, nb::handle validity) {
    nb::object manager = self.attr(KVR_S("badgewarden"));
    // Under -O the check is skipped, and a missing manager fails at the call below without this
    // message.
    if (kvr::assertions_enabled())
        kvr::check(truthy(manager), "k8s Worker manager does not have a token manager but was asked for a token");
    return manager.attr(KVR_S("get_access_token"))(validity);
}

}  // namespace

void add_nodes(kvr::Module &m) {
    kvr::ClassBuilder c = kvr::abstract_class(m, "Skyberth", nb::make_tuple(kvr::g("ABC")));
    c.doc("A worker node of a region.");
    // The text begins as a std::string because two C strings cannot be joined with +.
    c.def("__init__",
          std::string("(self, region: CloudRegion, instance_id: str, instance_type_def: Optional[CloudInstanceTypeDef], "
                      "uuid: str, name: str, dns_address: str, ") + BASE_PARAMS + ")",
          node_init);
    c.def_property("is_running", is_running, NO_DOC, "bool");
    c.def_property("is_inactive", is_inactive, NO_DOC, "bool");
    c.def_property("is_active", is_active, NO_DOC, "bool");
    c.def_property("is_terminated", is_terminated, NO_DOC, "bool");
    c.def_property("can_be_terminated", can_be_terminated, NO_DOC, "bool");
    c.def_property("can_start", can_start, NO_DOC, "bool");
    c.def_property("can_stop", can_stop, NO_DOC, "bool");
    c.def_property("can_reboot", can_reboot, NO_DOC, "bool");
    c.def_property("can_reset", can_reset, NO_DOC, "bool");
    c.def("to_dict", "(self) -> dict", node_to_dict);
    // The one property here that is given a setter, which the base constructor itself uses to
    // store the ready argument.
    c.def_property("ready", ready, set_ready, NO_DOC, "Optional[bool]");
    c.def_property("is_free_tier", free_tier_unknown, NO_DOC, "bool");
    c.def("__str__", "(self) -> str", node_str);
    c.def("get_ready_description", "(self) -> str", ready_description);
    c.def_property("processes_count", processes_count, NO_DOC, "Optional[int]");
    c.def_property("max_process_count", max_process_count, NO_DOC, "Optional[int]");
    c.def_property("free_process_count", free_process_count, NO_DOC, "Optional[int]");
    c.def_property("short_desc", short_desc, NO_DOC, "str");
    c.def("get_process_stat", "(self, process_id: int) -> Tuple[Optional[int], Optional[int]]", process_stat);
    c.def_property("free_mem_bytes", free_mem_bytes, NO_DOC, "Optional[int]");
    c.def_property("free_mem_gb", free_mem_gb, NO_DOC, "Optional[float]");
    c.def_property("total_mem_gb", total_mem_gb, NO_DOC, "Optional[float]");
    c.def_property("cpu_cores", cpu_cores, NO_DOC, "Optional[float]");
    c.def_property("gpu_cores", gpu_cores, NO_DOC, "Optional[float]");
    c.def_property("free_mem_percentage", free_mem_percentage, NO_DOC, "Optional[float]");
    c.def_property("disk_total", disk_total, NO_DOC, "Optional[int]");
    c.def_property("disk_free", disk_free, NO_DOC, "Optional[int]");
    c.def_property("disk_free_percentage", disk_free_percentage, NO_DOC, "Optional[float]");
    c.def("__eq__", "(self, other) -> bool", node_eq);
    c.def("has_local_dns", "(self) -> bool", has_local_dns);
    // The three kind flags are false in the base, and each subclass overrides the ones that apply
    // to it. Code that needs the kind of a node can read a flag without testing its class.
    c.def_property("is_local_container", no, NO_DOC, "bool");
    c.def_property("is_aws_ami", no, NO_DOC, "bool");
    c.def_property("is_k8s", no, NO_DOC, "bool");
    c.def("get_jwt_access_token", "(self, token_validity_sec: Optional[int] = None) -> Optional[str]",
          no_jwt_access_token);
    c.def_property("is_distributed", is_distributed, NO_DOC, "bool");
    c.def_property("auto_distributed", auto_distributed, NO_DOC, "bool");
    c.def_property("is_coordinator", is_coordinator, NO_DOC, "bool");
    // The three node classes below need the finished class object as their base.
    nb::object base = c.finish();

    kvr::ClassBuilder local(m, "LocalSkyberth", nb::make_tuple(base));
    local.doc("Used for code that runs inside a K8s Worker");
    // The parameter order fixes the argument numbers in local_node_init: use_proxy is 9, between
    // state at 8 and instance_config at 10. Moving a parameter means renumbering there.
    local.def("__init__",
              "(self, region: Optional[CloudRegion] = None, instance_id: Optional[str] = None, "
              "instance_type_def: Optional[CloudInstanceTypeDef] = None, uuid: str = 'local_worker', "
              "name: str = 'local_worker', dns_address: str = 'localhost', port: int = 80, "
              "state: NodeState = NodeState.UNKNOWN, use_proxy: bool = False, "
              "instance_config: Optional[CloudInstanceConfig] = None, "
              "additional_params: Optional[AdditionalParams] = None)",
              local_node_init);
    local.def_property("is_free_tier", no, NO_DOC, "bool");
    local.def_property("total_mem_bytes", local_total_mem_bytes, NO_DOC, "Optional[int]");
    local.def_property("total_mem_gb", local_total_mem_gb, NO_DOC, "Optional[float]");
    // Hides the figure of the size definition, so a local node reports None for its CPU cores.
    local.def_property("cpu_cores", unknown_cores, NO_DOC, "Optional[float]");
    local.def_property("is_local_container", yes, NO_DOC, "bool");
    local.def_property("is_k8s", local_is_k8s, NO_DOC, "bool");
    local.finish();

    kvr::ClassBuilder aws(m, "AWSSkyberth", nb::make_tuple(base));
    aws.doc("A worker machine of the retired AWS path.");
    aws.def("__init__",
            "(self, region: CloudRegion, instance_id: str, instance_type_def: Optional[CloudInstanceTypeDef], "
            "uuid: str, name: str, dns_address: str, state: NodeState = NodeState.UNKNOWN, "
            "instance_profile_name: Optional[str] = None, key_pair_name: Optional[str] = None, "
            "instance_config: Optional[CloudInstanceConfig] = None, "
            "additional_params: Optional[AdditionalParams] = None, service_type: str = 'cloud_worker', "
            "creation_time: Optional[datetime] = None)",
            aws_node_init);
    aws.def_property("is_free_tier", aws_is_free_tier, NO_DOC, "bool");
    aws.def_property("is_aws_ami", yes, NO_DOC, "bool");
    aws.finish();

    kvr::ClassBuilder k8s(m, "K8sSkyberth", nb::make_tuple(base));
    k8s.doc("A worker pod of a Kubernetes region.");
    // badgewarden has no default and so must stand before the defaulted parameters. That places it
    // in the middle of the list and causes the shift handled in k8s_node_init.
    k8s.def("__init__",
            std::string("(self, region: CloudRegion, instance_id: str, instance_type_def: Optional[CloudInstanceTypeDef], "
                        "uuid: str, name: str, dns_address: str, badgewarden: K8sTokenManager, ") +
                BASE_PARAMS + ")",
            k8s_node_init);
    k8s.def_property("is_free_tier", no, NO_DOC, "bool");
    k8s.def_property("is_k8s", yes, NO_DOC, "bool");
    k8s.def("get_jwt_access_token", "(self, token_validity_sec: Optional[int] = None) -> str", k8s_jwt_access_token);
    k8s.finish();
}

}  // namespace skyframe
