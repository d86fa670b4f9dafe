// Worker: the user's handle on one running worker. Identity, size, image and
// state are read from the node record at each access; the handle renders
// itself as a CSV row and a listing, keeps the processes it loaded, and
// terminates its worker (also at the end of a `with` block).
#include "common.hpp"

#include <kvr/addresses.hpp>

namespace crewwarden {

// Raises Python's ConnectionError with `msg` once the `terminating` property is true. load,
// kill_proc and kill_all_procs call it first, so that no request for a process goes to a worker
// that is on its way out. Reading proc_list and remove_proc_from_cache do without it and still
// work on a terminated worker.
void terminated_check(nb::handle self, const char *msg) {
    if (truthy(self.attr(KVR_S("terminating")))) kvr::raise(PyExc_ConnectionError, msg);
}

nb::object dirname(nb::handle path) { return kvr::os_path().attr("dirname")(path); }

// The tag is cut from the last path piece only, so a registry address with a
// port ("reg.example:5000/team/img:1.0") still gives the image's own name.
nb::object image_id_of(nb::handle self, nb::handle image) {
    // None in gives None out without a log line. The handler below is for values that cannot be
    // split: it logs the error and returns None, so printing a worker or an image does not fail
    // because of an odd reference.
    if (image.is_none()) return nb::none();
    return kvr::try_except(
        [&]() -> nb::object {
            nb::object pieces = image.attr("split")("/");
            // For "reg.example:5000/team/img:1.0" the pieces are "reg.example:5000", "team" and
            // "img:1.0"; the last is cut at its colon to "img". A name without a tag, such as
            // "img", has no colon to split at and comes back whole.
            nb::object last = kvr::own(pieces[length(pieces) - 1]);
            nb::object cut = last.attr("split")(":");
            return kvr::own(cut[0]);
        },
        [&](nb::python_error &) -> nb::object {
            kvr::log(kvr::logger_of(self), "error", fcat({S("Could not parse image id from "), to_str(image)}), true);
            return nb::none();
        });
}

namespace {

// The row and the listing both start from this list, and each of its names is a property in
// PROPERTIES. Rename or add a column in both places, or the row asks for something the class does
// not offer.
const char *const HEADER = "name,service_type,size,total_mem_gb,cpu,gpu,instance_id,job_id,image_id,image,creation_time,"
                           "status,ready";

// Backs the properties that map straight to a node field. Without a node the answer is None rather
// than an error, so a handle that has no node assigned can still be read.
nb::object node_attr(nb::handle self, const char *name) {
    nb::object node = node_of(self);
    if (node.is_none()) return nb::none();
    return kvr::own(node.attr(name));
}

// Hands the id back through `iid` and says whether it can be used. An empty id counts as missing,
// which keeps named_by_instance from returning a bare prefix.
bool has_instance_id(nb::handle self, nb::object &iid) {
    iid = self.attr(KVR_S("instance_id"));
    return !iid.is_none() && truthy(iid);
}

// `_Worker__proc_list` is the name Python gives to `__proc_list` inside a class called Worker. The
// mangling has to be spelled out here, since it is done by the Python compiler and not by
// attribute access from C++. The same holds for `_Worker__terminated`.
nb::object proc_record(nb::handle self) { return self.attr(KVR_S("_Worker__proc_list")); }

nb::object worker_row(nb::handle self) { return kvr::csv_row(self, HEADER); }

// True from either of two sources: the handle's own flag, set by terminate, or the state in the
// node record, which also covers a worker that was shut down by other means.
bool terminating(nb::handle self) {
    nb::object node = node_guard(self);
    // The flag is looked at before the state, so a handle that has sent its own request reports
    // true even while the record still shows an earlier state.
    if (truthy(self.attr(KVR_S("_Worker__terminated")))) return true;
    nb::object state = node.attr(KVR_S("state"));
    nb::object states = kvr::g("NodeState");
    return eq(state, states.attr("SHUTTING_DOWN")) || eq(state, states.attr("TERMINATED"));
}

// Takes two region objects that are not interchangeable: `region` becomes the handle's region,
// while `k8s_region` goes to the LocalSkyberth node. Outside a worker it raises SystemError before
// a handle is made.
nb::object local_worker_factory(nb::handle k8s_region, nb::handle region) {
    if (!truthy(kvr::g("basescene_glbl").attr("is_worker")))
        kvr::raise(PyExc_SystemError, "Your code is not running on a Kelvara AI Worker. Please run on a Worker, or "
                                      "create and connect to a remote Worker.");
    nb::object worker = kvr::g("Worker")(region);
    // The constructor leaves the node unset, so the handle has to be given its node before it is
    // returned.
    worker.attr("assign_node")(kvr::g("LocalSkyberth")(nb::arg("region") = k8s_region));
    return worker;
}

// --- processes -------------------------------------------------------------------

nb::object load(nb::handle self, nb::handle conn_conf, nb::handle engine) {
    terminated_check(self);
    // The node is fetched once and given to the process together with this handle, so the new
    // process knows both.
    nb::object node = node_guard(self);
    nb::object proc = kvr::g("Process")(nb::arg("node") = node, nb::arg("worker") = self);
    proc.attr("load")(nb::arg("conn_conf") = conn_conf, nb::arg("engine") = engine);
    // Recorded after the load has returned: if it raises, the process never enters the list. The
    // list is also looked up at this point and not earlier, because remove_proc_from_cache
    // replaces the list object, and an append to one fetched before the load could go to a list no
    // longer in use.
    proc_record(self).attr("append")(proc);
    return proc;
}

// Builds a new object of the record's own type, so callers get the same kind of list but not the
// one the handle keeps. Loops over it are not disturbed when the handle's list changes meanwhile.
nb::object proc_list(nb::handle self) {
    nb::object record = proc_record(self);
    return record.type()(record);
}

// Builds a new list of the processes whose id differs and puts it in place of the old one, instead
// of deleting from the old one. Code that is still walking the old list is therefore unaffected.
// An unknown id leaves the same entries as before.
void remove_proc_from_cache(nb::handle self, nb::handle proc_id) {
    nb::object kept = kvr::g("KvrList")();
    for (nb::handle proc : proc_record(self))
        if (!eq(proc.attr(KVR_S("proc_id")), proc_id)) kept.attr("append")(proc);
    self.attr(KVR_S("_Worker__proc_list")) = kept;
}

void kill_proc(nb::handle self, nb::handle proc_id) {
    terminated_check(self);
    // Stops at the first process with this id. An id that is not in the list is not an error for
    // the caller: it leads to the info line below.
    for (nb::handle proc : self.attr(KVR_S("proc_list"))) {
        if (eq(proc.attr(KVR_S("proc_id")), proc_id)) {
            proc.attr("kill")();
            return;
        }
    }
    kvr::log(kvr::logger_of(self), "info", fcat({S("Could not locate process id: "), to_str(proc_id)}));
}

void kill_all_procs(nb::handle self) {
    terminated_check(self);
    // Taken before the loop starts, so the set of processes to kill is fixed even if a kill
    // changes the handle's record. An exception from one kill ends the loop and goes to the
    // caller, with the later processes not yet asked.
    nb::object procs = self.attr(KVR_S("proc_list"));
    bool any = false;
    for (nb::handle proc : procs) {
        any = true;
        proc.attr("kill")();
    }
    kvr::log(kvr::logger_of(self), "info", S(any ? "Killed all processes" : "No process found"));
}

// After the worker is gone its processes have nobody to beat for: they are
// marked not alive, which ends their heartbeats without a further beat
// (instead of failing for minutes and holding the interpreter's exit), and a
// later kill only logs that the process is already dead. The list itself is
// left as it is. A handle that cannot be marked is left with a warning: the
// worker is terminated all the same.
void end_processes(nb::handle self) {
    // Walks a new list made from the record, and guards each process on its own, so a failure on
    // one does not keep the rest from being marked.
    for (nb::handle proc : kvr::new_list(proc_record(self))) {
        kvr::try_except([&]() { proc.attr("alive") = false; },
                        [&](nb::python_error &) {
                            kvr::log(kvr::logger_of(self), "warning",
                                     fcat({S("Could not end the heartbeat of process id: "),
                                           to_str(proc.attr("proc_id"))}),
                                     true);
                        });
    }
}

// --- termination -----------------------------------------------------------------

void terminate(nb::handle self, nb::handle stop_reason) {
    // The order is: find node and name, return if already terminating, claim the flag, send the
    // request, then tidy up. The flag is true during the request and stays true after success,
    // which is what turns a second terminate() into a log line. That matters for a `with` block
    // whose body has already terminated the worker, since leaving the block calls terminate again.
    nb::object node = node_guard(self);
    nb::object name = self.attr(KVR_S("name"));
    kvr::check(!name.is_none() && truthy(name), "Could not locate worker name");
    if (truthy(self.attr(KVR_S("terminating")))) {
        kvr::log(kvr::logger_of(self), "info", fcat({S("Already terminated "), name, S(".")}));
        return;
    }
    // Claimed before the first line is logged: a handler's write lets
    // another thread run, and a terminate racing this one must find the
    // worker terminating and send nothing.
    self.attr(KVR_S("_Worker__terminated")) = true;
    try {
        kvr::log(kvr::logger_of(self), "info", fcat({S("Terminating "), name, S(" (instance_id: "), self.attr(KVR_S("instance_id")), S(").")}));
        if (truthy(node.attr(KVR_S("is_local_container")))) kvr::log(kvr::logger_of(self), "info", S("Terminating self.."));
        nb::object iid = self.attr(KVR_S("instance_id"));
        // These checks sit inside the try, after the claim, so a missing id or service type also
        // releases the flag on its way out.
        kvr::check(!iid.is_none(), "Could not locate instance_id");
        kvr::check(!self.attr(KVR_S("service_type")).is_none(), "Could not locate service_type");
        nb::object result = api().attr("terminate_node")(nb::arg("region") = node.attr(KVR_S("region")),
                                                         nb::arg("instance_id") = iid,
                                                         nb::arg("stop_reason") = stop_reason);
        // On success the worker leaves the region's cache first, under the name read at the start,
        // and its processes are marked last.
        if (truthy(result.attr(KVR_S("success")))) {
            self.attr(KVR_S("region")).attr("remove_worker_from_cache")(name);
            kvr::log(kvr::logger_of(self), "info", fcat({node.attr(KVR_S("name")), S(" (instance_id: "), node.attr(KVR_S("instance_id")),
                                     S(") is terminated.")}));
            end_processes(self);
            return;
        }
        // A refusal by the service is logged and not raised: the caller gets no exception. Taking
        // back the flag lets a later terminate() send the request again.
        kvr::log(kvr::logger_of(self), "error", fcat({S("Could not terminate worker: "), result.attr(KVR_S("msgs"))}));
        self.attr(KVR_S("_Worker__terminated")) = false;
    } catch (...) {
        // Whatever failed, the handle is usable again; the error goes on.
        self.attr(KVR_S("_Worker__terminated")) = false;
        throw;
    }
}

// --- identity ---------------------------------------------------------------------

void worker_init(nb::handle self, nb::handle region) {
    // Sets every attribute the other methods rely on. `_node` stays None until assign_node is
    // called, and the lists are created here per handle, so two workers do not share their
    // processes or issues.
    self.attr(KVR_S("region")) = region;
    self.attr(KVR_S("_node")) = nb::none();
    self.attr(KVR_S("_Worker__proc_list")) = kvr::g("KvrList")();
    self.attr(KVR_S("create_model_response")) = nb::none();
    self.attr(KVR_S("async_op_issue_list")) = nb::list();
    self.attr(KVR_S("async_op_issue_history_list")) = nb::list();
    self.attr(KVR_S("_Worker__terminated")) = false;
}

nb::object enter(nb::handle self) { return nb::borrow(self); }
// Calls terminate through the Python attribute, so an override in a subclass is honoured, and
// without arguments, so the default stop reason applies. The exception details are ignored and
// nothing is returned, so an error raised inside the block still reaches the caller.
void exit_terminates(nb::handle self, nb::tuple) { self.attr("terminate")(); }
nb::object csv_header(nb::handle) { return nb::str(HEADER); }
nb::object worker_listing(nb::handle self) { return listing(self, "Worker"); }

// "<prefix><instance id>", or None without an instance id.
nb::object named_by_instance(nb::handle self, const char *prefix) {
    // Instance id "abc" with the prefix "kvr-svc-wn-" gives "kvr-svc-wn-abc".
    nb::object iid;
    if (!has_instance_id(self, iid)) return nb::none();
    return fcat({S(prefix), to_str(iid)});
}
nb::object server_name(nb::handle self) { return named_by_instance(self, "kvr-pod-wn-"); }
nb::object server_addr(nb::handle self) { return named_by_instance(self, "kvr-svc-wn-"); }
nb::object server_addr_fqdn(nb::handle self) {
    nb::object addr = named_by_instance(self, "kvr-svc-wn-");
    if (addr.is_none()) return addr;
    // Adds the namespace and the cluster's service domain to the short service name, with a dot
    // written here between name and namespace but none before the domain, which therefore has to
    // bring its own separator.
    return fcat({addr, S("."), kvr::g("basescene_glbl").attr("k8s_namespace"), S(kvr::CLUSTER_SERVICE_DOMAIN)});
}

// None at either step, no instance config or no template in it, ends the walk with None.
// worker_image_id passes that on, as image_id_of accepts None.
nb::object image(nb::handle self) {
    nb::object config = node_attr(self, "instance_config");
    if (config.is_none()) return nb::none();
    nb::object tpl = config.attr("instance_template");
    if (tpl.is_none()) return nb::none();
    return kvr::own(tpl.attr("instance_template_id"));
}

nb::object worker_image_id(nb::handle self) { return image_id_of(self, self.attr(KVR_S("image"))); }

nb::object size(nb::handle self) {
    nb::object node = node_of(self);
    if (node.is_none()) return nb::none();
    return kvr::own(node.attr("instance_type_def").attr("instance_type"));
}

nb::object status(nb::handle self) {
    nb::object node = node_of(self);
    if (node.is_none()) return nb::none();
    // The state is turned into text here, so `status` is a string for display; `terminating`
    // compares the state itself.
    return to_str(node.attr(KVR_S("state")));
}

void assign_node(nb::handle self, nb::handle node) { self.attr(KVR_S("_node")) = node; }

// The read-only properties of a worker, in the order the class lists them:
// each reads the node record's `field` (None without a node), or calls `get`.
struct Property {
    // A row sets either `field` or `get` and leaves the other null. add_property tests `get`
    // first, so a row with both would ignore its `field`.
    const char *name;
    const char *field;
    nb::object (*get)(nb::handle);
    const char *doc, *annotation;
};
const Property PROPERTIES[] = {
    {"service_type", "service_type", nullptr, "The worker's service type, such as cloud_worker or workspace.",
     "Optional[str]"},
    {"instance_id", "instance_id", nullptr, "The worker's instance id.", "Optional[str]"},
    {"server_name", nullptr, server_name, "The worker's pod name in the cluster.", "Optional[str]"},
    {"server_addr", nullptr, server_addr, "The worker's service name in the cluster.", "Optional[str]"},
    {"server_addr_fqdn", nullptr, server_addr_fqdn, "The worker's fully qualified service name in the cluster.",
     "Optional[str]"},
    {"image", nullptr, image, "The worker's container image reference.", "Optional[str]"},
    {"image_id", nullptr, worker_image_id, "The short name of the worker's image.", "Optional[str]"},
    {"creation_time", "creation_time", nullptr, "When the worker was created.", "Optional[datetime]"},
    {"name", "name", nullptr, "The worker's name.", "Optional[str]"},
    {"size", nullptr, size, "The worker's size name.", "Optional[str]"},
    {"total_mem_gb", "total_mem_gb", nullptr, "The worker's memory in gigabytes.", "Optional[float]"},
    {"cpu", "cpu_cores", nullptr, "The worker's CPU cores.", "Optional[float]"},
    {"gpu", "gpu_cores", nullptr, "The worker's GPU cores.", "Optional[float]"},
    {"status", nullptr, status, "The worker's state, such as Running.", "Optional[str]"},
    {"ready", "ready", nullptr, "Whether the worker answered: True, False, or None when not known.",
     "Optional[bool]"},
    {"job_id", "job_id", nullptr, "The distributed job the worker belongs to.", "Optional[str]"},
};

// The getter is called long after this function has returned, so it captures the field pointer by
// value. The table's string literals stay valid for the whole run.
void add_property(kvr::ClassBuilder &c, const Property &p) {
    if (p.get) {
        c.def_property(p.name, p.get, p.doc, p.annotation);
        return;
    }
    const char *field = p.field;
    c.def_property(p.name, [field](nb::handle self) { return node_attr(self, field); }, p.doc, p.annotation);
}

}  // namespace

nb::object add_worker(kvr::Module &m) {
    kvr::ClassBuilder c(m, "Worker");
    c.doc("A running worker of a region: its identity, size, image and state, the processes loaded on it, its "
          "tasks, files, logs and services. Leaving a `with` block terminates the worker.");
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("WORKER")));
    c.def("__init__", "(self, region: 'Region')", worker_init);
    c.def("__enter__", "(self)", enter);
    c.def("__exit__", "(self, *args)", exit_terminates);
    c.def("get_csv_header", "(self) -> str", csv_header, "The header of the CSV row of a worker.");
    c.def("__str__", "(self) -> str", worker_row);
    c.def("__repr__", "(self) -> str", worker_listing);
    for (const Property &p : PROPERTIES) add_property(c, p);
    c.def_property("terminating", terminating, "Whether the worker is being or has been terminated.", "bool");

    c.def("assign_node", "(self, node: 'Skyberth')", assign_node,
          "Bind the handle to a worker node record, replacing any earlier one.");
    c.def_static("local_worker_factory", "(k8s_region: 'K8sRegion', region: 'Region') -> 'Worker'",
                 local_worker_factory, "A handle on the worker this code runs on.");

    c.def("load", "(self, conn_conf: 'dict | str | ConnConf', engine='AUTO') -> 'Process'", load,
          "Loads data into a new process on this worker, setting up a data-processing environment (such as pandas "
          "or Spark) on the worker for the data of the connection configuration.\n\n"
          "Args:\n    conn_conf: the connection configuration: a ConnConf, a dict, or text holding JSON or the path "
          "of a JSON file.\n    engine: the data-processing engine, for example \"AUTO\", \"PANDAS\" or \"SPARK\".\n\n"
          "Returns:\n    The new process.");
    c.def_property("proc_list", proc_list, "A read-only list of the active processes created on this worker.",
                   "KvrList");
    c.def("remove_proc_from_cache", "(self, proc_id: int) -> None", remove_proc_from_cache,
          "Removes a process from the worker's internal cache without killing it. For internal use: call "
          "kill_proc() to end a process.");
    c.def("kill_proc", "(self, proc_id: int) -> None", kill_proc, "Terminates one process on the worker.");
    c.def("kill_all_procs", "(self) -> None", kill_all_procs, "Terminates all processes on this worker.");

    c.def("terminate", "(self, stop_reason: str = 'sdk requested') -> None", terminate,
          "Terminates the worker and frees its resources.\n\n"
          "Args:\n    stop_reason: a short reason for the termination, kept for auditing.");

    // These calls add further members to the same builder, so they come before finish(), whose
    // result is returned to the caller.
    add_readiness(c);
    add_tasks(c);
    add_files(c);
    add_services(c);
    return c.finish();
}

}  // namespace crewwarden
