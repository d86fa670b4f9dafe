// Burrowline: one SSH local port forward run as a child process of the ssh
// client, its runner and keep-alive threads, the connection tests of local
// ports and worker URLs, and the external URLs of worker services.
//
// The ssh client is started from an argument list, never through a shell.
// `ssh_conn_str` keeps the command line in its shell form for the log and
// for callers that read it; the argument list run is built beside it from
// the same values, with these additions:
//  - the forward listens on 127.0.0.1 whatever the user's ssh configuration
//    says (an explicit bind address overrides GatewayPorts);
//  - host keys are recorded per worker, in a file beside the key file, so a
//    new worker given a host name that an earlier worker had is accepted
//    while a changed key of the same worker is refused;
//  - BatchMode: ssh never stops to prompt on the terminal.
#include "common.hpp"
#include <kvr/host_requests.hpp>

namespace burrowline {

namespace {

// Starting and killing a tunnel's ssh process happen under this lock, so a
// stop that comes while a start is under way either keeps the process from
// starting or kills the one started.
nb::handle proc_lock() {
    static PyObject *lock = kvr::new_lock().release().ptr();
    return lock;
}

// A file name as one value of an ssh option line: blanks, quotes and
// backslashes escaped, "%" doubled.
std::string option_value(const std::string &s) {
    std::string out;
    for (char ch : s) {
        if (ch == '\\' || ch == '"' || ch == '\'' || ch == ' ') out += '\\';
        if (ch == '%') out += '%';
        out += ch;
    }
    return out;
}

void kill_process(nb::handle self) {
    kvr::TimedLock guard(proc_lock(), kvr::LOCK_TIMEOUT_SEC, "the tunnel process lock");
    nb::object proc = self.attr(KVR_S("ssh_proc"));
    if (!proc.is_none()) proc.attr("kill")();
}

void tunnel_init(const kvr::Call &c) {
    nb::handle self = c[0];
    nb::handle svc_name = c[1], instance_id = c[2], host_dns = c[3], key_path = c[4], remote_port = c[5],
               local_port = c[6], keep_alive = c[7], open_browser = c[8];
    bool compress = truthy(c[9]);

    nb::object proxy = nb::str("");
    nb::object conf = self.attr(KVR_S("basetuning"));
    if (truthy(conf.attr("proxy_enabled"))) {
        nb::object p = conf.attr("get_proxy_conf_for_ssh")();
        if (truthy(p)) proxy = p;
    }
    nb::object shlex = kvr::g("shlex");
    nb::object head = kvr::fcat({nb::str("ssh -N "), nb::str(compress ? "-C" : ""), nb::str(" -L "), to_str(local_port),
                                 nb::str(":localhost:"), to_str(remote_port), nb::str(" ubuntu@"),
                                 shlex.attr("quote")(to_str(host_dns)),
                                 nb::str(" -oStrictHostKeyChecking=accept-new -i \""), to_str(key_path),
                                 nb::str("\"   ")});
    nb::object command = kvr::fcat({head, proxy, nb::str(" ")});
    kvr::log(kvr::logger_of(self), "debug", kvr::fcat({nb::str("Opening SStunnel using command:"), head, nb::str(" ")}));

    std::string key = nb::cast<std::string>(to_str(key_path));
    nb::list args;
    for (const char *a : {"ssh", "-N"}) args.append(nb::str(a));
    if (compress) args.append(nb::str("-C"));
    args.append(nb::str("-L"));
    args.append(kvr::fcat({nb::str("127.0.0.1:"), to_str(local_port), nb::str(":localhost:"), to_str(remote_port)}));
    args.append(nb::str("-oStrictHostKeyChecking=accept-new"));
    args.append(nb::str(("-oUserKnownHostsFile=" + option_value(key + ".known_hosts")).c_str()));
    args.append(nb::str("-oBatchMode=yes"));
    // As an option line rather than -i, whose file name ssh would read before
    // and after expanding %-tokens in it.
    args.append(nb::str(("-oIdentityFile=" + option_value(key)).c_str()));
    // The proxy option is split as a shell would split it, without expansion.
    for (nb::handle a : shlex.attr("split")(proxy)) args.append(a);
    args.append(kvr::fcat({nb::str("ubuntu@"), to_str(host_dns)}));

    self.attr(KVR_S("ssh_proc")) = nb::none();
    self.attr(KVR_S("svc_name")) = svc_name;
    self.attr(KVR_S("instance_id")) = instance_id;
    self.attr(KVR_S("host_dns")) = host_dns;
    self.attr(KVR_S("key_path")) = key_path;
    self.attr(KVR_S("remote_port")) = remote_port;
    self.attr(KVR_S("local_port")) = local_port;
    self.attr(KVR_S("keep_alive")) = keep_alive;
    self.attr(KVR_S("keep_alive_thread_working")) = nb::bool_(false);
    self.attr(KVR_S("open_browser")) = open_browser;
    self.attr(KVR_S("ssh_conn_str")) = command;
    self.attr(KVR_S("is_http_connection")) = nb::none();
    self.attr(KVR_S("healthy_connection")) = nb::none();
    self.attr(KVR_S("start_disconnect")) = nb::bool_(false);
    self.attr(KVR_S("std_out")) = nb::bytes("", 0);
    self.attr(KVR_S("std_err")) = nb::bytes("", 0);
    self.attr(KVR_S("_ssh_args")) = args;
}

// One ssh process from start to end.
void connect_worker(nb::handle self) {
    kvr::log(kvr::logger_of(self), "debug", S("Connecting to TCP tunnel"));
    nb::object sp = kvr::g("subprocess");
    {
        kvr::TimedLock guard(proc_lock(), kvr::LOCK_TIMEOUT_SEC, "the tunnel process lock");
        if (truthy(self.attr(KVR_S("start_disconnect")))) return;  // a stop came first
    }
    // Started outside the lock (the lock is shared by every tunnel of the
    // process, and starting a process can take seconds on a loaded machine);
    // a stop that came meanwhile found no process to kill, so it is killed
    // here once it is published.
    nb::object proc = sp.attr("Popen")(self.attr(KVR_S("_ssh_args")), nb::arg("stdin") = sp.attr("DEVNULL"),
                                       nb::arg("stdout") = sp.attr("PIPE"), nb::arg("stderr") = sp.attr("PIPE"));
    {
        kvr::TimedLock guard(proc_lock(), kvr::LOCK_TIMEOUT_SEC, "the tunnel process lock");
        nb::object previous = self.attr(KVR_S("ssh_proc"));
        self.attr(KVR_S("ssh_proc")) = proc;
        if (truthy(self.attr(KVR_S("start_disconnect")))) proc.attr("kill")();
        // One ssh per tunnel: the runner's start and a keep-alive restart can
        // overlap (a reconnect's first check comes before the runner's ssh
        // is up), and a stop kills only the published process, so the one
        // this start replaces is ended here (a no-op once it has ended).
        if (!previous.is_none() && !previous.is(proc)) previous.attr("kill")();
    }
    nb::object outs;
    try {
        outs = proc.attr("communicate")();
    } catch (...) {
        kvr::call_quietly(proc, "kill");
        kvr::call_quietly(proc, "communicate");
        throw;
    }
    nb::object out = kvr::own(outs[0]), err = kvr::own(outs[1]);
    self.attr(KVR_S("std_out")) = out;
    self.attr(KVR_S("std_err")) = err;
    // ssh may print text in any encoding: never let it end the thread.
    kvr::log(kvr::logger_of(self), "debug", kvr::fcat({nb::str("Stopped TCP tunnel. std_out:"), out.attr("decode")("utf-8", "replace"),
                           nb::str(" std_err:"), err.attr("decode")("utf-8", "replace")}));
}

// The pause between keep-alive cycles: a wait on the wake-up condition
// until the tunnel's stop is requested or the time is up, so a disconnect()
// ends it early (the flag is then seen at the top of the next cycle at
// once). The condition bounds the wait on its own monotonic clock.
void pause(nb::handle self, double seconds) {
    nb::object wake = kvr::g("_wake");
    nb::object stop_requested = kvr::import_attr("functools", "partial")(kvr::import_attr("builtins", "getattr"),
                                                                         self, "start_disconnect");
    kvr::TimedLock guard(wake, kvr::LOCK_TIMEOUT_SEC, "the tunnel wake-up condition");
    wake.attr("wait_for")(stop_requested, seconds);
}

void wake_keep_alive() {
    nb::object wake = kvr::g("_wake");
    kvr::TimedLock guard(wake, kvr::LOCK_TIMEOUT_SEC, "the tunnel wake-up condition");
    wake.attr("notify_all")();
}

void keep_alive_loop(nb::handle self) {
    if (nb::object(self.attr(KVR_S("is_http_connection"))).is_none()) {
        kvr::sleep_hook(3);
        nb::object is_http = self.attr("test_http_connection")();
        self.attr(KVR_S("is_http_connection")) = is_http;
        if (truthy(is_http)) kvr::log(kvr::logger_of(self), "debug", S("HTTP connection detected"));
    }
    self.attr(KVR_S("keep_alive_thread_working")) = nb::bool_(true);
    long counter = 0;
    bool have_healthy = false;
    double last_healthy = 0;
    for (;;) {
        if (truthy(self.attr(KVR_S("start_disconnect")))) {
            self.attr(KVR_S("keep_alive_thread_working")) = nb::bool_(false);
            return;
        }
        nb::object healthy = self.attr("test_tcp_connection")();
        self.attr(KVR_S("healthy_connection")) = healthy;
        if (truthy(healthy) && truthy(self.attr(KVR_S("is_http_connection"))) &&
            counter >= nb::cast<double>(kvr::g("Baseglyphs").attr("TEST_TUNNEL_HTTP_CONNECTION_NTH_TIME"))) {
            counter = 0;
            healthy = self.attr("test_http_connection")();
            self.attr(KVR_S("healthy_connection")) = healthy;
        }
        if (truthy(healthy)) {
            last_healthy = kvr::monotonic_hook();
            have_healthy = true;
        } else {
            kvr::log(kvr::logger_of(self), "debug", S("Connection issue detected"));
            kill_process(self);
            if (!truthy(self.attr(KVR_S("start_disconnect")))) self.attr("_connect_worker")();
        }
        if (have_healthy) {
            double elapsed = kvr::seconds_since(last_healthy);
            if (elapsed > nb::cast<double>(kvr::g("Baseglyphs").attr("TRY_RECONNECTING_FOR_SEC"))) {
                kvr::log(kvr::logger_of(self), "debug", kvr::fcat({nb::str("Cannot reconnect tcp tunnel "), to_str(self.attr(KVR_S("svc_name"))),
                                       nb::str(" for "), to_str(nb::int_((long long)elapsed)),
                                       nb::str(" seconds. Giving up")}));
                self.attr(KVR_S("keep_alive_thread_working")) = nb::bool_(false);
                return;
            }
        }
        ++counter;
        pause(self, nb::cast<double>(kvr::g("Baseglyphs").attr("TEST_TUNNEL_CONNECTION_SEC")));
    }
}

// Thread bodies: an error ends the thread it happened on, logged, and never
// reaches the caller of connect().
void runner_thread(nb::handle self) {
    kvr::try_except([&] { self.attr("_connect_worker")(); },
                    [&](nb::python_error &) {
                        kvr::log(kvr::logger_of(self), "debug", "TCP tunnel runner failed", true);
                    });
}

void keep_alive_thread(nb::handle self) {
    kvr::try_except([&] { self.attr("_keep_alive_async")(); },
                    [&](nb::python_error &) {
                        self.attr(KVR_S("keep_alive_thread_working")) = nb::bool_(false);
                        kvr::log(kvr::logger_of(self), "debug", "Keep-alive of TCP tunnel failed", true);
                    });
}

void connect(nb::handle self) {
    // Cleared here, not in the runner: a disconnect() right after connect()
    // must not be undone by a runner thread that starts later.
    self.attr(KVR_S("start_disconnect")) = nb::bool_(false);
    kvr::g("_connected").attr("add")(self);
    nb::object name = to_str(self.attr(KVR_S("svc_name")));
    // What the threads use is imported here, before they start: a thread of
    // the package makes no first import (lifecycle.hpp).
    bool keep_alive = truthy(self.attr(KVR_S("keep_alive"))) && !truthy(self.attr(KVR_S("keep_alive_thread_working")));
    kvr::g("subprocess");
    if (keep_alive) kvr::import_for_requests();
    kvr::start_thread(kvr::g("_runner_thread"), nb::make_tuple(self), true,
                      nb::cast<std::string>(kvr::fcat({nb::str("burrowline-ssh-"), name})).c_str());
    if (keep_alive) {
        kvr::log(kvr::logger_of(self), "debug", S("Keeping tcp tunnel alive"));
        kvr::start_thread(kvr::g("_keep_alive_thread"), nb::make_tuple(self), true,
                          nb::cast<std::string>(kvr::fcat({nb::str("burrowline-keep-alive-"), name})).c_str());
    }
    if (truthy(self.attr(KVR_S("open_browser"))))
        kvr::g("webbrowser").attr("open")(
            kvr::fcat({nb::str("http://localhost:"), to_str(self.attr(KVR_S("local_port"))), nb::str("/")}),
            nb::arg("new") = 2);
}

void disconnect(nb::handle self) {
    kvr::try_except(
        [&] {
            self.attr(KVR_S("start_disconnect")) = nb::bool_(true);
            kill_process(self);
            wake_keep_alive();
        },
        [&](nb::python_error &) {
            kvr::log(kvr::logger_of(self), "debug", "Could not disconnect tcp tunnel", true);
        });
}

// --- connection tests --------------------------------------------------------

bool tcp_test(nb::handle port) {
    nb::object socket = kvr::g("socket");
    nb::object s = socket.attr("socket")(socket.attr("AF_INET"), socket.attr("SOCK_STREAM"));
    kvr::AtExit closer(s, "close");
    return kvr::try_except([&] {
        s.attr("connect")(nb::make_tuple("127.0.0.1", port));
        return true;
    }, [](nb::python_error &) { return false; });
}

bool http_test(nb::handle port) {
    return kvr::try_except([&] {
        // A port of this machine: proxies from the environment never apply.
        nb::object session = kvr::gateway_session(kvr::g("requests"));
        kvr::AtExit close_session(session, "close");
        session.attr("trust_env") = false;
        nb::dict kwargs;
        kwargs["verify"] = false;
        kwargs["timeout"] = 5;
        kwargs["allow_redirects"] = false;
        nb::object r = kvr::bounded_request({"The tunnel's HTTP test"}, session, "head",
                                            kvr::fcat({nb::str("http://localhost:"), to_str(port)}), kwargs);
        kvr::AtExit close_response(r, "close");
        for (nb::handle name : r.attr("raw").attr("headers").attr("keys")()) {
            if (!PyUnicode_Check(name.ptr())) continue;
            std::string n = nb::cast<std::string>(name);
            if (n == "Server" || n == "Content-Type" || n == "Content-Length") return true;
        }
        return false;
    }, [](nb::python_error &) { return false; });
}

bool remote_test(nb::handle url, nb::handle headers) {
    return kvr::try_except([&] {
        auto [proxies, verify] = kvr::requests_proxy_settings();
        nb::dict kwargs;
        kwargs["headers"] = headers;
        kwargs["proxies"] = proxies;
        kwargs["verify"] = verify;
        kwargs["timeout"] = 5;
        nb::object r = kvr::bounded_request({"The tunnel's remote test"}, kvr::g("requests"), "get", url, kwargs);
        kvr::AtExit close_response(r, "close");
        nb::object status = r.attr("status_code");
        return eq(status, nb::int_(200)) || eq(status, nb::int_(401));
    }, [](nb::python_error &) { return false; });
}

// --- service URLs ---------------------------------------------------------------

nb::object service_suffix(nb::handle svc_name) {
    nb::object name = svc_name.attr("lower")();
    static const char *const words[][2] = {
        {"jupyter", "jupyter"}, {"mlflow", ""}, {"spark", ""}, {"streamlit", ""}, {"vscode", ""}};
    for (auto &w : words)
        if (contains(name, nb::str(w[0]))) return nb::str(w[1]);
    kvr::raise_obj(PyExc_NotImplementedError, kvr::fcat({name, nb::str(" not implemented")}));
}

// The host and path of a worker URL are made from the node's instance id
// and DNS address: text that could move the URL to another host (or send
// the access token there) is refused.
nb::object host_part(nb::handle value) {
    nb::object text = to_str(value);
    for (const char *bad : {"/", "@", "?", "#", "\\", " "})
        if (contains(text, nb::str(bad)))
            kvr::raise_obj(PyExc_ValueError, kvr::fcat({nb::str("Not a worker host name: "), nb::repr(text)}));
    return text;
}

nb::object ext_svc_url(nb::handle svc_name, nb::handle node, nb::handle url_suffix, nb::handle token_auth_required) {
    const char *protocol = eq(node.attr("port"), nb::int_(443)) ? "https" : "http";
    nb::object iid = host_part(node.attr("instance_id"));
    nb::object dns = host_part(node.attr("dns_address"));
    static const char *const hosts[][2] = {{"spark", "sparkui-wn-"}, {"dask", "daskui-wn-"},
                                           {"streamlit", "streamlit-wn-"}, {"vscode", "vscode-wn-"},
                                           {"mlflow", "mlflow-wn-"}, {"workspace", "wsp-"}};
    nb::object url;
    for (auto &h : hosts) {
        if (kvr::starts_with(svc_name, h[0])) {
            url = kvr::fcat({nb::str(protocol), nb::str("://"), nb::str(h[1]), iid, nb::str("."), dns, nb::str("/")});
            break;
        }
    }
    if (!url.is_valid())
        url = kvr::fcat({nb::str(protocol), nb::str("://"), dns, nb::str("/wn/"), iid, nb::str("/"),
                         service_suffix(svc_name), nb::str("/")});
    nb::object suffix = nb::borrow(url_suffix);
    if (truthy(suffix.attr("startswith")("/"))) suffix = kvr::py::slice(suffix, 1, length(suffix));
    url = add(url, suffix);
    if (truthy(token_auth_required) && kvr::starts_with(svc_name, "jupyter"))
        url = add(url, nb::str(contains(url, nb::str("?")) ? "&token={token}" : "?token={token}"));
    return url;
}

void tunnel_del(nb::handle self) { kvr::call_quietly(self, "disconnect"); }

nb::object test_tcp_connection(nb::handle self) {
    return self.attr("test_tcp_connection_on_port")(self.attr("local_port"));
}

nb::object test_http_connection(nb::handle self) {
    return self.attr("test_http_connection_on_port")(self.attr("local_port"));
}

void disconnect_at_exit() {
    for (nb::handle t : nb::list(kvr::g("_connected"))) kvr::call_quietly(t, "disconnect");
    double start = kvr::monotonic_hook();
    for (nb::handle th : kvr::import_attr("threading", "enumerate")()) {
        if (!truthy(nb::str(th.attr("name")).attr("startswith")("burrowline-"))) continue;
        double left = 5.0 - kvr::seconds_since(start);
        if (left <= 0) break;
        kvr::call_quietly(th, "join", nb::float_(left));
    }
}

}  // namespace

nb::object add_tunnel(kvr::Module &m) {
    nb::object chron_log = kvr::g("Log").attr("CORE");
    kvr::ClassBuilder c(m, "Burrowline");
    c.doc("One SSH local port forward to a service port on a worker, kept alive by a thread of its own.");
    c.attr("logger", kvr::g("get_logger")(chron_log));
    c.attr("basetuning", kvr::g("basetuning_glbl"));
    c.def("__init__",
          "(self, svc_name: str, instance_id: str, host_dns: str, key_path: str, remote_port: int, local_port: int, "
          "keep_alive: bool = True, open_browser: bool = False, compress=True)",
          tunnel_init, "Build the ssh command; starts nothing.");
    c.def("connect", "(self) -> None", connect,
          "Start the ssh runner thread, the keep-alive thread when asked and the browser when asked.");
    c.def("disconnect", "(self) -> None", disconnect, "Request the stop and kill the ssh process; never raises.");
    c.def("_connect_worker", "(self) -> None", connect_worker, "Run one ssh process from start to end.");
    c.def("_keep_alive_async", "(self) -> None", keep_alive_loop, "Body of the keep-alive thread.");
    c.def("__del__", "(self)", tunnel_del);

    c.def_static("test_tcp_connection_on_port", "(local_port: int) -> bool", tcp_test,
                 "Whether a TCP connection to the port on 127.0.0.1 is accepted.");
    c.def("test_tcp_connection", "(self) -> bool", test_tcp_connection);
    c.def_static("test_http_connection_on_port", "(local_port: int) -> bool", http_test,
                 "Whether an HTTP server answers HEAD on the local port.");
    c.def("test_http_connection", "(self) -> bool", test_http_connection);
    c.def_static("test_remote_http_connection", "(http_url: str, headers: dict = None) -> bool", remote_test,
                 "Whether the URL answers 200 or 401, through the configured proxies.");

    c.def_static("get_k8s_ext_service_suffix", "(svc_name: str) -> str", service_suffix,
                 "The path segment of a service under a worker's path.");
    c.def_static("generate_ext_svc_url",
                 "(svc_name: str, node: 'Skyberth', url_suffix: str = '', token_auth_required: bool = False) -> str",
                 ext_svc_url, "The external URL of a service of a worker.");
    nb::object cls = c.finish();

    m.def("_runner_thread", "(tunnel)", runner_thread);
    m.def("_keep_alive_thread", "(tunnel)", keep_alive_thread);
    m.add("_wake", kvr::import_attr("threading", "Condition")(kvr::new_rlock()));
    // Tunnels still connected when the interpreter exits are disconnected, so
    // no ssh client outlives the program, and their threads are given a few
    // seconds to end: a thread that wakes in native code while the
    // interpreter is being finalised would end the process.
    m.add("_connected", kvr::import_attr("weakref", "WeakSet")());
    nb::object at_exit = m.def("_disconnect_at_exit", "() -> None", disconnect_at_exit);
    kvr::at_interpreter_exit(at_exit);
    return cls;
}

}  // namespace burrowline
