// Burrowline: one SSH local port forward run as a child process of the ssh
// client, its owner and keep-alive threads, the connection tests of local
// ports and worker URLs, and the external URLs of worker services.
//
// The ssh client has one owner (kvr::ChildProcess, on the tunnel's
// "burrowline-ssh-" thread): it starts ssh, waits for it, ends it at a
// disconnect, restarts it (with a back-off) when the keep-alive asks and
// ends it when the keep-alive gives up. The keep-alive thread only checks
// the forward and asks, so it goes on checking whatever ssh does, and no
// second ssh can come from a restart that overlaps a start. ssh's output
// goes to two unnamed temporary files (nothing has to drain a pipe while it
// runs), read when it has ended.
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

constexpr double TCP_TEST_TIMEOUT_SEC = 5.0;
constexpr double KILL_WAIT_SEC = 5.0;
// How long a connect waits for the ssh of a disconnect just made to end.
constexpr double OLD_SSH_WAIT_SEC = 10.0;

// The owner of the tunnel's ssh (null before the first connect).
std::shared_ptr<kvr::ChildProcess> owner_of(nb::handle self) {
    return kvr::ChildProcess::of(self.attr(KVR_S("_ssh_owner")));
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
    self.attr(KVR_S("_ssh_owner")) = nb::none();
}

// The two unnamed files one ssh writes its output to.
struct Outputs {
    nb::object out, err;
};

// The whole of a file ssh wrote to, the file closed.
nb::object read_whole(nb::object &file) {
    if (!file.is_valid() || file.is_none()) return nb::bytes("", 0);
    kvr::AtExit closer(file, "close");
    file.attr("seek")(0);
    nb::object data = file.attr("read")();
    file = nb::none();
    return data;
}

nb::object launch_ssh(nb::handle me, Outputs &files) {
    nb::object self = me();
    if (self.is_none()) kvr::raise(PyExc_RuntimeError, "the tunnel is gone");
    kvr::log(kvr::logger_of(self), "debug", S("Connecting to TCP tunnel"));
    nb::object sp = kvr::g("subprocess");
    nb::object temporary = kvr::g("tempfile").attr("TemporaryFile");
    files.out = temporary();
    files.err = temporary();
    try {
        // Bound to the owner's thread: ssh ends with this process, killed even.
        nb::dict kw;
        kw["stdin"] = sp.attr("DEVNULL");
        kw["stdout"] = files.out;
        kw["stderr"] = files.err;
        return kvr::start_child(sp.attr("Popen"), self.attr(KVR_S("_ssh_args")), kw);
    } catch (nb::python_error &) {
        kvr::call_quietly(files.out, "close");
        kvr::call_quietly(files.err, "close");
        files.out = files.err = nb::none();
        throw;
    }
}

void ssh_ended(nb::handle me, Outputs &files) {
    nb::object out = read_whole(files.out), err = read_whole(files.err);
    nb::object self = me();
    if (self.is_none()) return;
    self.attr(KVR_S("std_out")) = out;
    self.attr(KVR_S("std_err")) = err;
    // ssh may print text in any encoding: never let it end the thread.
    kvr::log(kvr::logger_of(self), "debug",
             kvr::fcat({nb::str("Stopped TCP tunnel. std_out:"), out.attr("decode")("utf-8", "replace"),
                        nb::str(" std_err:"), err.attr("decode")("utf-8", "replace")}));
}

// A new owner of the tunnel's ssh. Its hooks hold the tunnel weakly: the
// tunnel holds the owner.
nb::object new_ssh_owner(nb::handle self) {
    nb::object me = kvr::import_attr("weakref", "ref")(self);
    nb::object logger = kvr::logger_of(self);
    auto files = std::make_shared<Outputs>();
    kvr::ChildHooks hooks;
    hooks.launch = [me, files]() { return launch_ssh(me, *files); };
    hooks.started = [me](nb::handle p) {
        nb::object self = me();
        if (!self.is_none()) self.attr(KVR_S("ssh_proc")) = p;
    };
    hooks.ended = [me, files](nb::handle, nb::handle) { ssh_ended(me, *files); };
    hooks.failed = [logger]() { kvr::log(logger, "debug", "TCP tunnel runner failed", true); };
    hooks.restart_when_asked = truthy(self.attr(KVR_S("keep_alive")));
    hooks.kill_wait = KILL_WAIT_SEC;
    hooks.backoff_first = nb::cast<double>(kvr::g("_RESTART_BACKOFF_SEC"));
    hooks.backoff_max = nb::cast<double>(kvr::g("_RESTART_BACKOFF_MAX_SEC"));
    hooks.restart_settle = nb::cast<double>(kvr::g("_RESTART_SETTLE_SEC"));
    return kvr::ChildProcess::make(std::move(hooks))->capsule();
}

// The keep-alive's ask: the owner ends the ssh and starts another.
void restart_worker(nb::handle self) {
    if (auto owner = owner_of(self)) owner->restart();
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
            if (auto owner = owner_of(self)) owner->healthy();
        } else {
            kvr::log(kvr::logger_of(self), "debug", S("Connection issue detected"));
            if (!truthy(self.attr(KVR_S("start_disconnect")))) self.attr("_restart_worker")();
        }
        if (have_healthy) {
            double elapsed = kvr::seconds_since(last_healthy);
            if (elapsed > nb::cast<double>(kvr::g("Baseglyphs").attr("TRY_RECONNECTING_FOR_SEC"))) {
                kvr::log(kvr::logger_of(self), "debug", kvr::fcat({nb::str("Cannot reconnect tcp tunnel "), to_str(self.attr(KVR_S("svc_name"))),
                                       nb::str(" for "), to_str(nb::int_((long long)elapsed)),
                                       nb::str(" seconds. Giving up")}));
                self.attr(KVR_S("keep_alive_thread_working")) = nb::bool_(false);
                if (auto owner = owner_of(self)) owner->give_up();
                return;
            }
        }
        ++counter;
        pause(self, nb::cast<double>(kvr::g("Baseglyphs").attr("TEST_TUNNEL_CONNECTION_SEC")));
    }
}

// Thread bodies. The owner's errors are its `failed` hook's; an error of
// the keep-alive ends that thread, logged, and never reaches the caller of
// connect().
void runner_thread(nb::handle /*tunnel: held for the owner's life*/, nb::handle owner) {
    std::shared_ptr<kvr::ChildProcess> child = kvr::ChildProcess::of(owner);
    if (!child) kvr::raise(PyExc_TypeError, "_runner_thread() needs the tunnel's ssh owner, not None");
    child->own();
}

void keep_alive_thread(nb::handle self) {
    kvr::try_except([&] { self.attr("_keep_alive_async")(); },
                    [&](nb::python_error &) {
                        self.attr(KVR_S("keep_alive_thread_working")) = nb::bool_(false);
                        kvr::log(kvr::logger_of(self), "debug", "Keep-alive of TCP tunnel failed", true);
                    });
}

// A disconnect() that lands while connect() runs (from another thread, or
// from a signal's handler on the connecting thread) wins: it sets the flag
// and stops the owner it finds; connect() publishes its new owner before it
// looks at the flag again, and stops that owner itself when the flag is set
// (its thread then starts no ssh). So whichever of the two comes last sees
// the other's step, and a connect that was disconnected starts no keep-alive
// and no browser.
void connect(nb::handle self) {
    // Cleared first, before any code a signal's handler could run in: a
    // disconnect from then on is one during this connect. Cleared here, not
    // in the owner: a disconnect() right after connect() must not be undone
    // by an owner thread that starts later.
    self.attr(KVR_S("start_disconnect")) = nb::bool_(false);
    auto disconnected = [&] { return truthy(self.attr(KVR_S("start_disconnect"))); };
    kvr::g("_connected").attr("add")(self);
    nb::object name = to_str(self.attr(KVR_S("svc_name")));
    // What the threads use is imported here, before they start: a thread of
    // the package makes no first import (lifecycle.hpp).
    bool keep_alive = truthy(self.attr(KVR_S("keep_alive"))) && !truthy(self.attr(KVR_S("keep_alive_thread_working")));
    kvr::g("subprocess");
    kvr::g("tempfile");
    if (keep_alive) kvr::import_for_requests();
    // One ssh per tunnel: the ssh of a disconnect just made ends first (it
    // holds the local port); a tunnel already connected keeps its ssh.
    std::shared_ptr<kvr::ChildProcess> old = owner_of(self);
    if (old && old->stopping()) old->wait_done(OLD_SSH_WAIT_SEC);
    if (!old || !old->active()) {
        nb::object owner = new_ssh_owner(self);
        std::shared_ptr<kvr::ChildProcess> child = kvr::ChildProcess::of(owner);
        self.attr(KVR_S("_ssh_owner")) = owner;
        // A disconnect before the owner was published found none to stop.
        // The owner's thread starts all the same: it sees the stop before it
        // launches anything and finishes, so the owner is done.
        if (disconnected()) child->stop(nb::float_(0.0), false);
        child->start_owner(kvr::g("_runner_thread"), nb::make_tuple(self, owner),
                           nb::cast<std::string>(kvr::fcat({nb::str("burrowline-ssh-"), name})).c_str());
    }
    if (disconnected()) return;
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
            if (auto owner = owner_of(self)) owner->stop(nb::float_(0.0), false);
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
    // Bounded: a listener that accepts nothing (its backlog full) answers no SYN.
    s.attr("settimeout")(TCP_TEST_TIMEOUT_SEC);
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
          "Start the ssh owner thread, the keep-alive thread when asked and the browser when asked.");
    c.def("disconnect", "(self) -> None", disconnect,
          "Request the stop: the ssh owner kills the ssh process at once; never raises.");
    c.def("_restart_worker", "(self) -> None", restart_worker,
          "Ask the ssh owner to end the tunnel's ssh and start another.");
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

    m.def("_runner_thread", "(tunnel, owner)", runner_thread);
    // The restarts' back-off (doubling from the first pause up to the last)
    // and the age an ssh reaches before a restart asked of it is made.
    m.add("_RESTART_BACKOFF_SEC", nb::float_(1.0));
    m.add("_RESTART_BACKOFF_MAX_SEC", nb::float_(30.0));
    m.add("_RESTART_SETTLE_SEC", nb::float_(5.0));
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
