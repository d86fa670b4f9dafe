// The provider interface and its two implementations: the provider of a
// console region (its workers, models, apps, services and the console's data
// connections) and the provider of locally saved connections; the factory
// that picks one for a region.
#include "common.hpp"

namespace linkledger {

namespace {

// The base class and both providers share these signature strings, so an override cannot drift
// from the abstract method it implements.
const char *const LIST_PARAMS = "(self, linkledger_type: Optional[DefinedConnectionType] = None) -> List[DefinedConnection]";
// The order here fixes the positions that k8s_create and local_create read: a[0] is self, a[1] the
// name, a[2] conn_conf, a[3] tree_path and a[4] can_write. Reordering the parameters means
// changing both functions.
const char *const CREATE_PARAMS =
    "(self, name: str, conn_conf: ConnConf, tree_path: Optional[str] = None, can_write: bool = True)"
    " -> Tuple[Optional[str], OPResult]";
// conn_uuid comes first here, so each later argument sits one place further on than in create: the
// name is a[2] and can_write is a[5].
const char *const UPDATE_PARAMS =
    "(self, conn_uuid: str, name: str, conn_conf: ConnConf, tree_path: Optional[str] = None, "
    "can_write: bool = True) -> OPResult";
const char *const GET_PARAMS = "(self, conn_uuid: str) -> Tuple[Optional[DefinedConnection], OPResult]";
const char *const DELETE_PARAMS = "(self, conn_uuid: str) -> OPResult";

// True when the listing asks for `member`'s block: no kind, or that kind.
bool wants(nb::handle kind, const char *member) {
    return kind.is_none() || eq(kind, kvr::g("DefinedConnectionType").attr(member));
}

// Needs the cloud_manager and region that provider_init sets. Both providers list their workers
// through here and then filter or order the nodes in their own way.
nb::object worker_nodes(nb::handle self) {
    return self.attr("cloud_manager")
        .attr("get_node_list")(nb::arg("region") = self.attr("region"), nb::arg("service_type") = "cloud_worker");
}

// One connection per service of a kind, when the console listed them.
void add_services(nb::handle self, nb::list &out, const char *listing, const char *conn_class,
                  const char *folder, const char *svc_key_param) {
    // `listing` is the name of a client method that returns a pair: the services, then an outcome
    // with a success flag.
    nb::object pair = self.attr("_client").attr(listing)();
    nb::object services = kvr::own(pair[0]), result = kvr::own(pair[1]);
    // An unsuccessful outcome adds nothing and is not passed on, so the caller still returns the
    // entries of the other kinds.
    if (!truthy(result.attr("success"))) return;
    nb::object region = self.attr("region");
    for (nb::handle svc : services) {
        nb::object url = svc.attr("url");
        // Each listed service must carry a non-empty url, since the connection built below is
        // given it.
        kvr::check(truthy(url));
        // The folder already ends in "/", so "Workflow Services/" and a service named "etl" give
        // the key "Workflow Services/etl".
        nb::object key = fcat({nb::str(folder), to_str(svc.attr("name"))});
        // The keyword for the service's own key differs by connection class (workflow_svc_key,
        // experiment_svc_key and so on), which is why its name is passed in.
        out.append(kvr::g(conn_class)(nb::arg("region") = region, nb::arg("key") = key,
                                 nb::arg(svc_key_param) = svc.attr("key"), nb::arg("url") = url));
    }
}

// The key of a saved connection: the bare name, or the tree path without
// its leading and trailing "/", a "/" and the name.
nb::object saved_key(nb::handle name, nb::handle tree_path) {
    // Only None selects the bare name. With a path, "/team/a/" and the name "db" give "team/a/db",
    // and inner slashes are kept.
    if (tree_path.is_none()) return nb::borrow(name);
    nb::object folder = tree_path.attr("strip")("/");
    return add(add(folder, nb::str("/")), name);
}

// Create and update both build their connection here, so they form the key in the same way. The
// region is the provider's own, never an argument; the store later lists saved records by cloud
// and region name.
nb::object saved_connection(nb::handle self, nb::handle conn_uuid, nb::handle name, nb::handle conn_conf,
                            nb::handle tree_path, nb::handle can_write) {
    nb::object key = saved_key(name, tree_path);
    return kvr::g("DefinedConnection")(nb::arg("uuid") = conn_uuid, nb::arg("key") = key,
                                  nb::arg("conn_conf") = conn_conf, nb::arg("region") = self.attr("region"),
                                  nb::arg("can_write") = can_write);
}

nb::object fail_text(const char *head, nb::handle value, const char *tail) {
    return fcat({nb::str(head), value, nb::str(tail)});
}

// --- DefinedConnectionProvider.

void provider_init(nb::handle self, nb::handle region) {
    // These attributes are what the shared helpers and both providers read. Each provider makes
    // its own store object, but the stores work on one configuration and one class-wide lock, so a
    // change saved through one provider is seen by the others.
    self.attr("region") = region;
    self.attr("cloud_manager") = kvr::g("cloud_manager_glbl");
    self.attr("conn_reader_writer") = kvr::g("DefinedConnectionLocalReaderWriter")();
    self.attr("logger") = kvr::g("get_logger")(kvr::g("Log").attr("CORE"));
}

// --- K8sDefinedConnectionProvider.

void k8s_init(nb::handle self, nb::handle region) {
    // The base initializer runs first because it sets region and cloud_manager, which the listing
    // reads. It is called on the class explicitly, with self passed by hand.
    kvr::g("DefinedConnectionProvider").attr("__init__")(self, region);
    kvr::check(is_instance(region, kvr::g("K8sRegion")));
    // The create, update, get and delete methods, and the service and data connection listings,
    // all go through this client, which is bound to the one region.
    self.attr("_client") = kvr::g("Deckcaller")(region);
}

// Builds the list block by block in a fixed order: worker files, models, apps, workflow,
// experiment and observability services, then data connections. With no kind every block runs;
// with a kind only the matching one does, so the other console calls are not made.
nb::list k8s_conn_list(nb::handle self, nb::handle kind) {
    nb::list out;
    if (wants(kind, "WN_FILE")) {
        // Ready workers first; a readiness never set counts as not ready.
        // The node list comes sorted by name and each group keeps that order.
        nb::list ready, others;
        for (nb::handle node : worker_nodes(self)) {
            nb::object flag = node.attr("ready");
            (!flag.is_none() && truthy(flag) ? ready : others).append(node);
        }
        nb::object from_node = kvr::g("DefinedConnection").attr("from_node");
        for (nb::handle node : ready) out.append(from_node(node));
        for (nb::handle node : others) out.append(from_node(node));
    }
    // Models and apps get one entry each for the whole region, with no listing call to the client
    // here.
    if (wants(kind, "MODEL")) out.append(kvr::g("ModelsConnection")(self.attr("region")));
    if (wants(kind, "APP")) out.append(kvr::g("AppsConnection")(self.attr("region")));
    if (wants(kind, "WORKFLOW"))
        add_services(self, out, "get_workflow_services", "WorkflowsConnection", "Workflow Services/",
                     "workflow_svc_key");
    if (wants(kind, "EXPERIMENT"))
        add_services(self, out, "get_experiment_services", "ExperimentConnection", "Experiment Services/",
                     "experiment_svc_key");
    if (wants(kind, "OBSERVABILITY"))
        add_services(self, out, "get_observability_services", "ObservabilityConnection",
                     "Observability Services/", "observability_svc_key");
    // As with the services, an unsuccessful outcome leaves this block out and keeps what was
    // gathered before.
    if (wants(kind, "DATA_CONNECTION")) {
        nb::object pair = self.attr("_client").attr("get_connections")();
        nb::object conns = kvr::own(pair[0]), result = kvr::own(pair[1]);
        if (truthy(result.attr("success")))
            for (nb::handle conn : conns) out.append(conn);
    }
    return out;
}

// Hands back the client's answer unchanged. Nothing is caught here, so an exception from the
// client reaches the caller, whereas local_create turns one into an error result.
nb::object k8s_create(const kvr::Call &a) {
    return a[0].attr("_client").attr("create_connection")(nb::arg("name") = a[1], nb::arg("conn_conf") = a[2],
                                                         nb::arg("tree_path") = a[3], nb::arg("can_write") = a[4]);
}

nb::object k8s_update(const kvr::Call &a) {
    return a[0].attr("_client").attr("update_connection")(nb::arg("conn_uuid") = a[1], nb::arg("name") = a[2],
                                                         nb::arg("conn_conf") = a[3], nb::arg("tree_path") = a[4],
                                                         nb::arg("can_write") = a[5]);
}

nb::object k8s_get_conn(nb::handle self, nb::handle conn_uuid) {
    return self.attr("_client").attr("get_connection_by_uuid")(conn_uuid);
}

nb::object k8s_delete_conn(nb::handle self, nb::handle conn_uuid) {
    return self.attr("_client").attr("delete_connection")(conn_uuid);
}

// --- LocalSavedDefinedConnectionProvider.

nb::list local_conn_list(nb::handle self, nb::handle kind) {
    // Only two kinds have a block here; asking for any other, such as MODEL, returns an empty
    // list. Workers keep the order of the node list, and terminated ones are skipped instead of
    // being sorted by readiness.
    nb::list out;
    if (wants(kind, "WN_FILE")) {
        nb::object from_node = kvr::g("DefinedConnection").attr("from_node");
        for (nb::handle node : worker_nodes(self))
            if (!truthy(node.attr("is_terminated"))) out.append(from_node(node));
    }
    if (wants(kind, "DATA_CONNECTION")) {
        // The store returns just the records whose cloud and region name match this region,
        // already converted to connections.
        nb::object saved = self.attr("conn_reader_writer").attr("get_connections")(self.attr("region"));
        if (truthy(saved))
            for (nb::handle conn : saved) out.append(conn);
    }
    return out;
}

// The caller gets the new uuid only after the store's add has returned. If any step raises, the
// result is None with an error instead of an exception.
nb::object local_create(const kvr::Call &a) {
    nb::handle self = a[0], name = a[1];
    return kvr::try_except(
        [&]() -> nb::object {
            // The uuid is kept as text because lookups compare it with the string a caller passes,
            // and a UUID object does not equal its string form.
            nb::object conn_uuid = to_str(kvr::g("uuid").attr("uuid4")());
            nb::object conn = saved_connection(self, conn_uuid, name, a[2], a[3], a[4]);
            self.attr("conn_reader_writer").attr("add_connection")(conn);
            return nb::make_tuple(conn_uuid, kvr::op_success());
        },
        [&](nb::python_error &) -> nb::object {
            return nb::make_tuple(nb::none(),
                                  kvr::op_error_handled(fail_text("Couldn't write conn: ", name, " to conf file.")));
        });
}

nb::object local_update(const kvr::Call &a) {
    nb::handle self = a[0], name = a[2];
    return kvr::try_except(
        [&]() -> nb::object {
            // This is a full replacement, with nothing carried over from the saved record.
            // Updating "team/db" with the name "db" and no tree_path saves it under the key "db".
            nb::object conn = saved_connection(self, a[1], name, a[3], a[4], a[5]);
            self.attr("conn_reader_writer").attr("update_connection")(conn);
            return kvr::op_success();
        },
        [&](nb::python_error &) -> nb::object {
            return kvr::op_error_handled(fail_text("Couldn't update conn: ", name, " "));
        });
}

// Lists without a kind, so worker file connections can be found as well as saved ones, and each
// lookup queries the node list again. The first connection with an equal uuid wins.
nb::object local_get_conn(nb::handle self, nb::handle conn_uuid) {
    for (nb::handle conn : self.attr("get_conn_list")())
        if (eq(conn.attr("uuid"), conn_uuid)) return nb::make_tuple(conn, kvr::op_success());
    // No exception is being handled at this point, hence op_error and not the op_error_handled
    // used in the catch branches.
    return nb::make_tuple(nb::none(), kvr::op_error(fail_text("Connection with uuid: ", conn_uuid, " not found")));
}

nb::object local_delete_conn(nb::handle self, nb::handle conn_uuid) {
    return kvr::try_except(
        [&]() -> nb::object {
            self.attr("conn_reader_writer").attr("delete_connection")(conn_uuid);
            return kvr::op_success();
        },
        [&](nb::python_error &) -> nb::object {
            return kvr::op_error_handled(fail_text("Couldn't delete conn with uuid: ", conn_uuid, " "));
        });
}

// --- DefinedConnectionProviderFactory.

nb::object get_provider(nb::handle region) {
    // The region's class decides: a K8sRegion gets the console provider and an AWSRegion the
    // locally saved one, subclasses included. A new provider is built on each call.
    if (is_instance(region, kvr::g("K8sRegion"))) return kvr::g("K8sDefinedConnectionProvider")(region);
    if (is_instance(region, kvr::g("AWSRegion"))) return kvr::g("LocalSavedDefinedConnectionProvider")(region);
    // A new region type ends here until it gets a branch above. The message names the region's
    // type, not the region itself.
    kvr::raise_obj(PyExc_NotImplementedError,
                   fcat({nb::str("Unable to create DefinedConnectionProvider for region type: "),
                         to_str(region.type())}));
}

}  // namespace

// Only __init__ has a body here; the five operations are abstract, so a provider must define all
// of them before Python lets it be instantiated.
void add_provider_base(kvr::Module &m) {
    kvr::ClassBuilder c = kvr::abstract_class(m, "DefinedConnectionProvider");
    c.doc("Lists, creates, updates, reads and deletes the defined connections of one region.");
    c.def("__init__", "(self, region: CloudRegion)", provider_init);
    c.def_abstract("get_conn_list", LIST_PARAMS, kvr::nothing,
                   "The region's connections of one kind, or of every kind the provider offers.");
    c.def_abstract("create", CREATE_PARAMS, kvr::nothing, "Create a data connection; its uuid and the outcome.");
    c.def_abstract("update", UPDATE_PARAMS, kvr::nothing, "Update a data connection; the outcome.");
    c.def_abstract("get_conn", GET_PARAMS, kvr::nothing, "The connection with that uuid, and the outcome.");
    c.def_abstract("delete_conn", DELETE_PARAMS, kvr::nothing, "Delete a data connection; the outcome.");
    c.finish();
}

// Looks the base class up by name, so add_provider_base must have run first. ABCMeta is passed as
// the metaclass so that the abstract methods are still enforced.
void add_k8s_provider(kvr::Module &m) {
    kvr::ClassBuilder c(m, "K8sDefinedConnectionProvider", nb::make_tuple(kvr::g("DefinedConnectionProvider")),
                        kvr::import_attr("abc", "ABCMeta"));
    c.doc("The connection tree of a console region: its workers' files, models, apps, services and the "
          "console's data connections. Changes go to the console.");
    c.def("__init__", "(self, region: K8sRegion)", k8s_init);
    c.def("get_conn_list", LIST_PARAMS, k8s_conn_list);
    c.def("create", CREATE_PARAMS, k8s_create);
    c.def("update", UPDATE_PARAMS, k8s_update);
    c.def("get_conn", GET_PARAMS, k8s_get_conn);
    c.def("delete_conn", DELETE_PARAMS, k8s_delete_conn);
    c.finish();
}

// Defines no __init__, so provider_init runs through inheritance and supplies the
// conn_reader_writer used by the methods below. Like the console provider, it has to be added
// after the base class.
void add_local_provider(kvr::Module &m) {
    kvr::ClassBuilder c(m, "LocalSavedDefinedConnectionProvider",
                        nb::make_tuple(kvr::g("DefinedConnectionProvider")), kvr::import_attr("abc", "ABCMeta"));
    c.doc("The region's workers' files and the data connections saved in the user configuration.");
    c.def("get_conn_list", LIST_PARAMS, local_conn_list);
    c.def("create", CREATE_PARAMS, local_create);
    c.def("update", UPDATE_PARAMS, local_update);
    c.def("get_conn", GET_PARAMS, local_get_conn);
    c.def("delete_conn", DELETE_PARAMS, local_delete_conn);
    c.finish();
}

void add_factory(kvr::Module &m) {
    kvr::ClassBuilder c(m, "DefinedConnectionProviderFactory");
    c.doc("Picks the defined connection provider that serves a region.");
    // Static, so get_provider receives the region as its first argument and no self.
    c.def_static("get_linkledger_provider", "(region: CloudRegion) -> DefinedConnectionProvider", get_provider);
    c.finish();
}

}  // namespace linkledger
