// The handle's frame: construction, `with` and finalisation, text forms,
// identity properties, the ping of the local worker and the Kubernetes
// accessors; and the helpers the other parts share.
#include "common.hpp"

namespace taskwarden {

// Every path that can't work without a manager goes through here, so a handle whose leafwarden is
// None stops at this check instead of at a later attribute read on None. Accessors that have an
// answer for that case, such as proc_id and worker_name, test for None themselves.
nb::object manager(nb::handle self) {
    nb::object m = self.attr(KVR_S("leafwarden"));
    kvr::check(!m.is_none());
    return m;
}

nb::object wirecaller(nb::handle self) { return manager(self).attr(KVR_S("wirecaller")); }


nb::object requests() { return kvr::g("api_manager_glbl"); }

// Only a str goes to the loader; any other value, None included, comes back as the same object, so
// callers must still check its type.
nb::object load_json_if_text(nb::handle value) {
    if (PyUnicode_Check(value.ptr())) return kvr::g("JsonLoader").attr("load_json")(value);
    return nb::borrow(value);
}

// None is refused before loading, and the type is tested after it, because text can also decode to
// something other than a dict: "[1, 2]" decoded to a list ends in the `wrong` message. An empty
// dict passes.
nb::object dict_argument(nb::handle value, const char *missing, const char *wrong) {
    if (value.is_none()) kvr::raise(PyExc_ValueError, missing);
    nb::object d = load_json_if_text(value);
    if (!PyDict_Check(d.ptr())) kvr::raise(PyExc_ValueError, wrong);
    return d;
}

// The type is looked up by name on StepType, so a misspelt name fails here, before run_step is
// called.
nb::object make_step(const char *step_type, nb::handle params) {
    return kvr::g("Step")(kvr::g("StepType").attr(step_type), params);
}

nb::object param(const char *name) { return kvr::g("StepParam").attr(name); }

namespace {

// One string serves as both the header line and the column list given to csv_row, so the two can't
// drift apart. A name added here needs a matching attribute or property on the handle.
const char *CSV_HEADER = "proc_id,os_pid,alive,conn_info,worker_name";

// The manager's client, or None when there is no manager or no client.
nb::object client_or_none(nb::handle self) {
    nb::object m = self.attr(KVR_S("leafwarden"));
    if (m.is_none()) return nb::none();
    return m.attr(KVR_S("wirecaller"));
}

nb::object process_row(nb::handle self) { return kvr::csv_row(self, CSV_HEADER); }

nb::object is_finalizing() { return kvr::g("sys").attr("is_finalizing")(); }

}  // namespace

namespace {

auto process_init(nb::handle self, nb::handle node, nb::handle worker) {
    self.attr("worker") = worker;
    self.attr("leafwarden") = kvr::g("WorksheetManager")(nb::arg("node") = node);
    self.attr("async_op_issue_list") = nb::list();
    // With alive false and a fresh record, kill on a handle that was never loaded just logs that
    // it is already dead and sends no request.
    self.attr("alive") = false;
    self.attr("_heart_beat_failure_count") = 0;
    self.attr("_Process__create_model_response") = nb::none();
    // The life-cycle record is keyed by the handle's address, which Python may reuse, so a record
    // left by an earlier object is replaced here before this handle can read its flags.
    reset_state(self);

}

auto enter_scope(nb::handle self) {
    return nb::borrow(self); 
}

auto exit_scope(nb::handle self, nb::tuple) {
    // kill is looked up on the handle, so a subclass's override is used. The None returned below
    // is falsy, so an exception raised inside the `with` block carries on to the caller.
    self.attr("kill")();
    return nb::none();

}

auto finalize(nb::handle self) {
    // While the interpreter shuts down, its streams and modules may
    // already be gone: nothing is sent or logged then.
    if (truthy(is_finalizing())) return;
    try {
        self.attr("kill")();
    } catch (...) {
        // The record is dropped only after kill, on both paths, because kill reads and sets its
        // flags and would make a new entry if it were gone. Left behind, it would stay under an
        // address another object may get.
        drop_state(self);
        throw;
    }
    drop_state(self);

}

auto csv_header(nb::handle) {
    return nb::str(CSV_HEADER); 
}

auto row_text(nb::handle self) {
    return process_row(self); 
}

nb::object process_listing(nb::handle self) {
    return kvr::csv_listing(
        self, self.attr("get_csv_header")(), process_row(self),
        nb::str("The process row does not match its header (a comma in a value); showing the plain row"));
}

// Missing manager, missing client, None and 0 all become -1, so a process_id of 0 reads as -1
// while 57 stays 57.
nb::object proc_id(nb::handle self) {
    nb::object wc = client_or_none(self);
    if (wc.is_none()) return nb::int_(-1);
    nb::object pid = wc.attr(KVR_S("process_id"));
    if (pid.is_none() || eq(pid, nb::int_(0))) return nb::int_(-1);
    return pid;

}

// Only a missing client becomes -1 here; whatever the client holds is returned unchanged, unlike
// in proc_id.
nb::object os_pid(nb::handle self) {
    nb::object wc = client_or_none(self);
    if (wc.is_none()) return nb::int_(-1);
    return wc.attr(KVR_S("os_pid"));

}

// This goes through manager(), so without a manager the read fails rather than giving None, and
// conn_info fails with it.
nb::object conn_conf(nb::handle self) {
    return manager(self).attr("leafbook").attr("load_step_conn_conf");

}

nb::object conn_info(nb::handle self) {
    if (self.attr("conn_conf").is_none()) return nb::str("");
    return self.attr("conn_conf").attr("friendly_long_desc");

}

// A missing manager and a manager without a node both give an empty name.
nb::object worker_name(nb::handle self) {
    nb::object m = self.attr(KVR_S("leafwarden"));
    nb::object node = m.is_none() ? nb::none() : m.attr("node");
    if (node.is_none()) return nb::str("");
    return node.attr("name");

}

}  // namespace

void add_frame(kvr::ClassBuilder &c) {
    c.def("__init__", "(self, node: Skyberth, worker: Worker)", process_init,
          "Initializes a new Process associated with a given Worker.\n\n"
          "Args:\n"
          "    node (Skyberth): The cloud node (for example a Kubernetes pod) that represents the worker.\n"
          "    worker (Worker): The parent Worker this process runs on.");
    c.def("__enter__", "(self)", enter_scope,
          "Enters a context manager scope for the Process.\n\n"
          "The process is killed automatically when the `with` block is left, so that no resources leak.");
    c.def("__exit__", "(self, *args)", exit_scope,
          "Exits the context manager scope, terminating the Process.\n\n"
          "`kill` is called automatically.");
    c.def("__del__", "(self)", finalize,
          "Called when the Process object is about to be destroyed.\n\n"
          "The process is killed to free resources if that has not been done.");
    c.def("get_csv_header", "(self) -> str", csv_header,
          "Returns a CSV header line representing the columns used in the `__str__` method.");
    c.def("__str__", "(self) -> str", row_text);
    c.def("__repr__", "(self)", process_listing);
    c.def_property("proc_id", proc_id, "The internal process ID assigned by Kelvara AI.", "int");
    c.def_property("os_pid", os_pid, "The underlying OS-level PID of the process running on the worker.", "int");
    c.def_property("conn_conf", conn_conf,
                   "The connection configuration used by this process to load data.", "Optional[ConnConf]");
    c.def_property("conn_info", conn_info,
                   "A friendly, human-readable description of the current connection configuration.", "str");
    c.def_property("worker_name", worker_name, "The name of the worker hosting this process.", "str");
}

namespace {

// The ping uses a node and client made for this call, so no handle is needed. Nothing is caught
// here: an exception from the client reaches the caller and is not turned into False.
auto is_local_kelvara_svc_active() {
    nb::object ping = kvr::import_attr("kelvaracore.api_def", "PingRequest");
    nb::object node = kvr::g("LocalSkyberth")();
    nb::object client = kvr::g("WebSocketClient")(node);
    nb::object op = client.attr("api_get_op_result")(ping());
    return nb::bool_(truthy(op.attr("success")));

}

// The node comes from the manager, not from the handle's worker attribute. None is tested first so
// that it gets its own message instead of the one about Kubernetes.
nb::object my_k8s_worker(nb::handle self) {
    nb::object node = manager(self).attr("node");
    kvr::check(!node.is_none(), "LEAFBOOK manager has no worker?");
    kvr::check(is_instance(node, kvr::g("K8sSkyberth")), "Only Kubernetes Workers are supported");
    return node;

}

// Reading my_k8s_worker as a property runs its checks first, so a wrong kind of worker is reported
// before the region is looked at.
nb::object my_k8s_region(nb::handle self) {
    kvr::check(is_instance(self.attr("my_k8s_worker").attr("region"), kvr::g("K8sRegion")),
               "Only Kubernetes regions are supported");
    return self.attr("my_k8s_worker").attr("region");

}

}  // namespace

void add_local_svc(kvr::ClassBuilder &c) {
    c.def_static("is_local_kelvara_svc_active", "() -> bool", is_local_kelvara_svc_active,
                 "Checks if the local worker control plane is active");
    c.def_property("my_k8s_worker", my_k8s_worker,
                   "Returns the internal Worker representation object", "K8sSkyberth");
    c.def_property("my_k8s_region", my_k8s_region, "Returns the internal Region representation object", "K8sRegion");
}

}  // namespace taskwarden
