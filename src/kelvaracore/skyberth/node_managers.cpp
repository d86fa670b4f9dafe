// The node managers: the abstract base holding one region's node list behind
// its lock (with the two refreshes), and the Kubernetes node manager, which
// carries the node operations out through the region's console client.
//
// Nodes cross the class boundary only as deep copies, both ways, so no caller
// ever holds a reference into the list. Every list operation takes the list
// lock for its whole body, copies included, and for nothing else.
#include "common.hpp"

namespace skyberth {

namespace {

const char *kNodeList = "_NodeManager__node_list";
const char *kNodeListLock = "_NodeManager__node_list_lock";

nb::object copy_of(nb::handle node) { return kvr::g("deepcopy")(node); }

nb::object stored_list(nb::handle self) { return self.attr(kNodeList); }

nb::object list_lock(nb::handle self) { return self.attr(kNodeListLock); }

// First stored node whose `field` equals `key`, or an invalid object.
nb::object first_match(nb::handle nodes, const char *field, nb::handle key) {
    for (nb::handle n : nodes) {
        nb::object v = n.attr(field);
        if (eq(v, key)) return nb::borrow(n);
    }
    return nb::object();
}

nb::object find_by(nb::handle self, const char *field, nb::handle key) {
    kvr::TimedLock guard(list_lock(self));
    nb::object n = first_match(stored_list(self), field, key);
    if (!n.is_valid()) return nb::none();
    return copy_of(n);
}

// Sorted by name, stable, names compared as the interpreter compares them.
// Nodes without a name come after the named ones, in their list order.
nb::list sorted_by_name(nb::handle nodes) {
    nb::list keyed, unnamed;
    Py_ssize_t i = 0;
    for (nb::handle n : nodes) {
        nb::object name = n.attr("name");
        if (name.is_none())
            unnamed.append(n);
        else
            keyed.append(nb::make_tuple(name, nb::int_(i), n));
        ++i;
    }
    keyed.attr("sort")();
    nb::list out;
    for (nb::handle t : keyed) out.append(nb::borrow(t)[2]);
    for (nb::handle n : unnamed) out.append(n);
    return out;
}

// One ping of a node record: a client of its own for process 0, bounded by
// the 2-second client time-out; a worker that answers is marked ready and
// asked for its statistics. The ping's own result is dropped.
void ping(nb::handle node) {
    nb::object client = kvr::g("WebSocketClient")(node, nb::arg("client_timeout_sec") = 2);
    nb::object op = client.attr("api_get_op_result")(kvr::g("PingRequest")());
    if (truthy(op.attr("success"))) {
        node.attr("ready") = true;
        client.attr("refresh_system_stat")();
    }
}

// The error result of a refresh, logged at debug level with the failure.
nb::object refresh_failed(nb::handle self, const char *msg) {
    kvr::log(self.attr("logger"), "debug", msg, true);
    return kvr::op_error_handled(msg);
}

// --- NodeManager: the locked node list.

void manager_init(nb::handle self, nb::handle region) {
    self.attr("basetuning") = kvr::g("basetuning_glbl");
    self.attr("logger") = kvr::g("get_logger")(kvr::g("Log").attr("CORE"));
    self.attr("region") = region;
    self.attr(kNodeList) = nb::list();
    self.attr(kNodeListLock) = kvr::reset_after_fork(kvr::g("threading").attr("Lock")());
}

nb::list get_node_list(nb::handle self, nb::handle service_type) {
    kvr::TimedLock guard(list_lock(self));
    nb::list copies;
    bool filter = !service_type.is_none() && truthy(service_type);
    for (nb::handle n : stored_list(self)) {
        nb::object cp = copy_of(n);
        if (filter) {
            nb::object st = cp.attr("service_type");
            if (!eq(st, service_type)) continue;
        }
        copies.append(cp);
    }
    if (length(copies) == 0) return copies;
    return sorted_by_name(copies);
}

void set_node_list(nb::handle self, nb::handle node_list) {
    kvr::TimedLock guard(list_lock(self));
    // Each node is copied by itself, so duplicates stay distinct records.
    nb::list copies;
    for (nb::handle n : node_list) copies.append(copy_of(n));
    self.attr(kNodeList) = copies;
}

void set_node(nb::handle self, nb::handle node) {
    kvr::TimedLock guard(list_lock(self));
    nb::object cp = copy_of(node);
    nb::object id = cp.attr("instance_id");
    nb::object nodes = stored_list(self);
    Py_ssize_t i = 0;
    for (nb::handle n : nodes) {
        nb::object v = n.attr("instance_id");
        if (eq(v, id)) {
            nodes[nb::int_(i)] = cp;
            return;
        }
        ++i;
    }
    nodes.attr("append")(cp);
}

nb::object find_node_by_instance_id(nb::handle self, nb::handle id) { return find_by(self, "instance_id", id); }

nb::object find_node_by_uuid(nb::handle self, nb::handle uuid) { return find_by(self, "uuid", uuid); }

nb::object ready_node_next_in_line(nb::handle self) {
    kvr::TimedLock guard(list_lock(self));
    for (nb::handle n : stored_list(self)) {
        nb::object ready = n.attr("ready");
        if (truthy(ready)) return copy_of(n);
    }
    return nb::none();
}

void change_node_state(nb::handle self, nb::handle id, nb::handle state, nb::handle ready) {
    kvr::TimedLock guard(list_lock(self));
    nb::object n = first_match(stored_list(self), "instance_id", id);
    if (!n.is_valid()) return;
    n.attr("state") = state;
    n.attr("ready") = ready;
}

// --- NodeManager: the refreshes.

nb::object refresh_node(nb::handle self, nb::handle node) {
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object cp = copy_of(node);
            ping(cp);
            self.attr("set_node")(cp);
            return kvr::op_success();
        },
        [&](nb::python_error &) { return refresh_failed(self, "Error occurred while refreshing Worker"); });
}

// The listing's running workers pinged, and the process ids of the workers
// listed before carried over to their new records.
void refresh_listed(nb::handle nodes, nb::handle previous) {
    nb::object running = kvr::g("NodeState").attr("RUNNING");
    for (nb::handle n : nodes) {
        nb::object state = n.attr("state");
        if (!eq(state, running)) continue;
        nb::object st = n.attr("service_type");
        if (!eq(st, nb::str("cloud_worker"))) continue;
        ping(n);
    }
    for (nb::handle prev : previous) {
        nb::object ids = prev.attr("process_id_list");
        if (!truthy(ids)) continue;
        nb::object prev_id = prev.attr("instance_id");
        for (nb::handle n : nodes) {
            nb::object id = n.attr("instance_id");
            if (eq(id, prev_id)) n.attr("process_id_list") = kvr::new_list(ids);
        }
    }
}

nb::object refresh_node_list(nb::handle self, nb::handle service_type) {
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object previous = self.attr("get_node_list")(service_type);
            auto [nodes, result] = kvr::unpack<2>(self.attr("list_instances")(service_type));
            // A failed listing stores nothing: its empty list would
            // otherwise drop every worker with its process ids.
            if (nodes.is_none() || !truthy(result.attr("success"))) return result;
            refresh_listed(nodes, previous);
            self.attr("set_node_list")(nodes);
            return result;
        },
        [&](nb::python_error &) { return refresh_failed(self, "Error occurred while refreshing Worker list"); });
}

// --- the node operations of every kind.

const char *const LAUNCH_PARAMS =
    "(self, instance_type_def: CloudInstanceTypeDef, instance_config: CloudInstanceConfig, "
    "auto_shut_down_minutes: Optional[int] = None, service_type: str = 'cloud_worker', "
    "network_protocol: Optional[str] = None, additional_params: Optional[AdditionalParams] = None) "
    "-> Tuple[Optional[Skyberth], OPResult]";
const char *const LIST_INSTANCES_PARAMS =
    "(self, service_type: Optional[str] = None) -> Tuple[Optional[List[Skyberth]], OPResult]";
const char *const START_PARAMS =
    "(self, instance_id: str, wait_until_cloud_provider_ready: bool = False, reboot: bool = False)";
const char *const STOP_PARAMS = "(self, instance_id: str)";
const char *const TERMINATE_PARAMS =
    "(self, instance_id: str, stop_reason: Optional[str] = None, *args, **kwargs) -> OPResult";
const char *const LIST_TYPES_PARAMS = "(self) -> Tuple[List[CloudInstanceTypeDef], OPResult]";

// --- K8sNodeManager.

void k8s_init(nb::handle self, nb::handle region) {
    kvr::g("NodeManager").attr("__init__")(self, region);
    self.attr("console_client") = kvr::g("Deckcaller")(region);
}

nb::object console(nb::handle self) { return self.attr("console_client"); }

nb::object k8s_launch_node(nb::handle self, nb::handle type_def, nb::handle config, nb::handle minutes,
                           nb::handle service_type, nb::handle protocol, nb::handle params) {
    return console(self).attr("launch_node")(nb::arg("instance_type_def") = type_def,
                                             nb::arg("instance_config") = config,
                                             nb::arg("auto_shut_down_minutes") = minutes,
                                             nb::arg("service_type") = service_type,
                                             nb::arg("network_protocol") = protocol,
                                             nb::arg("additional_params") = params);
}

nb::object k8s_list_instances(nb::handle self, nb::handle service_type) {
    return console(self).attr("get_skyberths")(service_type);
}

nb::object k8s_terminate_node(nb::handle self, nb::handle id, nb::handle reason, nb::tuple, nb::dict) {
    return console(self).attr("terminate_node")(nb::arg("instance_id") = id, nb::arg("stop_reason") = reason);
}

nb::object k8s_list_instance_templates(nb::handle self, nb::handle service_type) {
    auto [images, result] = kvr::unpack<2>(console(self).attr("list_instance_templates")());
    if (!truthy(service_type)) return nb::make_tuple(images, result);
    nb::list kept;
    for (nb::handle t : images) {
        nb::object st = t.attr("service_type");
        if (eq(to_str(st), to_str(service_type))) kept.append(t);
    }
    return nb::make_tuple(kept, result);
}

nb::object k8s_list_instance_types(nb::handle self) { return console(self).attr("list_instance_types")(); }

}  // namespace

void add_node_manager(kvr::Module &m) {
    kvr::ClassBuilder c = kvr::abstract_class(m, "NodeManager");
    c.doc("The worker nodes of one region: a locked list of node records, and the "
          "operations each kind of node manager carries out against the region.");
    c.def("__init__", "(self, region: CloudRegion)", manager_init);
    c.def("get_node_list", "(self, service_type: Optional[str] = None) -> List[Skyberth]", get_node_list);
    c.def("set_node_list", "(self, node_list: List[Skyberth])", set_node_list);
    c.def("set_node", "(self, node: Skyberth)", set_node);
    c.def("find_node_by_instance_id", "(self, instance_id: str) -> Optional[Skyberth]", find_node_by_instance_id);
    c.def("find_node_by_uuid", "(self, uuid: str) -> Optional[Skyberth]", find_node_by_uuid);
    c.def("get_ready_node_next_in_line", "(self) -> Optional[Skyberth]", ready_node_next_in_line);
    c.def("change_node_state", "(self, instance_id: str, node_state: NodeState, ready: bool = False)",
          change_node_state);
    c.def("refresh_node", "(self, node: Skyberth) -> OPResult", refresh_node);
    c.def("refresh_node_list", "(self, service_type: Optional[str] = None) -> OPResult", refresh_node_list);

    // The node operations every kind carries out. Only start and stop have a
    // body that does something when an override calls up to it.
    c.def_abstract("launch_node", LAUNCH_PARAMS, kvr::nothing);
    c.def_abstract("list_instances", LIST_INSTANCES_PARAMS, kvr::nothing);
    c.def_abstract("start_node", START_PARAMS, refuse);
    c.def_abstract("stop_node", STOP_PARAMS, refuse);
    c.def_abstract("terminate_node", TERMINATE_PARAMS, kvr::nothing);
    c.def_abstract("list_instance_templates",
                   "(self, service_type: Optional[str] = 'cloud_worker') -> Tuple[List[InstanceTemplate], OPResult]",
                   kvr::nothing);
    c.def_abstract("list_instance_types", LIST_TYPES_PARAMS, kvr::nothing);
    c.finish();
}

void add_k8s_node_manager(kvr::Module &m) {
    kvr::ClassBuilder c(m, "K8sNodeManager", nb::make_tuple(kvr::g("NodeManager")));
    c.doc("The node manager of a Kubernetes-hosted region: every node operation "
          "goes through the region's console client.");
    c.def("__init__", "(self, region: K8sRegion)", k8s_init);
    c.def("launch_node", LAUNCH_PARAMS, k8s_launch_node);
    c.def("list_instances", LIST_INSTANCES_PARAMS, k8s_list_instances);
    c.def("start_node", START_PARAMS, refuse);
    c.def("stop_node", STOP_PARAMS, refuse);
    c.def("terminate_node", TERMINATE_PARAMS, k8s_terminate_node);
    c.def("list_instance_templates",
          "(self, service_type: Optional[str] = None) -> Tuple[List[InstanceTemplate], OPResult]",
          k8s_list_instance_templates);
    c.def("list_instance_types", LIST_TYPES_PARAMS, k8s_list_instance_types);
    c.finish();
}

}  // namespace skyberth
