// BurrowlineManager: the tunnels one caller opened, free local ports, and the
// known services of workers (started on request, awaited at their URLs).
#include "common.hpp"

namespace burrowline {

namespace {

// The live list, not a copy: appends and removals through it change the manager. Loops that
// disconnect or remove go over kvr::new_list(...) of it, so a change made meanwhile cannot make
// them skip an entry.
nb::object tunnels(nb::handle self) { return self.attr(KVR_S("burrowline_list")); }

void manager_init(nb::handle self, nb::handle dark_mode) {
    // Kept in the order tunnels are added. remove_burrowline() relies on this to take the oldest
    // match, and kill_singleton() to report the port of the newest.
    self.attr(KVR_S("burrowline_list")) = nb::list();
    self.attr(KVR_S("dark_mode")) = dark_mode;
}

// Takes the raw call, where c[0] is self and c[1] to c[9] are the arguments in the order of the
// signature registered in add_manager(). The names below must keep that same order, or a value
// would reach the tunnel under the wrong keyword.
void add_burrowline(const kvr::Call &c) {
    nb::handle self = c[0];
    static const char *const names[] = {"svc_name",   "instance_id", "host_dns",     "key_path", "remote_port",
                                        "local_port", "keep_alive",  "open_browser", "compress"};
    nb::dict kw;
    // Shifted by one because of self: names[4], "remote_port", takes c[5].
    for (size_t i = 0; i < 9; ++i) kw[names[i]] = c[i + 1];
    nb::object tunnel = kvr::g("Burrowline")(**kw);
    // Recorded before it connects, so a disconnect of the list (another
    // thread's, a signal's handler's) that lands during the connect reaches
    // it; a connect that fails leaves it out.
    nb::object list = tunnels(self);
    list.attr("append")(tunnel);
    try {
        tunnel.attr("connect")();
    } catch (nb::python_error &) {
        // The tunnel may already be gone from the list if remove_burrowline() ran during the
        // connect, and list.remove() then raises. That error is dropped so that the caller gets
        // the connect's own error from the throw below.
        kvr::try_except([&] { list.attr("remove")(tunnel); }, [](nb::python_error &) {});
        throw;
    }
}

// Removes one tunnel per call: with two tunnels for the same worker and service, the second stays
// connected and listed. Does nothing when none matches. Note the argument order, instance_id
// before svc_name, which is the reverse of add_burrowline().
void remove_burrowline(nb::handle self, nb::handle instance_id, nb::handle svc_name) {
    nb::object list = tunnels(self);
    for (nb::handle t : kvr::new_list(list)) {
        if (eq(t.attr("instance_id"), instance_id) && eq(t.attr("svc_name"), svc_name)) {
            t.attr("disconnect")();
            list.attr("remove")(t);
            kvr::log(kvr::logger_of(self), "debug", kvr::fcat({nb::str("Removed tcp tunnel for instance id: "), to_str(instance_id)}));
            return;
        }
    }
}

// None as instance_id selects all tunnels. Since entries stay listed, a later call reaches them
// again, which only repeats the stop request, and kill_singleton() still finds their ports.
void disconnect_all(nb::handle self, nb::handle instance_id) {
    for (nb::handle t : kvr::new_list(tunnels(self))) {
        if (!instance_id.is_none() && !eq(t.attr("instance_id"), instance_id)) continue;
        kvr::log(kvr::logger_of(self), "debug", kvr::fcat({nb::str("Disconnecting tcp tunnel for "), to_str(t.attr("svc_name"))}));
        t.attr("disconnect")();
    }
}

// Goes through the whole list without stopping at the first match, so duplicates are all
// disconnected and the result is the port of the last one added. start_known_service() passes that
// port on to the new tunnel, which keeps the service at the same local address; -1 tells it to
// look for a port.
nb::object kill_singleton(nb::handle self, nb::handle svc_name, nb::handle node) {
    nb::object result = nb::int_(-1);
    nb::object iid = node.attr("instance_id");
    for (nb::handle t : kvr::new_list(tunnels(self))) {
        if (eq(t.attr("instance_id"), iid) && eq(t.attr("svc_name"), svc_name)) {
            result = t.attr("local_port");
            t.attr("disconnect")();
        }
    }
    return result;
}

bool port_used(nb::handle port) {
    nb::object socket = kvr::g("socket");
    nb::object s = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    kvr::AtExit closer(s, "close");
    s.attr("settimeout")(5.0);  // a listener that accepts nothing answers no SYN
    // connect_ex returns an error number for a refused or timed-out connection instead of raising,
    // so only 0 means that something listens. What still raises, such as a port that is not an
    // integer, is also reported as not used.
    return kvr::try_except([&] { return eq(s.attr("connect_ex")(nb::make_tuple("127.0.0.1", port)), nb::int_(0)); },
                           [](nb::python_error &) { return false; });
}

// Tries the default port and the 99 after it: with a default of 5000 and listeners on 5000 and
// 5001, the result is 5002. The probe is called through the class, so replacing _port_already_used
// there changes this search too.
nb::object find_port(nb::handle svc_name) {
    nb::object cls = kvr::g("BurrowlineManager");
    nb::object first = kvr::g("Baseglyphs").attr("EXT_SVC_DEFAULT_PORTS")[svc_name];
    for (int i = 0; i < 100; ++i) {
        nb::object port = add(first, nb::int_(i));
        if (!truthy(cls.attr("_port_already_used")(port))) return port;
    }
    kvr::raise_obj(PyExc_ConnectionError, kvr::fcat({nb::str("Could not find a suitable local port in range "),
                                                     to_str(first), nb::str(" - "), to_str(add(first, nb::int_(100)))}));
}

// Probes only the default ports. A service whose tunnel was moved to the next port by find_port()
// is not listed on that account, while an unrelated program listening on a default port puts that
// service's name in the list.
nb::object used_port_names() {
    nb::object cls = kvr::g("BurrowlineManager");
    nb::list out;
    nb::object ports = kvr::g("Baseglyphs").attr("EXT_SVC_DEFAULT_PORTS");
    for (nb::handle name : ports)
        if (truthy(cls.attr("_port_already_used")(ports[name]))) out.append(name);
    return out;
}

// --- known services -------------------------------------------------------------

bool self_starting(nb::handle self, nb::handle svc_name) {
    // An exact, case-sensitive match against the list: "sparkui" is found, "spark" and "SparkUI"
    // are not.
    return contains(self.attr("SELF_STARTING_SERVICES"), svc_name);
}

void log_skip(nb::handle self, nb::handle svc_name) {
    kvr::log(kvr::logger_of(self), "info", kvr::fcat({nb::str("Skipping to start service "), to_str(svc_name),
                                                       nb::str(" on Worker since we expect it running already")}));
}

// Chooses the port first because the request carries it, then asks the worker, and opens a tunnel
// last, for AWS workers only. A self-starting service gets (-1, None) with no request sent. An
// unsupported worker type raises before anything is sent, and a refused start raises
// ConnectionError.
nb::object start_known_service(nb::handle self, nb::handle svc_name, nb::handle node, nb::handle auto_start,
                               nb::handle singleton) {
    if (self_starting(self, svc_name)) {
        log_skip(self, svc_name);
        return nb::make_tuple(-1, nb::none());
    }
    nb::object local_port;
    // Only an AWS worker is reached through a tunnel, so only there must the port be free on this
    // machine. Containers and k8s workers use the service's default port unprobed.
    bool aws = truthy(node.attr("is_aws_ami"));
    if (aws) {
        local_port = truthy(singleton)
                         ? nb::object(self.attr("_kill_existing_tunnel_for_singleton_svc")(
                               nb::arg("svc_name") = svc_name, nb::arg("node") = node))
                         : nb::object(nb::int_(-1));
        // A port above 0 comes from a tunnel just disconnected and is kept, say 5003. The -1 of a
        // non-singleton start, or of a singleton with no earlier tunnel, leads to a search. The
        // comparison can itself fail in Python, hence kvr::checked.
        if (!kvr::checked(PyObject_RichCompareBool(local_port.ptr(), nb::int_(0).ptr(), Py_GT)))
            local_port = self.attr("_find_port")(svc_name);
    } else if (truthy(node.attr("is_local_container")) || truthy(node.attr("is_k8s"))) {
        local_port = kvr::g("Baseglyphs").attr("EXT_SVC_DEFAULT_PORTS")[svc_name];
    } else {
        kvr::raise(PyExc_NotImplementedError, "Using service on this type of Worker is not supported yet");
    }
    nb::object api_def = kvr::import("kelvaracore.api_def");
    nb::object request = api_def.attr("StartExtSvcRequest")(
        nb::arg("svc_name") = svc_name, nb::arg("port") = local_port, nb::arg("dark_mode") = self.attr("dark_mode"),
        nb::arg("auto_start_after_failure") = auto_start, nb::arg("singleton_service_per_node") = singleton);
    nb::object reply = kvr::import_attr("kelvaracore.api_manager", "api_manager_glbl")
                           .attr("get_response")(nb::arg("node") = node, nb::arg("process_id") = 0,
                                                 nb::arg("request") = request);
    nb::object op = reply.attr("op_result");
    // A reply without a result stops here, before its fields are read.
    kvr::check(!op.is_none());
    if (!truthy(op.attr("success")))
        kvr::raise_obj(PyExc_ConnectionError,
                       kvr::fcat({nb::str("Could not connect Worker "), to_str(svc_name), nb::str(" endpoint.\n"),
                                  to_str(op.attr("msg")), nb::str("\n"), to_str(op.attr("details"))}));
    // Comes after the success check because the far end of the tunnel is the port the worker
    // reports in its reply, which may differ from the local one. The options not passed take
    // add_burrowline()'s defaults: kept alive, no browser, compressed. A failed connect raises out
    // of this method although the service has been started.
    if (truthy(node.attr("is_aws_ami"))) {
        nb::object files = kvr::import_attr("kelvaracore.berthshelf", "InstanceFilesManager")();
        nb::object paths = files.attr("get_certificate_full_paths")(node.attr("uuid"));
        self.attr("add_burrowline")(nb::arg("svc_name") = svc_name, nb::arg("instance_id") = node.attr("instance_id"),
                                    nb::arg("host_dns") = node.attr("dns_address"),
                                    nb::arg("key_path") = kvr::own(paths[2]),
                                    nb::arg("remote_port") = reply.attr("port"), nb::arg("local_port") = local_port);
    }
    return nb::make_tuple(local_port, reply.attr("options"));
}

// Tests the external URL, not the local tunnel. The port tells two failures apart: a URL that does
// not answer properly gives (False, node port), while an exception, such as an unknown service
// name or a refused host name, gives (False, -1).
nb::object is_healthy(nb::handle self, nb::handle svc_name, nb::handle node, nb::handle url_suffix) {
    return kvr::try_except([&] {
        nb::object tunnel = kvr::g("Burrowline");
        nb::object url = tunnel.attr("generate_ext_svc_url")(nb::arg("svc_name") = svc_name, nb::arg("node") = node,
                                                             nb::arg("token_auth_required") = false,
                                                             nb::arg("url_suffix") = url_suffix);
        nb::object ok;
        // Jupyter is asked without a token, the others with a bearer header when the node has one.
        // Because the test accepts 401 as well as 200, a service that demands a login still counts
        // as healthy.
        if (truthy(svc_name.attr("startswith")("jupyter"))) {
            ok = tunnel.attr("test_remote_http_connection")(url);
        } else {
            nb::object token = node.attr("get_jwt_access_token")();
            nb::object headers = truthy(token) ? nb::object(kvr::bearer_headers(to_str(token))) : nb::none();
            ok = tunnel.attr("test_remote_http_connection")(url, nb::arg("headers") = headers);
        }
        return nb::object(nb::make_tuple(ok, node.attr("port")));
    }, [](nb::python_error &) { return nb::object(nb::make_tuple(false, -1)); });
}

// Matches a prefix in any letter case, so "JupyterLab" gives 8888. These numbers are separate from
// EXT_SVC_DEFAULT_PORTS, which find_port() uses; a new service may need an entry in both.
nb::object default_port(nb::handle svc_name) {
    nb::object name = svc_name.attr("lower")();
    if (truthy(name.attr("startswith")("jupyter"))) return nb::int_(8888);
    if (truthy(name.attr("startswith")("mlflow"))) return nb::int_(5000);
    kvr::raise_obj(PyExc_NotImplementedError, kvr::fcat({nb::str("Unknown service "), name}));
}

// Tests, starts if needed, then polls. Running out of time does not raise: the caller must look at
// the flag, the first item of the result.
nb::object get_or_start(nb::handle self, nb::handle svc_name, nb::handle node, nb::handle auto_start,
                        nb::handle singleton, nb::handle url_suffix) {
    nb::object lowered = svc_name.attr("lower")();
    bool requires_token = contains(lowered, nb::str("jupyter")) || contains(lowered, nb::str("vscode"));
    auto test = [&] {
        return nb::object(self.attr("is_svc_connection_healthy")(nb::arg("svc_name") = svc_name,
                                                                 nb::arg("node") = node,
                                                                 nb::arg("url_suffix") = url_suffix));
    };
    // Jupyter and VS Code skip this shortcut and always go through a start, since the options come
    // only from the start's reply and the early return can give just None.
    if (!requires_token) {
        nb::object r = test();
        if (truthy(r[0])) return nb::make_tuple(kvr::own(r[0]), kvr::own(r[1]), nb::none());
    }
    // Without this return, start_known_service() would skip the start and the loop below would
    // poll until the deadline for a service nobody asked to start.
    if (self_starting(self, svc_name)) {
        log_skip(self, svc_name);
        return nb::make_tuple(false, -1, nb::none());
    }
    nb::object started = self.attr("start_known_service")(
        nb::arg("svc_name") = svc_name, nb::arg("node") = node, nb::arg("auto_start_after_failure") = auto_start,
        nb::arg("singleton_service_per_node") = singleton);
    nb::object options = kvr::own(started[1]);
    // Taken after the start request has returned, so time spent on that request does not count
    // against the wait.
    double start = kvr::monotonic_hook();
    nb::object r;
    // Tests at least once, and checks the time only after a pause. With a limit of 10 seconds and
    // instant tests, it tests at 0, 3, 6 and 9, then leaves at 12 with the result of the test at
    // 9.
    for (;;) {
        r = test();
        if (truthy(r[0])) break;
        kvr::sleep_hook(3);
        if (kvr::seconds_since(start) > nb::cast<double>(kvr::g("Baseglyphs").attr("BURROWLINE_WAIT_FOR_REMOTE_SVC_TO_RESPOND_SEC")))
            break;
    }
    // The port is the one from the health test, the node's port or -1, and not the local port in
    // started[0].
    return nb::make_tuple(kvr::own(r[0]), kvr::own(r[1]), options);
}

// Accepts need_http_connection for the sake of the Python signature; its value changes nothing.
nb::object is_healthy_call(nb::handle self, nb::handle svc_name, nb::handle node, nb::handle url_suffix,
                           nb::handle /*need_http_connection*/) {
    return is_healthy(self, svc_name, node, url_suffix);
}

[[noreturn]] nb::object stop_known_service(nb::handle, nb::handle, nb::handle) {
    kvr::raise(PyExc_NotImplementedError);
}

}  // namespace

// Each signature string must list its parameters in the order the C++ function takes them, as they
// are handed over by position.
void add_manager(kvr::Module &m, nb::handle) {
    kvr::ClassBuilder c(m, "BurrowlineManager");
    c.doc("The tunnels one caller opened to services on workers, and the known services of workers.");
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("CORE")));
    // One list on the class, shared by the managers: changing it in place through one instance
    // changes it for the others, while assigning a new list to an instance affects that one alone.
    nb::list self_starting;
    for (const char *n : {"sparkui", "daskui", "streamlit"}) self_starting.append(nb::str(n));
    c.attr("SELF_STARTING_SERVICES", self_starting);
    c.def("__init__", "(self, dark_mode: bool = True)", manager_init);
    c.def("add_burrowline",
          "(self, svc_name: str, instance_id: str, host_dns: str, key_path: str, remote_port: int, local_port: int, "
          "keep_alive: bool = True, open_browser: bool = False, compress: bool = True) -> None",
          add_burrowline, "Create, connect and record one tunnel.");
    c.def("remove_burrowline", "(self, instance_id: str, svc_name: str) -> None", remove_burrowline,
          "Disconnect and forget the oldest tunnel of that worker and service.");
    c.def("disconnect_all_burrowlines", "(self, instance_id: str = None) -> None", disconnect_all,
          "Disconnect every tunnel, or every tunnel of one worker; the list keeps them.");
    c.def("_kill_existing_tunnel_for_singleton_svc", "(self, svc_name: str, node: 'Skyberth') -> int", kill_singleton,
          "Disconnect the tunnels of that worker and service; the last one's local port, or -1.");
    c.def_static("_port_already_used", "(port: int) -> bool", port_used,
                 "Whether a TCP connection to the port on 127.0.0.1 is accepted.");
    c.def_static("_find_port", "(svc_name: str) -> int", find_port,
                "The first free local port from the service's default port, within 100 ports.");
    c.def_static("get_used_port_service_names", "() -> list", used_port_names,
                "The known services whose default port is in use.");

    c.def("start_known_service",
          "(self, svc_name: str, node: 'Skyberth', auto_start_after_failure: bool = False, "
          "singleton_service_per_node: bool = True) -> tuple",
          start_known_service, "Ask a worker to start a known service: (port, options).");
    c.def("is_svc_connection_healthy",
          "(self, svc_name: str, node: 'Skyberth', url_suffix: str = '', need_http_connection: bool = True) -> tuple",
          is_healthy_call,
          "Whether the service answers at its external URL: (flag, the node's port), (False, -1) on any error.");
    c.def_static("get_default_port", "(svc_name)", default_port, "The fixed default port of a service family.");
    c.def("get_or_start_known_service",
          "(self, svc_name: str, node: 'Skyberth', auto_start_after_failure: bool = False, "
          "singleton_service_per_node: bool = True, url_suffix: str = '') -> tuple",
          get_or_start, "Return at once when the service answers; else start it and wait: (flag, port, options).");
    c.def("stop_known_service", "(self, svc_name: str, node: 'Skyberth')", stop_known_service);
    c.finish();
}

}  // namespace burrowline
