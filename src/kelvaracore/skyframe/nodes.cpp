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

nb::object state_member(const char *name) { return A(g("NodeState"), name); }

bool state_in(nb::handle self, std::initializer_list<const char *> names) {
    nb::object state = A(self, KVR_S("state"));
    for (const char *n : names)
        if (eq(state, state_member(n))) return true;
    return false;
}

// The statistic `key` (a SysCmd constant) when present: system_stat is set,
// not empty, and holds the key. Empty object when absent.
nb::object stat(nb::handle self, const char *syscmd_key) {
    nb::object stats = A(self, KVR_S("system_stat"));
    if (!truthy(stats)) return nb::object();
    nb::object key = A(g("SysCmd"), syscmd_key);
    if (!contains(stats, key)) return nb::object();
    return item(stats, key);
}

// A present statistic that tests true, as an integer; None otherwise.
nb::object int_stat(nb::handle self, const char *syscmd_key) {
    nb::object v = stat(self, syscmd_key);
    if (!v.is_valid() || !truthy(v)) return nb::none();
    return to_int(v);
}

nb::object size_field(nb::handle self, const char *field) {
    nb::object size = A(self, KVR_S("instance_type_def"));
    if (size.is_none()) return nb::none();
    return A(size, field);
}

nb::object distributed_conf(nb::handle self) {
    nb::object params = A(self, KVR_S("additional_params"));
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
    if (!PyDict_Check(form.ptr()) || !has_key(form, "k8s_config")) return form;
    nb::object login_form = item(form, "k8s_config");
    if (!PyDict_Check(login_form.ptr())) return form;
    nb::set secrets;
    for (const char *name : {"refresh_token", "access_token", "password"}) secrets.add(nb::str(name));
    nb::object login = A(region, KVR_S("k8s_config"));
    nb::object fields = nb::steal(PyObject_GetAttrString((PyObject *)Py_TYPE(login.ptr()), "model_fields"));
    if (!fields.is_valid()) PyErr_Clear();
    else if (PyDict_Check(fields.ptr()))
        for (auto [name, field] : nb::borrow<nb::dict>(fields)) {
            nb::object shown = nb::steal(PyObject_GetAttrString(field.ptr(), "repr"));
            if (!shown.is_valid()) PyErr_Clear();
            else if (!truthy(shown)) secrets.add(name);
        }
    nb::dict safe;
    for (auto [key, value] : nb::borrow<nb::dict>(login_form))
        if (!contains(secrets, key)) safe[key] = value;
    nb::object copy = nb::steal(PyDict_Copy(form.ptr()));
    if (!copy.is_valid()) throw nb::python_error();
    if (PyDict_SetItemString(copy.ptr(), "k8s_config", safe.ptr()) < 0) throw nb::python_error();
    return copy;
}

const char *const BASE_PARAMS =
    "port: int = 443, state: NodeState = NodeState.UNKNOWN, instance_profile_name: Optional[str] = None, "
    "key_pair_name: Optional[str] = None, instance_config: Optional[CloudInstanceConfig] = None, "
    "additional_params: Optional[AdditionalParams] = None, service_type: str = 'cloud_worker', "
    "creation_time: Optional[datetime] = None, job_id: Optional[str] = None, ready: Optional[bool] = None";

const char *const BASE_NAMES[] = {"region", "instance_id", "instance_type_def", "uuid", "name", "dns_address",
                                  "port", "state", "instance_profile_name", "key_pair_name", "instance_config",
                                  "additional_params", "service_type", "creation_time", "job_id", "ready"};

// Skyberth.__init__(self, **kw) through the base class, as a subclass's
// super().__init__ call would.
void base_init(nb::handle self, nb::handle kw) {
    nb::object init = A(g("Skyberth"), KVR_S("__init__"));
    call_kw(init, nb::make_tuple(self), kw);
}

}  // namespace

void add_nodes(kvr::Module &m) {
    kvr::ClassBuilder c = kvr::abstract_class(m, "Skyberth", nb::make_tuple(g("ABC")));
    c.doc("A worker node of a region.");
    c.def("__init__",
          std::string("(self, region: CloudRegion, instance_id: str, instance_type_def: Optional[CloudInstanceTypeDef], "
                      "uuid: str, name: str, dns_address: str, ") + BASE_PARAMS + ")",
          [](const kvr::Call &c) {
              nb::handle self = c[0];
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
              nb::object size_value = truthy(size) ? nb::borrow(size)
                                                   : g("CloudInstanceTypeDef").attr(KVR_S("get_empty_aws"))();
              self.attr(KVR_S("instance_type_def")) = size_value;
              self.attr(KVR_S("dns_address")) = arg("dns_address");
              self.attr(KVR_S("state")) = arg("state");
              self.attr(KVR_S("instance_profile_name")) = arg("instance_profile_name");
              self.attr(KVR_S("key_pair_name")) = arg("key_pair_name");
              self.attr(KVR_S("port")) = arg("port");
              self.attr(KVR_S("_ready")) = nb::bool_(false);
              self.attr(KVR_S("system_stat")) = nb::none();
              self.attr(KVR_S("version")) = nb::none();
              self.attr(KVR_S("process_id_list")) = nb::list();
              self.attr(KVR_S("instance_config")) = arg("instance_config");
              self.attr(KVR_S("additional_params")) = arg("additional_params");
              self.attr(KVR_S("service_type")) = arg("service_type");
              self.attr(KVR_S("creation_time")) = arg("creation_time");
              self.attr(KVR_S("job_id")) = arg("job_id");
              self.attr(KVR_S("ready")) = arg("ready");
          });
    c.def_property("is_running", [](nb::handle self) { return state_in(self, {"RUNNING"}); }, NO_DOC, "bool");
    c.def_property(
        "is_inactive",
        [](nb::handle self) { return state_in(self, {"STOPPING", "STOPPED", "SHUTTING_DOWN", "TERMINATED"}); },
        NO_DOC, "bool");
    c.def_property(
        "is_active", [](nb::handle self) { return state_in(self, {"STARTING", "RUNNING", "PENDING"}); }, NO_DOC,
        "bool");
    c.def_property("is_terminated", [](nb::handle self) { return state_in(self, {"TERMINATED"}); }, NO_DOC, "bool");
    c.def_property(
        "can_be_terminated", [](nb::handle self) { return !state_in(self, {"SHUTTING_DOWN", "TERMINATED"}); },
        NO_DOC, "bool");
    c.def_property(
        "can_start",
        [](nb::handle self) { return !truthy(A(self, KVR_S("is_k8s"))) && state_in(self, {"STOPPED"}); },
        NO_DOC, "bool");
    c.def_property(
        "can_stop",
        [](nb::handle self) { return !truthy(A(self, KVR_S("is_k8s"))) && state_in(self, {"RUNNING"}); },
        NO_DOC, "bool");
    c.def_property(
        "can_reboot",
        [](nb::handle self) { return !truthy(A(self, KVR_S("is_k8s"))) && state_in(self, {"RUNNING"}); },
        NO_DOC, "bool");
    c.def_property("can_reset", [](nb::handle self) { return state_in(self, {"RUNNING"}); }, NO_DOC, "bool");
    c.def("to_dict", "(self) -> dict", [](nb::handle self) {
        nb::dict d;
        d["region"] = region_form(A(self, KVR_S("region")));
        nb::object v = A(self, KVR_S("instance_id"));
        d["instance_id"] = v;
        nb::object size = A(self, KVR_S("instance_type_def"));
        v = A(size, KVR_S("cloud"));
        d["instance_type_cloud"] = v;
        v = A(size, KVR_S("instance_type"));
        d["instance_type_name"] = v;
        for (const char *k : {"uuid", "name", "dns_address"}) {
            v = A(self, k);
            d[k] = v;
        }
        d["state"] = to_str(A(self, KVR_S("state")));
        v = A(self, KVR_S("key_pair_name"));
        d["key_pair_name"] = v;
        v = A(self, KVR_S("system_stat"));
        d["system_stat"] = v;
        return d;
    });
    c.def_property(
        "ready", [](nb::handle self) -> nb::object { return A(self, KVR_S("_ready")); },
        [](nb::handle self, nb::handle value) { self.attr(KVR_S("_ready")) = value; }, NO_DOC, "Optional[bool]");
    c.def_property(
        "is_free_tier",
        [](nb::handle) -> nb::object {
            kvr::raise(PyExc_NotImplementedError, "Child node class must implement free tier logic");
        },
        NO_DOC, "bool");
    c.def("__str__", "(self) -> str", [](nb::handle self) {
        return fcat({nb::str("Skyberth : instance_id : "), A(self, KVR_S("instance_id")), nb::str(", region : "),
                     A(self, KVR_S("region")), nb::str(", instance_type_def: "),
                     A(self, KVR_S("instance_type_def")), nb::str(", state: "), A(self, KVR_S("state"))});
    });
    c.def("get_ready_description", "(self) -> str", [](nb::handle self) {
        return nb::str(truthy(A(self, KVR_S("ready"))) ? "Ready" : "Not Ready");
    });
    c.def_property(
        "processes_count",
        [](nb::handle self) -> nb::object {
            nb::object v = stat(self, "PROCESS_MEMORY_LIST");
            if (!v.is_valid() || !truthy(v)) return nb::none();
            return nb::int_(length(v));
        },
        NO_DOC, "Optional[int]");
    c.def_property(
        "max_process_count",
        [](nb::handle self) -> nb::object {
            nb::object v = stat(self, "MAX_PROCESS_COUNT");
            if (!v.is_valid()) return nb::none();
            return to_int(v);
        },
        NO_DOC, "Optional[int]");
    c.def_property(
        "free_process_count",
        [](nb::handle self) -> nb::object {
            nb::object most = A(self, KVR_S("max_process_count"));
            nb::object count = A(self, KVR_S("processes_count"));
            if (most.is_none() || count.is_none()) return nb::none();
            return sub(most, count);
        },
        NO_DOC, "Optional[int]");
    c.def_property(
        "short_desc",
        [](nb::handle self) {
            nb::object region = A(self, KVR_S("region"));
            return fcat({to_str(A(region, KVR_S("short_name"))), nb::str(" "), to_str(A(self, KVR_S("name"))),
                         nb::str(" ("), to_str(A(self, KVR_S("instance_id"))), nb::str(")")});
        },
        NO_DOC, "str");
    c.def("get_process_stat", "(self, process_id: int) -> Tuple[Optional[int], Optional[int]]",
          [](nb::handle self, nb::handle process_id) -> nb::object {
              nb::object entries = stat(self, "PROCESS_MEMORY_LIST");
              if (!entries.is_valid() || !truthy(entries)) return nb::make_tuple(nb::none(), nb::none());
              for (nb::handle e : entries) {
                  if (!has_key(e, "process_id")) continue;
                  nb::object pid = item(e, "process_id");
                  if (!eq(pid, process_id)) continue;
                  nb::object used = has_key(e, "used_memory") ? to_int(item(e, "used_memory")) : nb::none();
                  return nb::make_tuple(to_int(pid), used);
              }
              return nb::make_tuple(nb::none(), nb::none());
          });
    c.def_property(
        "free_mem_bytes", [](nb::handle self) { return int_stat(self, "FREE_MEMORY"); }, NO_DOC, "Optional[int]");
    c.def_property(
        "free_mem_gb",
        [](nb::handle self) -> nb::object {
            nb::object free = A(self, KVR_S("free_mem_bytes"));
            if (!truthy(free)) return nb::none();
            return to_float(round_to(div(free, nb::int_(GIB)), 1));
        },
        NO_DOC, "Optional[float]");
    c.def_property(
        "total_mem_gb", [](nb::handle self) { return size_field(self, "memory_gb"); }, NO_DOC, "Optional[float]");
    c.def_property("cpu_cores", [](nb::handle self) { return size_field(self, "cpu_cores"); }, NO_DOC,
                   "Optional[float]");
    c.def_property(
        "gpu_cores",
        [](nb::handle self) -> nb::object {
            nb::object v = size_field(self, "gpu_cores");
            return v.is_none() && A(self, KVR_S("instance_type_def")).is_none() ? nb::none() : to_float(v);
        },
        NO_DOC, "Optional[float]");
    c.def_property(
        "free_mem_percentage",
        [](nb::handle self) -> nb::object {
            nb::object total = A(self, KVR_S("total_mem_gb"));
            if (total.is_none()) return nb::none();
            nb::object positive = nb::steal(PyObject_RichCompare(total.ptr(), nb::int_(0).ptr(), Py_GT));
            if (!positive.is_valid()) throw nb::python_error();
            if (!truthy(positive)) return nb::none();
            nb::object free = A(self, KVR_S("free_mem_gb"));
            if (free.is_none()) return nb::none();
            return to_float(round_whole(div(mul(free, nb::int_(100)), total)));
        },
        NO_DOC, "Optional[float]");
    c.def_property(
        "disk_total", [](nb::handle self) { return int_stat(self, "DISK_TOTAL"); }, NO_DOC, "Optional[int]");
    // A full disk reads as 0 free (not as unknown) when the disk's size is known.
    c.def_property(
        "disk_free",
        [](nb::handle self) -> nb::object {
            nb::object v = stat(self, "DISK_FREE");
            if (!v.is_valid()) return nb::none();
            if (truthy(v)) return to_int(v);
            if (eq(v, nb::int_(0)) && !A(self, KVR_S("disk_total")).is_none()) return nb::int_(0);
            return nb::none();
        },
        NO_DOC, "Optional[int]");
    c.def_property(
        "disk_free_percentage",
        [](nb::handle self) -> nb::object {
            nb::object free = A(self, KVR_S("disk_free"));
            nb::object total = A(self, KVR_S("disk_total"));
            if (free.is_none() || total.is_none()) return nb::none();
            return to_float(div(mul(free, nb::int_(100)), total));
        },
        NO_DOC, "Optional[float]");
    c.def("__eq__", "(self, other) -> bool", [](nb::handle self, nb::handle other) -> bool {
        if (!is_instance(other, g("Skyberth"))) return false;
        nb::object a = A(self, KVR_S("instance_id")), b = A(other, KVR_S("instance_id"));
        return eq(a, b);
    });
    c.def("has_local_dns", "(self) -> bool", [](nb::handle self) {
        nb::object prefixes = nb::make_tuple("local", "127.0", "10.0", "172.16", "192.168");
        return truthy(A(self, KVR_S("dns_address")).attr(KVR_S("startswith"))(prefixes));
    });
    c.def_property("is_local_container", [](nb::handle) { return false; }, NO_DOC, "bool");
    c.def_property("is_aws_ami", [](nb::handle) { return false; }, NO_DOC, "bool");
    c.def_property("is_k8s", [](nb::handle) { return false; }, NO_DOC, "bool");
    c.def("get_jwt_access_token", "(self, token_validity_sec: Optional[int] = None) -> Optional[str]",
          [](nb::handle, nb::handle) { return nb::none(); });
    c.def_property(
        "is_distributed",
        [](nb::handle self) {
            nb::object params = A(self, KVR_S("additional_params"));
            if (params.is_none()) return false;
            return has_key(params.attr(KVR_S("to_dict"))(), "distributed_conf_dict");
        },
        NO_DOC, "bool");
    c.def_property(
        "auto_distributed",
        [](nb::handle self) {
            nb::object conf = distributed_conf(self);
            if (!conf.is_valid() || !has_key(conf, "auto_distributed")) return false;
            nb::object v = lower_of(to_str(item(conf, "auto_distributed")));
            return eq(v, nb::str("true"));
        },
        NO_DOC, "bool");
    c.def_property(
        "is_coordinator",
        [](nb::handle self) {
            if (!truthy(A(self, KVR_S("is_distributed")))) return false;
            return truthy(A(self, KVR_S("name")).attr(KVR_S("endswith"))("-0"));
        },
        NO_DOC, "bool");
    nb::object base = c.finish();

    // --- LocalSkyberth ------------------------------------------------------
    kvr::ClassBuilder local(m, "LocalSkyberth", nb::make_tuple(base));
    local.doc("Used for code that runs inside a K8s Worker");
    local.def("__init__",
              "(self, region: Optional[CloudRegion] = None, instance_id: Optional[str] = None, "
              "instance_type_def: Optional[CloudInstanceTypeDef] = None, uuid: str = 'local_worker', "
              "name: str = 'local_worker', dns_address: str = 'localhost', port: int = 80, "
              "state: NodeState = NodeState.UNKNOWN, use_proxy: bool = False, "
              "instance_config: Optional[CloudInstanceConfig] = None, "
              "additional_params: Optional[AdditionalParams] = None)",
              [](const kvr::Call &c) {
                  nb::handle self = c[0];
                  nb::object region = truthy(c[1]) ? nb::borrow(c[1])
                                                   : g("CloudRegions").attr(KVR_S("get_local_region"))();
                  nb::object size = truthy(c[3]) ? nb::borrow(c[3])
                                                 : g("CloudInstances").attr(KVR_S("find"))("local", "local.container");
                  nb::object instance_id = nb::borrow(c[2]);
                  if (instance_id.is_none()) {
                      nb::object env = A(g("os"), KVR_S("environ"));
                      instance_id = contains(env, nb::str("K8S_WORKER_NODE_INSTANCE_ID"))
                                        ? item(env, "K8S_WORKER_NODE_INSTANCE_ID")
                                        : nb::object(nb::str("localhost"));
                  }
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
                  base_init(self, kw);
                  self.attr(KVR_S("use_proxy")) = c[9];
                  if (!truthy(c[9]))
                      self.attr(KVR_S("port")) = A(g("SysCmd"), KVR_S("INTERNAL_PORT_RANGE_BEGIN"));
              });
    local.def_property("is_free_tier", [](nb::handle) { return false; }, NO_DOC, "bool");
    local.def_property(
        "total_mem_bytes", [](nb::handle self) { return int_stat(self, "TOTAL_MEMORY"); }, NO_DOC, "Optional[int]");
    local.def_property(
        "total_mem_gb",
        [](nb::handle self) -> nb::object {
            nb::object total = A(self, KVR_S("total_mem_bytes"));
            if (!truthy(total)) return nb::none();
            return to_float(round_to(div(total, nb::int_(GIB)), 2));
        },
        NO_DOC, "Optional[float]");
    local.def_property("cpu_cores", [](nb::handle) { return nb::none(); }, NO_DOC, "Optional[float]");
    local.def_property("is_local_container", [](nb::handle) { return true; }, NO_DOC, "bool");
    local.def_property(
        "is_k8s",
        [](nb::handle) { return contains(A(g("os"), KVR_S("environ")), nb::str("KUBERNETES_SERVICE_HOST")); },
        NO_DOC, "bool");
    local.finish();

    // --- AWSSkyberth (retired) ---------------------------------------------
    kvr::ClassBuilder aws(m, "AWSSkyberth", nb::make_tuple(base));
    aws.doc("A worker machine of the retired AWS path.");
    aws.def("__init__",
            "(self, region: CloudRegion, instance_id: str, instance_type_def: Optional[CloudInstanceTypeDef], "
            "uuid: str, name: str, dns_address: str, state: NodeState = NodeState.UNKNOWN, "
            "instance_profile_name: Optional[str] = None, key_pair_name: Optional[str] = None, "
            "instance_config: Optional[CloudInstanceConfig] = None, "
            "additional_params: Optional[AdditionalParams] = None, service_type: str = 'cloud_worker', "
            "creation_time: Optional[datetime] = None)",
            [](const kvr::Call &c) {
                nb::handle self = c[0];
                // An assertion: under -O the region is not even read.
                if (kvr::assertions_enabled()) kvr::check(eq(A(c[1], KVR_S("cloud")), nb::str("AWS")));
                static const char *const names[] = {"region", "instance_id", "instance_type_def", "uuid", "name",
                                                    "dns_address", "state", "instance_profile_name",
                                                    "key_pair_name", "instance_config", "additional_params",
                                                    "service_type", "creation_time"};
                nb::dict kw;
                for (size_t i = 0; i < 13; ++i) kw[names[i]] = c[i + 1];
                base_init(self, kw);
                kvr::raise(PyExc_SystemError, "AWS AMIs are retired");
            });
    aws.def_property(
        "is_free_tier", [](nb::handle self) -> nb::object { return A(A(self, KVR_S("instance_type_def")), KVR_S("is_free_tier")); },
        NO_DOC, "bool");
    aws.def_property("is_aws_ami", [](nb::handle) { return true; }, NO_DOC, "bool");
    aws.finish();

    // --- K8sSkyberth --------------------------------------------------------
    kvr::ClassBuilder k8s(m, "K8sSkyberth", nb::make_tuple(base));
    k8s.doc("A worker pod of a Kubernetes region.");
    k8s.def("__init__",
            std::string("(self, region: CloudRegion, instance_id: str, instance_type_def: Optional[CloudInstanceTypeDef], "
                        "uuid: str, name: str, dns_address: str, badgewarden: K8sTokenManager, ") +
                BASE_PARAMS + ")",
            [](const kvr::Call &c) {
                nb::handle self = c[0];
                nb::dict kw;
                for (size_t i = 0; i < 6; ++i) kw[BASE_NAMES[i]] = c[i + 1];
                for (size_t i = 6; i < 16; ++i) kw[BASE_NAMES[i]] = c[i + 2];
                base_init(self, kw);
                self.attr(KVR_S("badgewarden")) = c[7];
            });
    k8s.def_property("is_free_tier", [](nb::handle) { return false; }, NO_DOC, "bool");
    k8s.def_property("is_k8s", [](nb::handle) { return true; }, NO_DOC, "bool");
    k8s.def("get_jwt_access_token", "(self, token_validity_sec: Optional[int] = None) -> str",
            [](nb::handle self, nb::handle validity) -> nb::object {
                nb::object manager = A(self, KVR_S("badgewarden"));
                if (kvr::assertions_enabled())
                    kvr::check(truthy(manager), "k8s Worker manager does not have a token manager but was asked for a token");
                return manager.attr(KVR_S("get_access_token"))(validity);
            });
    k8s.finish();
}

}  // namespace skyframe
