// Finding and terminating a region's workers, the user's groups, the
// region's defined connections, personal secrets, and the cached worker sizes
// and images. Secret values are handed on and returned, never logged.
#include "common.hpp"

namespace zonewarden {

namespace {

// The conversion to text lets numbers and names share one path: 23 becomes \"23\" and
// \"Worker-23\" becomes \"worker-23\". Both sides of a comparison must pass through here for it to
// ignore case.
nb::object lower_text(nb::handle value) { return to_str(value).attr("lower")(); }

// Never returns, and callers rely on that: the code after a call to it runs only when the console
// accepted the request.
[[noreturn]] void raise_refused(PyObject *type, const char *head, nb::handle result) {
    kvr::raise_obj(type, fcat({S(head), to_str(result.attr("msgs"))}));
}

// Seconds since the list was last loaded are at most `limit`.
bool loaded_within(nb::handle self, Cached list, double limit) {
    // A list that was never loaded is not recent, whatever the limit. An age equal to the limit
    // still counts as within it.
    nb::object last = list_last_loaded(self, list);
    return !last.is_none() && kvr::seconds_since(last) <= limit;
}

// Below this age a missed lookup by name is final: no reload.
const double MISS_RELOAD_SEC = 3;

// The worker a name or number names: the exact name first, then a name
// ending in "-" and the query (23 is Worker-23, never Worker-1123), then the
// first name ending in the query. Invalid when none matches.
nb::object match_worker(nb::handle workers, nb::handle query) {
    // One pass collects all three kinds of match. An exact name returns at once, while the weaker
    // matches are only remembered, because a better one may still come later in the list.
    nb::object wanted = lower_text(query);
    nb::object numbered = fcat({S("-"), wanted});
    nb::object by_number, by_suffix;
    for (nb::handle worker : workers) {
        nb::object name = lower_text(worker.attr("name"));
        if (eq(name, wanted)) return nb::borrow(worker);
        // Only the first hit of each kind is kept, so among equal matches the list order decides.
        // Query 3 against Worker-13 and Worker-23, with no Worker-3 present, gives whichever of
        // the two is listed first.
        if (!by_number.is_valid() && truthy(name.attr("endswith")(numbered))) by_number = nb::borrow(worker);
        if (!by_suffix.is_valid() && truthy(name.attr("endswith")(wanted))) by_suffix = nb::borrow(worker);
    }
    // Both may be invalid, and the invalid object is then the \"no match\" answer that get_worker
    // tests for.
    return by_number.is_valid() ? by_number : by_suffix;
}

// Looks in the cached list first and asks the console again only after a miss, so a worker started
// elsewhere a moment ago can still be found. At most two passes are made.
nb::object get_worker(nb::handle self, nb::handle worker_name_or_num) {
    for (int pass = 0; pass < 2; ++pass) {
        nb::object hit = match_worker(self.attr("worker_list"), worker_name_or_num);
        if (hit.is_valid()) return hit;
        // A miss is final on the second pass, or when the list is at most 3 seconds old. A list of
        // age 8 seconds is reloaded and searched again; one of age 2 seconds gives None at once.
        // This keeps repeated lookups of an unknown name from reloading on every call.
        if (pass == 1 || loaded_within(self, Cached::Worker, MISS_RELOAD_SEC)) break;
        self.attr("reload_worker_list")();
    }
    return nb::none();
}

// Compares whole names without regard to case, so \"worker-23\" drops Worker-23 but a bare 23
// drops nothing.
void remove_worker_from_cache(nb::handle self, nb::handle worker_name) {
    nb::object kept = kvr::g("KvrList")();
    nb::object name = lower_text(worker_name);
    for (nb::handle worker : cached_list(self, Cached::Worker))
        if (!eq(lower_text(worker.attr("name")), name)) kept.attr("append")(worker);
    // Only the list is replaced and the load time is kept, so the removal does not put off the
    // next reload. That reload takes whatever the console reports, including this worker if it is
    // still listed.
    set_cached_list(self, Cached::Worker, kept);
}

// Compares by identity and not by name or id: the question is whether this very handle is still in
// the cache. A reload between terminating and asking would put new handles there and change the
// answer.
bool cached(nb::handle self, nb::handle worker) {
    for (nb::handle w : cached_list(self, Cached::Worker))
        if (w.is(worker)) return true;
    return false;
}

// After the handle's terminate: the worker counts as terminated when it left
// the cache (its termination was handed on) or when the console lists it as
// shutting down or gone (the handle then asks nothing). A refused or failed
// termination leaves the handle in the cache and not terminating.
bool terminated(nb::handle self, nb::handle worker) {
    // The cache is tested first, so the handle is asked for its state only while it is still
    // cached.
    return !cached(self, worker) || truthy(worker.attr("terminating"));
}

// True when the worker is terminated (above); False when none matches or
// the termination was refused.
nb::object terminate_worker(nb::handle self, nb::handle worker_name_or_num, nb::handle all_workers,
                            nb::handle instance_id, nb::handle stop_reason) {
    // Checked before the other arguments, so all_workers wins even when a name or an instance id
    // is given too.
    if (truthy(all_workers)) return self.attr("terminate_all_workers")();
    if (truthy(worker_name_or_num)) {
        nb::object worker = self.attr("get_worker")(worker_name_or_num);
        if (worker.is_none()) {
            kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "warning",
                     fcat({S("Could not locate worker: "), to_str(worker_name_or_num)}));
            return nb::bool_(false);
        }
        // Success is judged from the state the handle leaves behind, not from what terminate
        // returns, so the check on the next line has to come after this call.
        worker.attr("terminate")(stop_reason);
        return nb::bool_(terminated(self, worker));
    }
    // With no name given the instance id is the only way left to say which worker is meant, and
    // without it the request stops here before anything is sent.
    if (!truthy(instance_id))
        kvr::raise(PyExc_ValueError,
                   "Could not terminate worker. If no worker name is provided, worker instance id must be provided.");
    // Goes straight to the platform without looking for a handle, so it also works for an instance
    // that is not in the cached list. This method does not change the cache on this path.
    nb::object result = kvr::g("api_manager_glbl")
                            .attr("terminate_node")(nb::arg("region") = client(self).attr("region"),
                                                    nb::arg("instance_id") = instance_id,
                                                    nb::arg("stop_reason") = stop_reason);
    if (succeeded(result)) return nb::bool_(true);
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "error",
             fcat({S("Could not terminate worker "), instance_id, S(": "), to_str(result.attr("msgs"))}));
    return nb::bool_(false);
}

nb::object get_groups(nb::handle self) { return client(self).attr("get_groups")(); }

// No workers at all gives false, not true, so a caller cannot read true as \"nothing is running\"
// without also knowing that there was something to stop.
nb::object terminate_all_workers(nb::handle self) {
    nb::object workers = self.attr("worker_list");  // a copy: terminated workers leave the cache, not it
    if (length(workers) == 0) {
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", "No worker found.");
        return nb::bool_(false);
    }
    // Termination is requested for the workers in one loop and the outcome is counted in a second,
    // so the count reflects the state after the last request.
    for (nb::handle worker : workers) worker.attr("terminate")();
    Py_ssize_t left = 0;
    // Counts the handles that are still cached and not terminating. With five workers of which two
    // were refused, left is 2, the warning says 2 of 5, and the result is false.
    for (nb::handle worker : workers) left += terminated(self, worker) ? 0 : 1;
    if (left == 0) {
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", "Terminated all workers.");
        return nb::bool_(true);
    }
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "warning",
             fcat({S("Could not terminate "), nb::int_(left), S(" of "), nb::int_(length(workers)), S(" workers.")}));
    return nb::bool_(false);
}

nb::object conn_list_sort_key(nb::handle conn) { return lower_text(conn.attr("name")); }

// The cached list itself, sorted in place and marked read-only.
nb::object sorted_in_place(nb::handle self, Cached list, const char *key, bool highest_first) {
    // Returns the cached object without copying it, so callers share one list and must not change
    // it. A reload puts a new list in the cache, and a caller that holds the earlier one keeps it
    // as it was.
    nb::object items = cached_list(self, list);
    // The previous read left the list marked read-only, so the mark has to come off before sorting
    // and go back on afterwards.
    items.attr("set_read_only")(false);
    // The key function is fetched from the object by its mangled name, so it must remain
    // registered under the matching private name in add_region_lookup.
    items.attr("sort")(nb::arg("key") = self.attr(key), nb::arg("reverse") = highest_first);
    items.attr("set_read_only")(true);
    return items;
}

// A refused reload logs an error and does not raise, so this read then returns the previous list,
// or an empty one if none was ever loaded. Sorting on each read also puts newly loaded records in
// order.
nb::object connection_list(nb::handle self) {
    if (list_is_stale(self, Cached::Connection, reload_seconds("SDK_RELOAD_CONNECTIONS_SEC")))
        self.attr("reload_connection_list")();
    return sorted_in_place(self, Cached::Connection, "_Region__conn_list_sort_key", false);
}

// The load time moves on before the request, so a refused reload is tried
// again only when the list is stale again; the old list stays.
void reload_connection_list(nb::handle self) {
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "debug", "Reloading connections...");
    stamp_list(self, Cached::Connection);
    auto [records, result] = kvr::unpack<2>(client(self).attr("get_connections")());
    if (!succeeded(result)) {
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "error", fcat({S("Could not load connections: "), to_str(result.attr("msgs"))}));
        return;
    }
    // The new list is filled completely before it replaces the old one, so an error while wrapping
    // a record leaves the old list in place.
    nb::object fresh = kvr::g("KvrList")();
    for (nb::handle record : records) fresh.attr("append")(kvr::g("Connection")(record));
    // Sets the list without stamping it, since the load time was already written before the
    // request.
    set_cached_list(self, Cached::Connection, fresh);
}

// Searches uuids and names in the same pass, ignoring case. A uuid match returns at once, even
// after names have matched, so a uuid is never reported as ambiguous.
nb::object get_connection(nb::handle self, nb::handle uuid_or_name) {
    nb::object wanted = lower_text(uuid_or_name);
    nb::list found;
    for (int pass = 0; pass < 2; ++pass) {
        for (nb::handle conn : self.attr("connection_list")) {
            if (eq(lower_text(conn.attr("uuid")), wanted)) return nb::borrow(conn);
            // Names may repeat, so each match is collected and the search goes on; stopping at the
            // first would hide the duplicates reported below.
            if (eq(lower_text(conn.attr("name")), wanted)) found.append(conn);
        }
        // A second pass happens only when nothing was found, so `found` cannot hold the same
        // connection twice from two passes. As with workers, a list at most 3 seconds old is not
        // reloaded.
        if (length(found) > 0 || pass == 1 || loaded_within(self, Cached::Connection, MISS_RELOAD_SEC)) break;
        self.attr("reload_connection_list")();
    }
    Py_ssize_t n = length(found);
    // One match is the answer and none gives None. Two or more raise NameError, since picking one
    // could hand the caller the credentials of the wrong data source.
    if (n == 1) return kvr::own(found[0]);
    if (n == 0) return nb::none();
    kvr::raise_obj(PyExc_NameError,
                   fcat({nb::int_(n), S(" connections have the same name '"), wanted,
                         S("'. Please rename connections to avoid duplicates, or get the connection using the uuid "
                           "instead of name.")}));
}

nb::object create_connection(nb::handle self, nb::handle name, nb::handle conn_conf, nb::handle tree_path,
                             nb::handle can_write) {
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "debug", "Creating new connection");
    auto [uuid, result] = kvr::unpack<2>(client(self).attr("create_connection")(
        nb::arg("name") = name, nb::arg("conn_conf") = conn_conf, nb::arg("tree_path") = tree_path,
        nb::arg("can_write") = can_write));
    if (!succeeded(result)) raise_refused(PyExc_ConnectionError, "Could not create new connection: ", result);
    // A reported success must also carry a uuid, because the uuid is this method's whole result
    // and the way to reach the new connection later.
    kvr::check(truthy(uuid));
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", fcat({S("Created new connection with uuid: "), uuid}));
    return uuid;
}

void update_connection(nb::handle self, nb::handle conn_uuid, nb::handle name, nb::handle conn_conf,
                       nb::handle tree_path, nb::handle can_write) {
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "debug", fcat({S("Updating connection with uuid: "), to_str(conn_uuid)}));
    // Sends each field with its current argument value, including the defaults for tree_path and
    // can_write. The cached connection list is not touched here, so the change shows up after the
    // next reload.
    nb::object result = client(self).attr("update_connection")(
        nb::arg("conn_uuid") = conn_uuid, nb::arg("name") = name, nb::arg("conn_conf") = conn_conf,
        nb::arg("tree_path") = tree_path, nb::arg("can_write") = can_write);
    if (!succeeded(result)) raise_refused(PyExc_ConnectionError, "Could not update connection: ", result);
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", fcat({S("Updated connection with uuid: "), conn_uuid}));
}

nb::object create_or_update_secret(nb::handle self, nb::handle name, nb::handle key) {
    // The console decides whether the name is new and reports it as the action. For \"created\"
    // and the name API_KEY the log line reads \"Created personal secret 'API_KEY'\"; the key
    // itself stays out of it. The action is returned as it was received.
    auto [action, result] =
        kvr::unpack<2>(client(self).attr("create_or_update_secret")(nb::arg("name") = name, nb::arg("key") = key));
    if (!succeeded(result)) raise_refused(PyExc_ConnectionError, "", result);
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info",
             fcat({to_str(action).attr("capitalize")(), S(" personal secret '"), name, S("'")}));
    return action;
}

nb::object get_secret(nb::handle self, nb::handle name, nb::handle shared) {
    // (value, age in days, result)
    std::vector<nb::object> reply =
        kvr::unpack(client(self).attr("get_secret")(nb::arg("name") = name, nb::arg("shared") = shared), 3);
    // The result is tested before the other two parts are used, so a refused request raises and
    // does not return an empty value that could pass for the secret.
    if (!succeeded(reply[2])) raise_refused(PyExc_ConnectionError, "", reply[2]);
    return nb::make_tuple(reply[0], reply[1]);
}

void delete_secret(nb::handle self, nb::handle name) {
    nb::object result = client(self).attr("delete_secret")(nb::arg("name") = name);
    if (!succeeded(result)) raise_refused(PyExc_ConnectionError, "", result);
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", fcat({S("Deleted personal secret '"), name, S("'")}));
}

// Hands out a read-only copy in the order the console gave. get_default_worker_size depends on
// that order when no size is marked as default.
nb::object worker_size_list(nb::handle self) {
    if (list_is_stale(self, Cached::WorkerSize, reload_seconds("SDK_RELOAD_WORKER_SIZE_SEC")))
        self.attr("reload_worker_size_list")();
    return read_only_copy(cached_list(self, Cached::WorkerSize));
}

// Looked up when a reload needs it and not when this code is loaded.
nb::object cloud_manager() { return kvr::import_attr("kelvaracore.skyberth", "cloud_manager_glbl"); }

// A new list of `wrap` around each record of a successful (records, result) reply.
nb::object wrapped(nb::handle reply, const char *wrap, const char *refused) {
    // Raises on a refusal before any list is built, so a caller that stores the return value
    // stores only complete lists.
    auto [records, result] = kvr::unpack<2>(reply);
    if (!succeeded(result)) raise_refused(PyExc_ConnectionError, refused, result);
    nb::object fresh = kvr::g("KvrList")();
    for (nb::handle record : records) fresh.attr("append")(kvr::g(wrap)(record));
    return fresh;
}

void reload_worker_size_list(nb::handle self) {
    nb::object manager = cloud_manager();
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "debug", "Refreshing Worker Sizes...");
    nb::object reply = manager.attr("list_instance_types")(self.attr("_get_k8s_region")());
    // The new list is worked out before store_list runs, so a refusal raises with the old list and
    // its load time unchanged. The next read then tries again, unlike connections, where the load
    // time moves on first.
    store_list(self, Cached::WorkerSize, wrapped(reply, "WorkerSize", "Could not load Worker Sizes: "));
}

nb::object worker_image_list_sort_key(nb::handle worker_image) {
    nb::object order = worker_image.attr("order");
    // Gives an image without an order a number that sorts below zero and all positive orders.
    // Orders 5, none and 10 come out as 10, 5, none in the highest-first list.
    if (order.is_none()) return nb::int_(-1);
    return kvr::to_int(order);
}

// The descending sort is more than presentation: get_default_worker_image takes the first image
// that fits its service type and counts on that being the highest order.
nb::object worker_image_list(nb::handle self) {
    if (list_is_stale(self, Cached::WorkerImage, reload_seconds("SDK_RELOAD_WORKER_IMAGE_SEC")))
        self.attr("reload_worker_image_list")();
    return sorted_in_place(self, Cached::WorkerImage, "_Region__worker_image_list_sort_key", true);
}

void reload_worker_image_list(nb::handle self) {
    nb::object manager = cloud_manager();
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "debug", "Refreshing Worker Images...");
    // Asks without a service type, so one cached list serves the requests for different types, and
    // get_default_worker_image does the filtering.
    nb::object reply = manager.attr("list_current_instance_templates")(
        nb::arg("region") = self.attr("_get_k8s_region")(), nb::arg("service_type") = nb::none());
    store_list(self, Cached::WorkerImage, wrapped(reply, "WorkerImage", "Could not load Worker Images: "));
}

}  // namespace

// The private names registered here with two leading underscores are the ones that sorted_in_place
// reaches with the _Region prefix. The sort keys are static because they need only the item, not
// the region.
void add_region_lookup(kvr::ClassBuilder &c) {
    c.def("get_worker", "(self, worker_name_or_num: str | int) -> Worker | None", get_worker,
          "The worker with a name or number (Worker-23, 23 or \"23\"), or None.\n\nExample: region.get_worker(23)");
    c.def("get_connection", "(self, uuid_or_name: str) -> Connection | None", get_connection,
          "Retrieves a data connection by uuid or name (case-insensitive). Names are not guaranteed to be\n"
          "unique, so uuids are recommended in production. Returns the connection or None.\n\n"
          "Example:\n    conn = region.get_connection(\"my_database\")\n    if conn:\n        print(conn.name)");
    c.def("remove_worker_from_cache", "(self, worker_name: str)", remove_worker_from_cache,
          "Drops every cached worker of that whole name without terminating it.\n\n"
          "Example: region.remove_worker_from_cache(\"Worker-23\")");
    c.def("terminate_worker",
          "(self, worker_name_or_num: str | int | None = None, all_workers: bool = False, "
          "instance_id: str | None = None, stop_reason: str = 'sdk requested') -> bool",
          terminate_worker,
          "Terminates one worker (by name, number or instance id) or all workers; True when terminated.\n\n"
          "Example: region.terminate_worker(23)");
    c.def("get_groups", "(self) -> list[str]", get_groups,
          "The groups of the logged-in user.\n\nExample: region.get_groups()");
    c.def("terminate_all_workers", "(self) -> bool", terminate_all_workers,
          "Terminates every worker of the region; True when there were workers and all were terminated.\n\n"
          "Example: region.terminate_all_workers()");
    c.def_static("__conn_list_sort_key", "(conn: Connection)", conn_list_sort_key,
                 "The connection's name in lower case.");
    c.def_property("connection_list", connection_list,
                   "A sorted list of all data connections defined in the region (databases, S3 buckets or other\n"
                   "external sources), read-only, sorted by name.\n\n"
                   "Example:\n    for conn in region.connection_list:\n        print(conn.name, conn.uuid)",
                   "KvrList[Connection]");
    c.def("reload_connection_list", "(self)", reload_connection_list,
          "Forces a reload of the connections from the region, so that new or changed connections appear.\n\n"
          "Example: region.reload_connection_list()");
    c.def("create_connection",
          "(self, name: str, conn_conf: ConnConf, tree_path: str | None = None, can_write=True) -> str",
          create_connection,
          "Creates a data connection holding the credentials and parameters of an external data source.\n\n"
          "Args:\n    name: the connection's name (unique by intent).\n"
          "    conn_conf: the connection configuration describing the data source.\n"
          "    tree_path: an optional folder such as \"teamA/projects\" to file it under.\n"
          "    can_write: whether the connection may be used for writing.\n\n"
          "Returns:\n    The new connection's uuid.\n\n"
          "Example:\n    conf = S3ConnConf(s3_bucket=\"my-bucket\", aws_access_key_id=\"...\",\n"
          "                      aws_secret_access_key=\"...\")\n"
          "    print(region.create_connection(\"my_s3_conn\", conf, can_write=True))");
    c.def("update_connection",
          "(self, conn_uuid: str, name: str, conn_conf: ConnConf, tree_path: str | None = None, can_write=True)",
          update_connection,
          "Changes a connection's details (credentials, endpoints) or moves it to another tree_path.\n\n"
          "Args:\n    conn_uuid: the connection to update.\n    name: its new or kept name.\n"
          "    conn_conf: its configuration.\n    tree_path: its folder.\n    can_write: whether it may write.\n\n"
          "Example: region.update_connection(uuid, \"my_s3_conn_v2\", new_conf)");
    c.def("create_or_update_secret", "(self, name: str, key: str) -> str", create_or_update_secret,
          "Stores a personal secret; returns the action the console reports (created or updated).\n\n"
          "Example: region.create_or_update_secret(\"API_KEY\", value)");
    c.def("get_secret", "(self, name: str, shared: bool | None = None) -> tuple[str, int]", get_secret,
          "The value of a personal secret (or a shared one with shared=True) and its age in days.\n\n"
          "Example: value, age = region.get_secret(\"API_KEY\")");
    c.def("delete_secret", "(self, name: str)", delete_secret,
          "Deletes a personal secret.\n\nExample: region.delete_secret(\"API_KEY\")");
    c.def_property("worker_size_list", worker_size_list,
                   "The region's worker sizes (a read-only copy), reloaded when older than 30 seconds.\n\n"
                   "Example: [s.name for s in region.worker_size_list]",
                   "KvrList[WorkerSize]");
    c.def("reload_worker_size_list", "(self)", reload_worker_size_list,
          "Reloads the worker sizes from the region.\n\nExample: region.reload_worker_size_list()");
    c.def_static("__worker_image_list_sort_key", "(worker_image: WorkerImage)", worker_image_list_sort_key,
                 "The image's order as an integer, -1 when it has none.");
    c.def_property("worker_image_list", worker_image_list,
                   "The region's worker images, highest order first (read-only), reloaded when older than 30\n"
                   "seconds.\n\nExample: [i.url for i in region.worker_image_list]",
                   "KvrList[WorkerImage]");
    c.def("reload_worker_image_list", "(self)", reload_worker_image_list,
          "Reloads the worker images from the region.\n\nExample: region.reload_worker_image_list()");
}

}  // namespace zonewarden
