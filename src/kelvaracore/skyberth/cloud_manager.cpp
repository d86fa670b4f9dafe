// The cloud manager: one node manager per region (cached under the region's
// hash key), the process-wide websocket client pool, and the node operations
// forwarded to the region's node manager.
//
// The cache lock and the pool lock are each held for one map or list step
// and never together; a node manager is built with no lock held.
#include "common.hpp"

namespace skyberth {

namespace {

// Answers node requests for many regions by finding the region's node manager and passing the call
// on to it. Each request goes through the Python attribute _get_node_manager, which looks in the
// region cache, builds a manager on a miss and stores it, so a replaced or overridden method takes
// effect here too. Start, stop and a successful terminate also write the new state into that
// manager's node list. The websocket client pool is separate state with its own lock, and its
// clients are matched to nodes by worker uuid. The class is put together at the end, where Python
// names, signatures and defaults are bound to these functions.
nb::object manager_of(nb::handle self, nb::handle region) { return self.attr("_get_node_manager")(region); }

// The ready argument is left out, so change_node_state falls back to False: a node marked STARTING
// or STOPPING also stops being handed out by get_ready_node_next_in_line. An id that is not in the
// list changes nothing.
void record_state(nb::handle self, nb::handle region, nb::handle id, const char *state) {
    manager_of(self, region).attr("change_node_state")(id, kvr::g("NodeState").attr(state));
}

// The uuid of a pooled client's worker.
nb::object worker_of(nb::handle client) { return client.attr("node").attr("uuid"); }

// --- the region cache.

void cloud_init(nb::handle self) {
    self.attr("basetuning") = kvr::g("basetuning_glbl");
    self.attr("skytuning_manager") = kvr::g("SkytuningManager")();
    self.attr("_node_manager_hashset") = nb::dict();
    self.attr("_node_manager_hashset_lock") = kvr::reset_after_fork(kvr::g("threading").attr("Lock")());
    self.attr("wirecaller_pool") = nb::list();
    self.attr("wirecaller_pool_lock") = kvr::reset_after_fork(kvr::g("threading").attr("Lock")());
    self.attr("logger") = kvr::g("logging").attr("getLogger")("CloudManager");
    self.attr("is_cloud_vendor_ready") = false;
}

// The nodes returned are deep copies sorted by name, so editing one has no effect on the stored
// list until it is passed to set_node.
nb::object cloud_get_node_list(nb::handle self, nb::handle region, nb::handle service_type) {
    return manager_of(self, region).attr("get_node_list")(service_type);
}

// The region comes from the node itself, so the node lands in the list of the region it names,
// replacing the record with the same instance_id or being appended.
nb::object cloud_set_node(nb::handle self, nb::handle node) {
    nb::object region = node.attr("region");
    return manager_of(self, region).attr("set_node")(node);
}

nb::object get_ready_node_next_in_line(nb::handle self, nb::handle region) {
    kvr::check(!region.is_none());
    return manager_of(self, region).attr("get_ready_node_next_in_line")();
}

// Lookup, build, store and second lookup are separate steps, and the lock is free between them. If
// threads A and B both miss and A stores first, B's store leaves A's entry alone, B's second
// lookup returns A's manager, and the one B built is dropped.
nb::object get_node_manager(nb::handle self, nb::handle region) {
    // A region of None also comes back as a miss, and then fails on the next attribute read, since
    // None has no cloud.
    nb::object cached = self.attr("_get_cached_node_manager")(region);
    if (!cached.is_none()) return cached;
    nb::object cloud = region.attr("cloud");
    nb::object built;
    if (eq(cloud, nb::str("AWS"))) {
        // This raises SystemError and does not return, so past the chain `built` holds a manager:
        // the other branches either assign it or raise.
        retired();
    } else if (eq(cloud, nb::str("k8s"))) {
        kvr::check(is_instance(region, kvr::g("K8sRegion")));
        built = kvr::g("K8sNodeManager")(region);
    } else {
        kvr::raise_obj(PyExc_NotImplementedError,
                       fcat({nb::str("Kelvara AI Region "), to_str(cloud), nb::str(" is not supported")}));
    }
    self.attr("_cache_node_manager")(region, built);
    // A manager another thread stored first is the region's one: all
    // callers share it (and its node list). Without a cache (stateless
    // mode) the one just built serves this call alone.
    nb::object kept = self.attr("_get_cached_node_manager")(region);
    return kept.is_none() ? built : kept;
}

// Regions are matched by hash_key and not by identity, so two region objects with equal keys share
// one manager and one node list.
nb::object get_cached_node_manager(nb::handle self, nb::handle region) {
    // Both tests come before the lock. In stateless mode this answers None each time, so each
    // request for a manager builds a new one, whose node list starts empty.
    if (truthy(kvr::g("basescene_glbl").attr("is_stateless")) || region.is_none()) return nb::none();
    kvr::TimedLock guard(self.attr("_node_manager_hashset_lock"));
    nb::object key = region.attr("hash_key");
    nb::object cache = self.attr("_node_manager_hashset");
    if (PyDict_Check(cache.ptr())) {
        // Borrowed, or NULL with or without an error.
        PyObject *v = PyDict_GetItemWithError(cache.ptr(), key.ptr());
        // The borrowed entry is turned into an owned reference while the guard is still held, so a
        // later change to the map cannot free it under the caller.
        if (v) return nb::borrow(v);
        // Tells a failed lookup, such as an unhashable key, from a plain miss, which returns NULL
        // with no error set.
        kvr::throw_if_error();
        return nb::none();
    }
    // Reached when the attribute has been replaced by a mapping that is not a dict; it goes
    // through the object's own lookup methods.
    if (contains(cache, key)) return cache[key];
    return nb::none();
}

// The first manager stored for a key wins. Callers must read the cache again afterwards to learn
// which manager that is, as get_node_manager does.
void cache_node_manager(nb::handle self, nb::handle region, nb::handle manager) {
    kvr::TimedLock guard(self.attr("_node_manager_hashset_lock"));
    nb::object key = region.attr("hash_key");
    nb::object cache = self.attr("_node_manager_hashset");
    // An entry already there stays: it may already be in use.
    if (!contains(cache, key)) cache[key] = manager;
}

// --- the websocket client pool.

nb::list flush_wirecaller_pool(nb::handle self, nb::handle node_uuid, nb::handle flush_all) {
    bool all = truthy(flush_all);
    // A missing node_uuid has to be backed by flush_all, so that a None passed by accident does
    // not empty the whole pool.
    kvr::check(!node_uuid.is_none() || all, "If no node_uuid is provided flush_all=True must be explicitly set");
    kvr::TimedLock guard(self.attr("wirecaller_pool_lock"));
    nb::list ids;
    if (all) {
        // flush_all wins when both arguments are given: node_uuid is ignored and the returned list
        // is empty, so no process ids are reported on this path.
        self.attr("wirecaller_pool") = nb::list();
        return ids;
    }
    nb::list kept;
    for (nb::handle client : self.attr("wirecaller_pool")) {
        nb::object uuid = worker_of(client);
        if (eq(uuid, node_uuid)) {
            nb::object pid = client.attr("process_id");
            ids.append(pid);
        } else {
            kept.append(client);
        }
    }
    // The pool is swapped only after the loop has finished. If reading a client's attributes
    // raises midway, the old pool stays as it was.
    self.attr("wirecaller_pool") = kept;
    return ids;
}

void add_to_wirecaller_pool(nb::handle self, nb::handle client) {
    // The append needs the lock because flush and get rebuild the list and then replace it; a
    // client appended to the old list in between would be lost.
    kvr::TimedLock guard(self.attr("wirecaller_pool_lock"));
    self.attr("wirecaller_pool").attr("append")(client);
}

// Removes the oldest pooled client of the node and hands it over, so two callers do not get the
// same pool entry. With clients A1, B1, A2 in the pool, a request for A returns A1 and leaves B1,
// A2. The client is out of the pool until add_to_wirecaller_pool puts it back.
nb::object get_from_wirecaller_pool(nb::handle self, nb::handle node_uuid) {
    kvr::TimedLock guard(self.attr("wirecaller_pool_lock"));
    nb::object taken;
    nb::list kept;
    for (nb::handle client : self.attr("wirecaller_pool")) {
        // Once a client is taken, the rest are kept without reading their uuid, so further clients
        // of the same node stay pooled.
        if (!taken.is_valid()) {
            nb::object uuid = worker_of(client);
            if (eq(uuid, node_uuid)) {
                taken = nb::borrow(client);
                continue;
            }
        }
        kept.append(client);
    }
    // Without a match the existing list object stays in place and the rebuilt copy is discarded.
    if (!taken.is_valid()) return nb::none();
    self.attr("wirecaller_pool") = kept;
    return taken;
}

// --- lookups and node operations, forwarded to the region's node manager.

nb::object cloud_find_node_by_instance_id(nb::handle self, nb::handle id, nb::handle region) {
    kvr::check(!region.is_none());
    return manager_of(self, region).attr("find_node_by_instance_id")(id);
}

nb::object cloud_find_node_by_uuid(nb::handle self, nb::handle uuid, nb::handle region) {
    return manager_of(self, region).attr("find_node_by_uuid")(uuid);
}

// The manager pings and stores a deep copy, so the caller's node object keeps its old ready flag
// and statistics. Look the node up again to see the refreshed record.
nb::object cloud_refresh_node(nb::handle self, nb::handle node) {
    nb::object region = node.attr("region");
    return manager_of(self, region).attr("refresh_node")(node);
}

// An omitted service_type means 'cloud_worker' by this method's signature, while the node
// manager's own default is None; the value is always passed on explicitly.
nb::object cloud_refresh_node_list(nb::handle self, nb::handle region, nb::handle service_type) {
    return manager_of(self, region).attr("refresh_node_list")(service_type);
}

// Arguments travel by keyword, so a node manager may order its parameters differently but must
// keep these names. The launched node is not added to the node list here; set_node or a refresh
// does that.
nb::object launch_node(nb::handle self, nb::handle region, nb::handle type_def, nb::handle config,
                       nb::handle minutes, nb::handle service_type, nb::handle protocol, nb::handle params) {
    return manager_of(self, region)
        .attr("launch_node")(nb::arg("instance_type_def") = type_def, nb::arg("instance_config") = config,
                             nb::arg("auto_shut_down_minutes") = minutes, nb::arg("service_type") = service_type,
                             nb::arg("network_protocol") = protocol, nb::arg("additional_params") = params);
}

nb::object list_instances(nb::handle self, nb::handle region) {
    return manager_of(self, region).attr("list_instances")();
}

void start_node(nb::handle self, nb::handle region, nb::handle id, nb::handle wait, nb::handle reboot) {
    manager_of(self, region)
        .attr("start_node")(nb::arg("instance_id") = id, nb::arg("wait_until_cloud_provider_ready") = wait,
                            nb::arg("reboot") = reboot);
    // Runs only if the manager's start_node returned. When it raises, as K8sNodeManager's does,
    // the recorded state stays unchanged.
    record_state(self, region, id, "STARTING");
}

void stop_node(nb::handle self, nb::handle region, nb::handle id) {
    manager_of(self, region).attr("stop_node")(nb::arg("instance_id") = id);
    record_state(self, region, id, "STOPPING");
}

// The unnamed tuple and dict receive the signature's *args and **kwargs, which are accepted and
// dropped.
nb::object terminate_node(nb::handle self, nb::handle region, nb::handle id, nb::handle reason, nb::tuple,
                          nb::dict) {
    nb::object result = manager_of(self, region)
                            .attr("terminate_node")(nb::arg("instance_id") = id, nb::arg("stop_reason") = reason);
    // A terminate that reports failure leaves the node's state and ready flag alone, so a node
    // that is still running can go on being used.
    if (truthy(result.attr("success"))) record_state(self, region, id, "SHUTTING_DOWN");
    return result;
}

// The None default is passed on explicitly, which overrides the 'cloud_worker' default in the base
// class signature; K8sNodeManager then returns the templates unfiltered.
nb::object list_current_instance_templates(nb::handle self, nb::handle region, nb::handle service_type) {
    return manager_of(self, region).attr("list_instance_templates")(service_type);
}

nb::object list_instance_types(nb::handle self, nb::handle region) {
    return manager_of(self, region).attr("list_instance_types")();
}

// --- the default image of a subscription.

struct SubscriptionKind {
    const char *cls, *pay_type;
    bool gpu;
};
// Rows are tried from top to bottom and the first class that matches decides. Class and pay type
// names are resolved in the module at each call, so both must exist there under exactly these
// spellings.
const SubscriptionKind SUBSCRIPTION_KINDS[] = {{"CpuPaygMpSubscription", "MP_PAYG", false},
                                               {"GpuPaygMpSubscription", "MP_PAYG", true},
                                               {"CpuByolMpSubscription", "MP_BYOL", false},
                                               {"GpuByolMpSubscription", "MP_BYOL", true}};

// Picks a template by the subscription's class. A CpuByolMpSubscription matches the third row and
// so asks for the first template with pay type MP_BYOL and is_gpu False. The unnamed third
// parameter is the signature's auth, which plays no part in the choice. An empty listing or a
// subscription of another class gives None.
nb::object get_default_instance_template(nb::handle self, nb::handle region, nb::handle, nb::handle subscription) {
    auto [images, result] = kvr::unpack<2>(self.attr("list_current_instance_templates")(region));
    if (!truthy(images)) return nb::none();
    for (const SubscriptionKind &k : SUBSCRIPTION_KINDS) {
        if (!is_instance(subscription, kvr::g(k.cls))) continue;
        // The static method is registered as __extract_instance_template, so it is reached from
        // outside a Python class body by its mangled name. Renaming the class or the method means
        // changing this string too.
        return self.attr("_CloudManager__extract_instance_template")(
            images, kvr::g("InstanceTemplatePayType").attr(k.pay_type), nb::bool_(k.gpu));
    }
    return nb::none();
}

// Returns the first template, in listing order, that agrees on both the GPU flag and the pay type,
// or None. It is the listed object itself and not a copy.
nb::object extract_instance_template(nb::handle images, nb::handle pay_type, nb::handle is_gpu) {
    for (nb::handle t : images) {
        nb::object gpu = t.attr("is_gpu");
        if (!eq(gpu, is_gpu)) continue;
        nb::object pay = t.attr("product_pay_type");
        if (eq(pay, pay_type)) return nb::borrow(t);
    }
    return nb::none();
}

const char *const FLUSH_DOC =
    ":param node_uuid: Node to flush workers\n"
    ":param flush_all: If no node provided and need to flush all nodes\n"
    ":return: IF a node is provided; process_id's of flushed workers (so you can kill them)";

}  // namespace

// Has to run after the module's imports are in place and before cloud_manager_glbl is created from
// the class. The signature strings carry the default values, so a change there changes what the
// functions receive.
void add_cloud_manager(kvr::Module &m) {
    kvr::ClassBuilder c(m, "CloudManager");
    c.doc("Worker node management of the process: a node manager per region, the "
          "websocket client pool and the node operations.");
    c.def("__init__", "(self)", cloud_init);
    c.def("get_node_list", "(self, region: CloudRegion, service_type: Optional[str] = None) -> List[Skyberth]",
          cloud_get_node_list);
    c.def("set_node", "(self, node: Skyberth)", cloud_set_node);
    // The names cross over: the public get_node_manager is bound to manager_of, which calls
    // _get_node_manager, and that one is bound to the C++ get_node_manager. Binding the public
    // name directly would bypass an override of the private one.
    c.def("get_node_manager", "(self, region: CloudRegion) -> NodeManager", manager_of);
    c.def("get_ready_node_next_in_line", "(self, region: CloudRegion) -> Optional[Skyberth]",
          get_ready_node_next_in_line);

    c.def("flush_wirecaller_pool", "(self, node_uuid: Optional[str], flush_all: bool = False) -> List[int]",
          flush_wirecaller_pool, FLUSH_DOC);
    c.def("add_to_wirecaller_pool", "(self, wirecaller: WebSocketClient)", add_to_wirecaller_pool);
    c.def("get_from_wirecaller_pool", "(self, node_uuid: str) -> Optional[WebSocketClient]",
          get_from_wirecaller_pool);

    c.def("find_node_by_instance_id", "(self, instance_id: str, region: CloudRegion) -> Optional[Skyberth]",
          cloud_find_node_by_instance_id);
    c.def("find_node_by_uuid", "(self, uuid: str, region: CloudRegion) -> Optional[Skyberth]",
          cloud_find_node_by_uuid);
    c.def("refresh_node", "(self, node: Skyberth) -> OPResult", cloud_refresh_node);
    c.def("refresh_node_list", "(self, region: CloudRegion, service_type: Optional[str] = 'cloud_worker') -> OPResult",
          cloud_refresh_node_list);
    c.def("_get_node_manager", "(self, region: CloudRegion) -> Union[K8sNodeManager, AWSNodeManager]",
          get_node_manager);
    c.def("_get_cached_node_manager",
          "(self, region: Optional[CloudRegion]) -> Optional[Union[K8sNodeManager, AWSNodeManager]]",
          get_cached_node_manager);
    c.def("_cache_node_manager", "(self, region: CloudRegion, node_manager: NodeManager)", cache_node_manager);

    c.def("launch_node",
          "(self, region: CloudRegion, instance_type_def: CloudInstanceTypeDef, instance_config: CloudInstanceConfig, "
          "auto_shut_down_minutes: Optional[int] = None, service_type: str = 'cloud_worker', "
          "network_protocol: Optional[str] = None, additional_params: Optional[AdditionalParams] = None) "
          "-> Tuple[Optional[Skyberth], OPResult]",
          launch_node);
    // Bound to refuse, as are the two key pair methods below: a call raises SystemError whatever
    // its arguments.
    c.def("try_launching_node",
          "(self, region: CloudRegion, instance_type_def: CloudInstanceTypeDef, instance_config: CloudInstanceConfig, "
          "wait_until_cloud_provider_ready: bool = False) -> OPResult",
          refuse);
    c.def("list_instances", "(self, region: CloudRegion) -> Tuple[Optional[List[Skyberth]], OPResult]",
          list_instances);
    c.def("start_node",
          "(self, region: CloudRegion, instance_id: str, wait_until_cloud_provider_ready: bool = False, "
          "reboot: bool = False)",
          start_node);
    c.def("stop_node", "(self, region: CloudRegion, instance_id: str)", stop_node);
    c.def("terminate_node",
          "(self, region: CloudRegion, instance_id: str, stop_reason: Optional[str] = None, *args, **kwargs) "
          "-> OPResult",
          terminate_node);
    c.def("create_key_pair",
          "(self, region: CloudRegion, auth: CloudAuth, key_pair_name: str, username: Optional[str]) "
          "-> Tuple[Optional[str], OPResult]",
          refuse);
    c.def("delete_key_pair", "(self, region: CloudRegion, auth: CloudAuth, key_pair_name: str)", refuse);
    c.def("list_current_instance_templates",
          "(self, region: CloudRegion, service_type: Optional[str] = None) -> Tuple[List[InstanceTemplate], OPResult]",
          list_current_instance_templates);
    c.def("list_instance_types", "(self, region: CloudRegion) -> Tuple[List[CloudInstanceTypeDef], OPResult]",
          list_instance_types);

    c.def("get_default_instance_template",
          "(self, region: CloudRegion, auth: CloudAuth, mp_subscription: MpSubscription) -> Optional[InstanceTemplate]",
          get_default_instance_template);
    c.def_static("__extract_instance_template",
                 "(instance_templates: List[InstanceTemplate], pay_type: InstanceTemplatePayType, is_gpu: bool) "
                 "-> Optional[InstanceTemplate]",
                 extract_instance_template);
    c.finish();
}

}  // namespace skyberth
