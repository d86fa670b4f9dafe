// FileTransferManager runs one described transfer: it picks the handler of
// the transfer's kind, gets it a client of a process on the worker the
// transfer goes through, has it list both ends, runs it and keeps the
// transfer's state. FileTransferManagerFactory builds managers for one file
// to or from a worker.
//
// The manager ends no worker process and closes no client: the handler owns
// the client, and what becomes of the process is the request manager's.
#include "common.hpp"

namespace parcelwarden {

namespace {

nb::object status(const char *name) { return member("FileTransferStatus", name); }

void set_status(nb::handle self, const char *name) { self.attr("status") = status(name); }

bool type_is(nb::handle kind, const char *name) { return eq(kind, member("FileTransferType", name)); }

void check_kind(nb::handle conf, const char *cls) { kvr::check(is_instance(conf, kvr::g(cls))); }

void check_present(nb::handle node) { kvr::check(!node.is_none()); }

using Args = std::initializer_list<std::pair<const char *, nb::handle>>;

// The handler class `cls` called with the keywords `first`, then those every
// handler takes (`common`).
nb::object build_handler(const char *cls, Args first, const nb::dict &common) {
    nb::dict kw;
    for (auto &a : first) kw[a.first] = a.second;
    for (auto item : common) kw[item.first] = item.second;
    nb::object args = kvr::take(PyTuple_New(0));
    return kvr::take(PyObject_Call(kvr::g(cls).ptr(), args.ptr(), kw.ptr()));
}

// What every handler takes from the definition and the manager.
nb::dict common_handler_args(nb::handle self, nb::handle d) {
    nb::dict common;
    for (const char *f : {"source_path_list", "target_dir_path"}) common[f] = d.attr(f);
    common["on_file_package_transferred"] = self.attr("on_file_package_transferred");
    for (const char *f : {"source_path_to_cut", "skip_unmodified_files", "max_files_count"}) common[f] = d.attr(f);
    return common;
}

nb::object client_of(nb::handle self, nb::handle node) { return self.attr("_create_wirecaller")(node); }

// A client of a process on the worker at one end ("source_node",
// "target_node") of the definition, which must be given.
nb::object client_at(nb::handle self, nb::handle d, const char *end) {
    nb::object node = d.attr(end);
    check_present(node);
    return client_of(self, node);
}

// The kinds whose source is object storage: the target configuration's class
// and the handler.
struct FromCloud {
    const char *kind, *target_conf, *handler;
};
const FromCloud FROM_CLOUD[] = {{"CLOUD_TO_CLOUD", "S3ConnConf", "CloudToCloudParcelrelay"},
                                {"CLOUD_TO_LOCAL", "HomeshelfConnConf", "CloudToLocalParcelrelay"}};

nb::object get_handler(nb::handle self) {
    nb::object d = self.attr("file_transfer_def");
    nb::object kind = d.attr("file_transfer_type");
    nb::dict common = common_handler_args(self, d);

    if (type_is(kind, "LOCAL_TO_NODE")) {
        nb::object wc = client_at(self, d, "target_node");
        return build_handler("LocalToWorkerParcelrelay", {{"wirecaller", wc}}, common);
    }
    if (type_is(kind, "NODE_TO_LOCAL")) {
        nb::object wc = client_at(self, d, "source_node");
        return build_handler("NodeToLocalParcelrelay", {{"wirecaller", wc}}, common);
    }
    if (type_is(kind, "LOCAL_TO_LOCAL")) return build_handler("LocalToLocalParcelrelay", {}, common);
    if (type_is(kind, "LOCAL_TO_CLOUD")) {
        nb::object wc = client_at(self, d, "target_node");
        nb::object target = d.attr("target_conn_conf");
        return build_handler("LocalToCloudParcelrelay", {{"wirecaller", wc}, {"target_conn_conf", target}}, common);
    }
    // The kinds of both configurations are tested before a worker process is
    // asked for, so a refused definition leaves no process behind.
    for (const FromCloud &f : FROM_CLOUD) {
        if (!type_is(kind, f.kind)) continue;
        nb::object source = d.attr("source_conn_conf"), target = d.attr("target_conn_conf");
        check_kind(source, "S3ConnConf");
        check_kind(target, f.target_conf);
        nb::object wc = client_at(self, d, "source_node");
        return build_handler(f.handler, {{"wirecaller", wc}, {"source_conn_conf", source}, {"target_conn_conf", target}},
                             common);
    }
    if (type_is(kind, "NODE_TO_SAME_NODE")) {
        nb::object node = d.attr("source_node");
        kvr::check(eq(node, d.attr("target_node")));
        nb::object source = d.attr("source_conn_conf");
        check_kind(source, "WorkerFileConnConf");
        check_kind(d.attr("target_conn_conf"), "WorkerFileConnConf");
        check_present(node);
        nb::object wc = client_of(self, node);
        return build_handler("WorkerToSameWorkerParcelrelay", {{"wirecaller", wc}, {"source_conn_conf", source}},
                             common);
    }
    if (type_is(kind, "NODE_TO_CLOUD")) {
        nb::object target = d.attr("target_conn_conf");
        check_kind(d.attr("source_conn_conf"), "WorkerFileConnConf");
        check_kind(target, "S3ConnConf");
        nb::object wc = client_at(self, d, "source_node");
        return build_handler("NodeToCloudParcelrelay", {{"wirecaller", wc}, {"target_conn_conf", target}}, common);
    }
    kvr::raise(PyExc_NotImplementedError, "File transfer type: " + kvr::fstr(kind) + " not supported.");
}

nb::object create_wirecaller(nb::handle, nb::handle node) {
    nb::object got = kvr::g("api_manager_glbl").attr("create_process")(node);
    nb::object client, result;
    {
        nb::object seq = kvr::take(PySequence_Fast(got.ptr(), "create_process gave no (client, process, result)"));
        if (PySequence_Fast_GET_SIZE(seq.ptr()) != 3) {
            kvr::raise(PyExc_ValueError, "create_process gave " +
                                             std::to_string(PySequence_Fast_GET_SIZE(seq.ptr())) +
                                             " values instead of 3");
        }
        client = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 0));
        result = nb::borrow(PySequence_Fast_GET_ITEM(seq.ptr(), 2));
    }
    if (truthy(result.attr("error"))) kvr::raise_obj(PyExc_ConnectionError, result.attr("msg"));
    if (client.is_none()) kvr::raise(PyExc_ConnectionError, "Could not create connection. (wirecaller)");
    return client;
}

nb::object get_ready(nb::handle self) {
    nb::object handler = self.attr("_get_handler")();
    self.attr("handler") = handler;
    // A new handler is ready only once both of its listings succeed: until
    // then the manager is back where it started, so that transfer() readies
    // it again rather than running a handler that has not listed its files.
    nb::object result;
    try {
        result = handler.attr("load_source_file_status")();
        if (truthy(result.attr("success"))) result = handler.attr("load_target_file_status")();
    } catch (...) {
        set_status(self, "INITIAL");
        throw;
    }
    set_status(self, truthy(result.attr("success")) ? "READY" : "INITIAL");
    return result;
}

nb::object transfer(nb::handle self) {
    if (eq(self.attr("status"), status("INITIAL"))) {
        self.attr("get_ready")();
        if (!eq(self.attr("status"), status("READY")) || self.attr("handler").is_none())
            return kvr::op_error(nb::str("Couldn't start transfer. FileTransfer is not ready."));
    }
    nb::object handler = self.attr("handler");
    kvr::check(!handler.is_none());
    set_status(self, "IN_PROGRESS");
    return kvr::try_except(
        [&]() -> nb::object {
            handler.attr("transfer")();
            set_status(self, "FINISHED");
            return kvr::g("OPResult")(nb::arg("success") = true, nb::arg("msg") = "Transfer finished successfully");
        },
        [&](nb::python_error &) -> nb::object {
            kvr::log(self.attr("logger"), "error", "Transfer stopped with error", true);
            set_status(self, "STOPPED_WITH_ERROR");
            return kvr::op_error_handled(nb::str("Transfer stopped with error"));
        });
}

// One file to or from a worker: the file's own folder is cut off its path,
// so it lands directly in `target_dir_path` under its own name.
nb::object single_file_manager(nb::handle file_path, nb::handle target_dir_path, nb::handle node, bool download) {
    nb::object dirname = kvr::os_path().attr("dirname");
    nb::list paths;
    paths.append(file_path);
    nb::object cut = dirname(file_path);
    nb::object worker_conf = kvr::g("WorkerFileConnConf")(), local_conf = kvr::g("HomeshelfConnConf")();
    nb::object def = kvr::g("FileTransferDef")(
        nb::arg("source_conn_conf") = download ? worker_conf : local_conf,
        nb::arg("source_node") = download ? nb::borrow(node) : nb::none(),
        nb::arg("target_conn_conf") = download ? local_conf : worker_conf,
        nb::arg("target_node") = download ? nb::none() : nb::borrow(node), nb::arg("source_path_list") = paths,
        nb::arg("target_dir_path") = target_dir_path, nb::arg("source_path_to_cut") = cut,
        nb::arg("skip_unmodified_files") = false);
    return kvr::g("FileTransferManager")(def);
}

void manager_init(nb::handle self, nb::handle def, nb::handle callback) {
    self.attr("logger") = kvr::g("get_logger")(member("Log", "CORE"));
    self.attr("file_transfer_def") = def;
    self.attr("on_file_package_transferred") = callback;
    set_status(self, "INITIAL");
    self.attr("handler") = nb::none();
}

nb::object download_manager(nb::handle file_path, nb::handle target_dir_path, nb::handle node) {
    return single_file_manager(file_path, target_dir_path, node, true);
}

nb::object upload_manager(nb::handle file_path, nb::handle target_dir_path, nb::handle node) {
    return single_file_manager(file_path, target_dir_path, node, false);
}

}  // namespace

void add_manager(kvr::Module &m) {
    kvr::ClassBuilder c(m, "FileTransferManager");
    c.doc("Runs one described transfer and keeps its state and handler.");
    c.def("__init__",
          "(self, file_transfer_def: FileTransferDef, "
          "on_file_package_transferred: Optional[Callable[[str, int], None]] = None)",
          manager_init);
    c.def("_get_handler", "(self) -> Parcelrelay", get_handler, "The handler of the definition's kind.");
    c.def("get_ready", "(self) -> OPResult", get_ready,
          "Builds a new handler and has it list the source, then the target files; READY when both succeed.");
    c.def("transfer", "(self) -> OPResult", transfer, "Runs the transfer, readying the manager first when INITIAL.");
    c.def("_create_wirecaller", "(self, node: Skyberth) -> WebSocketClient", create_wirecaller,
          "The client of a process on `node` from the request manager.");
    c.finish();

    kvr::ClassBuilder f(m, "FileTransferManagerFactory");
    f.doc("Managers for one file to or from a worker.");
    f.def_static("create_download_from_worker_file_transfer_manager",
                 "(file_path: str, target_dir_path: str, node: Skyberth) -> FileTransferManager", download_manager,
                 "A manager that downloads the worker file `file_path` into the local folder `target_dir_path`.");
    f.def_static("create_upload_to_worker_file_transfer_manager",
                 "(file_path: str, target_dir_path: str, node: Skyberth) -> FileTransferManager", upload_manager,
                 "A manager that uploads the local file `file_path` into the worker folder `target_dir_path`.");
    f.finish();
}

}  // namespace parcelwarden
