// Defined connections: named entries of a region's connection tree. The
// fixed entries (local files, worker files, models, apps and the region's
// services) derive their keys and UUIDs from what they stand for, so the
// same entry gets the same UUID each time the tree is built.
#include "connections.hpp"

namespace skyframe {

namespace {

// Fixed text, not derived from a region or a machine, so the local entry has this same UUID
// everywhere.
const char *const LOCAL_FILES_UUID = "11111111-1111-1111-1111-111111111111";

// Kind flags, in the order of the class body.
const char *const FLAGS[] = {"is_model_connection",    "is_app_connection",           "is_workflow_connection",
                             "is_experiment_connection", "is_observability_connection", "is_worker_node",
                             "is_local_files"};

// Gives the base initialiser unbound, so the caller passes self as the first argument. The
// subclass initialisers below all end up in connection_init through it.
nb::object connection_base_init() { return kvr::g(KVR_S("DefinedConnection")).attr(KVR_S("__init__")); }

// MD5 of the region's hash text followed by `suffix` (and the key), in UUID form.
nb::object service_uuid(nb::handle region, const char *suffix, nb::handle key = nb::handle()) {
    // With hash text "abc", the suffix "-models" gives the MD5 of "abc-models"; the infix
    // "-workflow-" with key "k1" gives that of "abc-workflow-k1". Any change to this text changes
    // the UUIDs of existing entries.
    nb::object text = fcat({to_str(kvr::own(region.attr(KVR_S("hash_text")))), nb::str(suffix)});
    // The default argument is a null handle, which means "no key". A Python None is a valid handle
    // and would be added to the text.
    if (key.is_valid()) text = fcat({text, to_str(key)});
    return uuid_text(md5_hex(text));
}

// ModelsConnection, AppsConnection: one fixed entry per region.
struct RegionEntry {
    // `flag` has to be one of FLAGS, since the subclass turns that base property from no to yes.
    // `suffix` is part of the hashed text, so editing it gives the entry a new UUID in every
    // region.
    const char *name, *key, *suffix, *flag, *doc;
};
const RegionEntry REGION_ENTRIES[] = {
    {"ModelsConnection", "Models", "-models", "is_model_connection", "The entry of a region's models."},
    {"AppsConnection", "Apps", "-apps", "is_app_connection", "The entry of a region's apps."},
};

// Workflow, experiment and observability services: one entry per service key.
struct ServiceEntry {
    // `svc_key_param` is used twice: as a parameter name in the signature of __init__ and as the
    // attribute the value is stored under. `infix` stands between the region's hash text and the
    // key.
    const char *name, *svc_key_param, *infix, *flag, *doc;
};
// The infixes must stay different from each other: they alone keep a workflow and an experiment
// service with the same region and key from getting the same UUID.
const ServiceEntry SERVICE_ENTRIES[] = {
    {"WorkflowsConnection", "workflow_svc_key", "-workflow-", "is_workflow_connection",
     "The entry of one workflow service of a region."},
    {"ExperimentConnection", "experiment_svc_key", "-experiment-", "is_experiment_connection",
     "The entry of one experiment tracking service of a region."},
    {"ObservabilityConnection", "observability_svc_key", "-observability-", "is_observability_connection",
     "The entry of one observability service of a region."},
};

void add_region_entry(kvr::Module &m, nb::handle base, const RegionEntry &e) {
    // The lambdas capture these pointers by value and run long after this function has returned.
    // That works because they point to string literals, which live as long as the program.
    const char *key = e.key, *suffix = e.suffix;
    kvr::ClassBuilder k(m, e.name, nb::make_tuple(base));
    k.doc(e.doc);
    k.def("__init__", "(self, region: K8sRegion)", [key](nb::handle self, nb::handle region) {
        // Looked up on self, so a subclass that replaces _create_uuid also changes the UUID its
        // entries get.
        nb::object uuid = self.attr(KVR_S("_create_uuid"))(region);
        // No conn_conf is passed, so has_conn_conf is false for these entries and
        // to_linkledger_conf refuses them.
        connection_base_init()(self, nb::arg("uuid") = uuid, nb::arg("key") = key, nb::arg("region") = region);
    });
    k.def_property(e.flag, yes, NO_DOC, "bool");
    k.def_static("_create_uuid", "(region: K8sRegion) -> str",
                 [suffix](nb::handle region) { return service_uuid(region, suffix); });
    k.finish();
}

void add_service_entry(kvr::Module &m, nb::handle base, const ServiceEntry &e) {
    const char *svc_key_param = e.svc_key_param, *infix = e.infix;
    kvr::ClassBuilder k(m, e.name, nb::make_tuple(base));
    k.doc(e.doc);
    // The signature is put together per service; for workflows it reads "(self, region: K8sRegion,
    // key: str, workflow_svc_key: str, url: str)".
    k.def("__init__", std::string("(self, region: K8sRegion, key: str, ") + svc_key_param + ": str, url: str)",
          [svc_key_param](nb::handle self, nb::handle region, nb::handle key, nb::handle svc_key, nb::handle url) {
              // Only region and key go into the UUID. A service that moves to another url or
              // changes its service key remains the same entry.
              nb::object uuid = self.attr(KVR_S("_create_uuid"))(region, key);
              connection_base_init()(self, nb::arg("uuid") = uuid, nb::arg("key") = key, nb::arg("region") = region);
              self.attr(svc_key_param) = svc_key;
              self.attr(KVR_S("url")) = url;
          });
    k.def_property(e.flag, yes, NO_DOC, "bool");
    k.def_static("_create_uuid", "(region: K8sRegion, key: str) -> str",
                 [infix](nb::handle region, nb::handle key) { return service_uuid(region, infix, key); });
    k.finish();
}

// --- DefinedConnection ----------------------------------------------------------------

void connection_init(const kvr::Call &c) {
    // c[0] is self and c[1] to c[9] follow the signature registered in add_connections: uuid, key,
    // region, conn_conf, node_instance_id, can_write, editable, ready, owner_email. Inserting a
    // parameter there shifts the indices here.
    nb::handle self = c[0];
    self.attr(KVR_S("uuid")) = c[1];
    self.attr(KVR_S("conn_conf")) = c[4];
    self.attr(KVR_S("key")) = c[2];
    self.attr(KVR_S("region")) = c[3];
    self.attr(KVR_S("node_instance_id")) = c[5];
    self.attr(KVR_S("can_write")) = c[6];
    self.attr(KVR_S("editable")) = c[7];
    self.attr(KVR_S("ready")) = c[8];
    self.attr(KVR_S("owner_email")) = c[9];
    kvr::check(!c[3].is_none(), "You must provide region for DefinedConnection");
    // The flag is read through self, so the yes of WorkerFileConnection applies. With assertions
    // off the test is skipped and a worker entry without a node_instance_id is accepted.
    if (kvr::assertions_enabled() && truthy(kvr::own(self.attr(KVR_S("is_worker_node")))))
        kvr::check(!c[5].is_none(), "Worker Node Connections must have node_instance_id");
}

bool has_conn_conf(nb::handle self) { return !kvr::own(self.attr(KVR_S("conn_conf"))).is_none(); }

nb::object from_node(nb::handle node) {
    nb::object conf = kvr::g(KVR_S("WorkerFileConnConf"))();
    return kvr::g(KVR_S("WorkerFileConnection"))(nb::arg("conn_conf") = conf, nb::arg("node") = node);
}

// Counterpart of to_linkledger_conf. The result is a plain DefinedConnection, so all its kind
// flags are false, and node_instance_id and ready take their defaults.
nb::object from_linkledger_conf(nb::handle saved) {
    nb::dict kw;
    kw["uuid"] = saved.attr(KVR_S("uuid"));
    nb::object conf = saved.attr(KVR_S("conn_conf"));
    kw["conn_conf"] = kvr::g(KVR_S("ConnConfFactory")).attr(KVR_S("create_or_get"))(conf);
    kw["key"] = saved.attr(KVR_S("key"));
    nb::object cloud = saved.attr(KVR_S("cloud"));
    nb::object region_name = saved.attr(KVR_S("region_name"));
    // A saved entry holds only the cloud and the name of its region, so the region object is
    // looked up again. Should the look-up give None, connection_init refuses the entry.
    kw["region"] = kvr::g(KVR_S("CloudRegions")).attr(KVR_S("find"))(cloud, region_name);
    kw["can_write"] = saved.attr(KVR_S("can_write"));
    // Not read from the saved record: every entry restored here is editable, while the fixed
    // entries keep the default of False.
    kw["editable"] = nb::bool_(true);
    kw["owner_email"] = saved.attr(KVR_S("owner_email"));
    return call_kw(kvr::g(KVR_S("DefinedConnection")), nb::tuple(), kw);
}

nb::object to_linkledger_conf(nb::handle self) {
    nb::object conf = self.attr(KVR_S("conn_conf"));
    // An entry without a conn_conf cannot be saved; has_conn_conf tells beforehand. The fields
    // editable, ready and node_instance_id are not written to the record.
    kvr::check(!conf.is_none());
    nb::object region = self.attr(KVR_S("region"));
    nb::dict kw;
    kw["uuid"] = self.attr(KVR_S("uuid"));
    kw["conn_conf"] = conf;
    kw["key"] = self.attr(KVR_S("key"));
    kw["cloud"] = region.attr(KVR_S("cloud"));
    kw["region_name"] = region.attr(KVR_S("name"));
    kw["can_write"] = self.attr(KVR_S("can_write"));
    kw["owner_email"] = self.attr(KVR_S("owner_email"));
    return call_kw(kvr::g(KVR_S("DefinedConnectionConfiguration")), nb::tuple(), kw);
}

nb::object friendly_desc(nb::handle self) {
    nb::object region = self.attr(KVR_S("region"));
    nb::object long_name = region.attr(KVR_S("long_name"));
    nb::object key = self.attr(KVR_S("key"));
    return fcat({long_name, nb::str(" / "), key});
}

nb::object connection_name(nb::handle self) {
    // "team/reports/db" gives "db". A key without "/" is its own name, and a key ending in "/" has
    // an empty name.
    nb::object parts = kvr::own(self.attr(KVR_S("key"))).attr(KVR_S("split"))("/");
    return item(parts, nb::int_(-1));
}

// The key less its last component, keeping the trailing "/"; None for a key
// of one component.
nb::object tree_path(nb::handle self) {
    nb::object key = self.attr(KVR_S("key"));
    nb::object name = self.attr(KVR_S("name"));
    if (eq(key, name)) return nb::none();
    // The name is the tail of the key, so cutting off its length is enough: "team/reports/db" has
    // 15 characters and "db" 2, which leaves the first 13, "team/reports/".
    return slice(key, 0, length(key) - length(name));
}

// --- HomeshelfConnection, WorkerFileConnection -------------------------------------------

void local_files_init(nb::handle self, nb::handle conn_conf) {
    nb::object region = kvr::g(KVR_S("CloudRegions")).attr(KVR_S("get_local_region"))();
    connection_base_init()(self, nb::arg("uuid") = LOCAL_FILES_UUID, nb::arg("conn_conf") = conn_conf,
                nb::arg("key") = "Local Files", nb::arg("region") = region);
}

void worker_files_init(nb::handle self, nb::handle conn_conf, nb::handle node) {
    // Comes before any attribute of the node is read, so a missing node is reported with this
    // message.
    kvr::check(!node.is_none(), "Node can not be None for a WorkerFileConnection");
    // Readiness is read first: it decides which key the entry gets.
    nb::object key;
    // A node "n1" gives "n1 Files" when ready and, with the state title "Stopped", "n1 - Stopped"
    // when not. The key is worked out once; a later change of state needs a new entry.
    if (truthy(kvr::own(node.attr(KVR_S("ready"))))) {
        key = fcat({to_str(kvr::own(node.attr(KVR_S("name")))), nb::str(" Files")});
    } else {
        nb::object name = to_str(kvr::own(node.attr(KVR_S("name"))));
        nb::object title = kvr::own(node.attr(KVR_S("state"))).attr(KVR_S("display_title"));
        key = fcat({name, nb::str(" - "), to_str(title)});
    }
    nb::dict kw;
    // The node's own UUID is used, so the entry keeps its identity although its key changes with
    // the node's state.
    kw["uuid"] = node.attr(KVR_S("uuid"));
    kw["conn_conf"] = conn_conf;
    kw["key"] = key;
    kw["region"] = node.attr(KVR_S("region"));
    // Needed by connection_init, which demands a node_instance_id from entries whose
    // is_worker_node is true.
    kw["node_instance_id"] = node.attr(KVR_S("instance_id"));
    kw["can_write"] = nb::bool_(true);
    kw["ready"] = node.attr(KVR_S("ready"));
    call_kw(connection_base_init(), nb::make_tuple(self), kw);
}

}  // namespace

void add_connections(kvr::Module &m) {
    kvr::ClassBuilder c(m, "DefinedConnection");
    c.doc("A named entry in a region's tree of connections.");
    c.def("__init__",
          "(self, uuid: str, key: str, region: CloudRegion, conn_conf: Optional[ConnConf] = None, "
          "node_instance_id: Optional[str] = None, can_write: bool = True, editable: bool = False, "
          "ready: Optional[bool] = True, owner_email: str = '?@?.?')",
          connection_init);
    c.def_property("has_conn_conf", has_conn_conf, NO_DOC, "bool");
    // The base answers no to every flag and each subclass overrides exactly one, so a caller can
    // ask any entry for any flag without testing its class first.
    for (const char *flag : FLAGS) c.def_property(flag, no, NO_DOC, "bool");
    c.def_static("from_node", "(node: Skyberth) -> WorkerFileConnection", from_node);
    c.def_static("from_linkledger_conf", "(linkledger_conf: DefinedConnectionConfiguration) -> DefinedConnection",
                 from_linkledger_conf);
    c.def("to_linkledger_conf", "(self) -> DefinedConnectionConfiguration", to_linkledger_conf);
    c.def_property("friendly_desc", friendly_desc, NO_DOC, "str");
    c.def_property("name", connection_name, NO_DOC, "str");
    c.def_property("tree_path", tree_path, NO_DOC, "Optional[str]");
    // The base has to be finished before the subclasses, because the class object returned here is
    // what they all derive from.
    nb::object base = c.finish();

    kvr::ClassBuilder local(m, "HomeshelfConnection", nb::make_tuple(base));
    local.doc("The entry of the local machine's files.");
    local.def("__init__", "(self, conn_conf: ConnConf)", local_files_init);
    local.def_property("is_local_files", yes, NO_DOC, "bool");
    local.finish();

    kvr::ClassBuilder worker(m, "WorkerFileConnection", nb::make_tuple(base));
    worker.doc("The entry of one worker node's files.");
    worker.def("__init__", "(self, conn_conf: ConnConf, node: Skyberth)", worker_files_init);
    worker.def_property("is_worker_node", yes, NO_DOC, "bool");
    worker.finish();

    for (const RegionEntry &e : REGION_ENTRIES) add_region_entry(m, base, e);
    for (const ServiceEntry &e : SERVICE_ENTRIES) add_service_entry(m, base, e);
}

}  // namespace skyframe
