// File status loaders: the files under a set of paths on the local disk, on
// a worker or in object storage, as one flat list of FileStatus records with
// the result of the listing.
#include "common.hpp"

namespace parcelrelay {

namespace {

// Lists files for the transfer handlers through three loaders that share one contract: load
// returns a result together with a flat list of records. The local loader calls Homeshelf
// directly, the worker loader sends one request for all its paths, and the object storage loader
// sends one request for each path and flattens the folder tree in the reply. A failure reported in
// a reply is handed back in the result, not raised. The two remote loaders use the wirecaller
// their constructors store.
nb::object homeshelf_load(nb::handle, nb::handle path_list) {
    nb::list result;
    nb::object listing = kvr::g("Homeshelf").attr("get_file_status");
    for (nb::handle path : path_list) {
        nb::object records = listing(path, nb::arg("recursive") = true);
        for (nb::handle r : records) result.append(r);
    }
    // Reached only when every path was listed; an exception from a listing leaves the function
    // instead of becoming a failed result.
    return nb::make_tuple(kvr::op_success(), result);
}

nb::object worker_load(nb::handle self, nb::handle path_list) {
    nb::object request = kvr::g("GetFileStatusRequest")(nb::arg("node_path_list") = path_list,
                                                        nb::arg("recursive") = true);
    nb::object reply = self.attr(KVR_S("wirecaller"))
                           .attr(KVR_S("api_get_response"))(request, nb::arg("reconnect") = true,
                                                            nb::arg("auto_shutdown") = false);
    nb::object op = reply.attr(KVR_S("op_result"));
    // A reply without a result breaks the protocol and stops here, rather than being taken for a
    // failed listing.
    kvr::check(!op.is_none());
    if (truthy(op.attr(KVR_S("success")))) {
        nb::object records = reply.attr(KVR_S("file_status_list"));
        if (!records.is_none()) return nb::make_tuple(op, records);
    }
    // Serves both a failed listing and a successful one without a list, so the caller can always
    // iterate over the second item.
    return nb::make_tuple(op, nb::list());
}

nb::object cloud_load(nb::handle self, nb::handle path_list) {
    nb::list result;
    nb::object convert = self.attr(KVR_S("_convert_recursive"));
    for (nb::handle path : path_list) {
        nb::object request = kvr::g("GetObjectStorageMetaRequest")(
            nb::arg("conn_conf") = self.attr(KVR_S("conn_conf")), nb::arg("prefix") = path);
        nb::object reply = self.attr(KVR_S("wirecaller"))
                               .attr(KVR_S("api_get_response"))(request, nb::arg("reconnect") = true,
                                                                nb::arg("auto_shutdown") = false);
        nb::object op = reply.attr(KVR_S("op_result"));
        kvr::check(!op.is_none());
        // The first failure ends the listing: if the second of three paths fails, the first path's
        // records are returned with the failed result and the third is not requested.
        if (!truthy(op.attr(KVR_S("success")))) return nb::make_tuple(op, result);
        nb::object meta_list = reply.attr(KVR_S("meta_list"));
        // Stricter than worker_load: a successful reply must carry a list here, even if it is
        // empty.
        kvr::check(!meta_list.is_none());
        for (nb::handle r : convert(meta_list)) result.append(r);
    }
    return nb::make_tuple(kvr::op_success(), result);
}

nb::object convert_recursive(nb::handle self, nb::handle meta_list) {
    // A listing nested deeper than the interpreter allows fails with its
    // RecursionError. Each level is a native call, which from 3.12 on counts
    // against the interpreter's C limit alone (ten times the Python one, more
    // levels than the thread's stack holds in an unoptimised build), so the
    // levels are counted against the interpreter's recursion limit here too,
    // as every interpreter before 3.12 counts them.
    static thread_local int depth = 0;
    // Tested before anything is counted, so raising here leaves nothing to undo. With a limit of
    // 1000, a 1001st nested level is refused at the latest.
    if (depth >= Py_GetRecursionLimit())
        kvr::raise(PyExc_RecursionError, "maximum recursion depth exceeded while flattening an object storage listing");
    // On failure the level was not entered, so this must throw before Leave exists; its destructor
    // would otherwise give back a level never taken.
    if (Py_EnterRecursiveCall(" while flattening an object storage listing")) kvr::throw_pending();
    ++depth;
    // Undoes both counts on return and on an exception alike. Without it, a failed conversion
    // would leave the thread's depth raised for later listings.
    struct Leave {
        ~Leave() {
            --depth;
            Py_LeaveRecursiveCall();
        }
    } leave;
    nb::list result;
    for (nb::handle meta : meta_list) {
        if (truthy(meta.attr(KVR_S("is_folder")))) {
            nb::object children = meta.attr(KVR_S("children"));
            // A folder gives no record of its own, and one whose children are absent, empty or not
            // a list adds nothing. The type test must precede PyList_GET_SIZE, which does not
            // check its argument.
            if (PyList_Check(children.ptr()) && PyList_GET_SIZE(children.ptr()) > 0)
                for (nb::handle r : self.attr(KVR_S("_convert_recursive"))(children)) result.append(r);
        } else {
            result.append(self.attr(KVR_S("_convert_to_file_status"))(meta));
        }
    }
    return result;
}

nb::object convert_to_file_status(nb::handle meta) {
    nb::object key = meta.attr(KVR_S("key"));
    nb::object size = meta.attr(KVR_S("size"));
    nb::object modified = meta.attr(KVR_S("last_modified"));
    // An object without a modification time gets epoch 0.0, so the record always has a number to
    // compare.
    nb::object epoch = modified.is_none() ? nb::object(nb::float_(0.0)) : modified.attr("timestamp")();
    // A missing size becomes 0 and not -1, which unchanged() reads as a file that is not there.
    return kvr::g("FileStatus")(nb::arg("file_path") = key.is_none() ? nb::object(nb::str("?")) : key,
                                nb::arg("file_size") = size.is_none() ? nb::object(nb::int_(0)) : size,
                                nb::arg("file_epoch") = epoch);
}

void loader_init(nb::handle self) { self.attr(KVR_S("logger")) = kvr::g("get_logger")(kvr::g("Log").attr("CORE")); }

void worker_loader_init(nb::handle self, nb::handle wirecaller) {
    // Runs loader_init, which sets the logger.
    super_init("WorkerFileStatusLoader", self, nb::dict());
    self.attr(KVR_S("wirecaller")) = wirecaller;
}

void cloud_loader_init(nb::handle self, nb::handle wirecaller, nb::handle conn_conf) {
    super_init("CloudFileStatusLoader", self, nb::dict());
    self.attr(KVR_S("wirecaller")) = wirecaller;
    self.attr(KVR_S("conn_conf")) = conn_conf;
}

}  // namespace

// The base is finished first because its class object is the parent of the other three. The names
// given here are also looked up as strings by load_side and the super_init calls, so they must
// change together.
void add_loaders(kvr::Module &m) {
    const char *load_sig = "(self, path_list: list[str]) -> tuple[OPResult, list[FileStatus]]";

    kvr::ClassBuilder base = kvr::abstract_class(m, "FileStatusLoader", nb::make_tuple(kvr::g("ABC")));
    base.def("__init__", "(self) -> None", loader_init);
    base.def_abstract("load", load_sig, [](nb::handle, nb::handle) {});
    nb::object loader = base.finish();

    kvr::ClassBuilder local(m, "HomeshelfStatusLoader", nb::make_tuple(loader));
    local.def("load", load_sig, homeshelf_load);
    local.finish();

    kvr::ClassBuilder worker(m, "WorkerFileStatusLoader", nb::make_tuple(loader));
    worker.def("__init__", "(self, wirecaller: WebSocketClient)", worker_loader_init);
    worker.def("load", load_sig, worker_load);
    worker.finish();

    kvr::ClassBuilder cloud(m, "CloudFileStatusLoader", nb::make_tuple(loader));
    cloud.def("__init__", "(self, wirecaller: WebSocketClient, conn_conf: ConnConf)", cloud_loader_init);
    cloud.def("load", load_sig, cloud_load);
    cloud.def("_convert_recursive", "(self, meta_list: list[ObjectStorageMeta]) -> list[FileStatus]",
              convert_recursive);
    // Static, so it receives the entry alone even though convert_recursive reaches it through
    // self.
    cloud.def_static("_convert_to_file_status", "(meta: ObjectStorageMeta) -> FileStatus", convert_to_file_status);
    cloud.finish();
}

}  // namespace parcelrelay
