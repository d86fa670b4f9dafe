// Worker services in the browser: the notebook server and the code editor
// (started on request, their login token handed back), the workspace (awaited
// at its URL) and the workspace's credentials. The tunnel module and the
// browser helper are imported on each call, only where they are used.
//
// Tokens and passwords go only to the caller and to the browser: no log line
// carries one.
#include "common.hpp"

namespace crewwarden {

namespace {

// Looks the name up in the tunnel module on every call, so loading this module does not load that
// one.
nb::object tunnels(const char *name) { return kvr::import_attr("kelvaracore.burrowline", name); }

// The keyword form turns off the helper's printing of the URL. open_notebook needs that because
// its URL contains the login token; the other callers pass URLs to which no token was added here
// and leave the helper's default.
void open_in_browser(nb::handle url, bool keyword) {
    nb::object helper = kvr::import_attr("kelvaracore.util", "BrowserHelper");
    if (keyword)
        helper.attr("smart_open")(nb::arg("url") = url, nb::arg("print_url") = false);
    else
        helper.attr("smart_open")(url);
}

// None is ruled out first, because a membership test on it would raise. Only the presence of the
// key is tested, not its value.
bool has_token(nb::handle options) {
    return !options.is_none() && truthy(options) && contains(options, nb::str("token"));
}

// Starts the named service on the worker's node, or finds it running, and returns the third item
// of the reply, its options. The first two items are not examined here, so callers recognise a
// failed start by the missing token.
nb::object start_service(nb::handle self, nb::handle dark_mode, const char *svc_name) {
    nb::object manager = tunnels("BurrowlineManager")(dark_mode);
    auto triple = kvr::unpack(manager.attr("get_or_start_known_service")(
                             nb::arg("svc_name") = svc_name, nb::arg("node") = node_of(self),
                             nb::arg("auto_start_after_failure") = false, nb::arg("singleton_service_per_node") = true),
                         3);
    return triple[2];
}

// Starts the server, builds a URL with a place for the token, and fills the token in. Either part
// missing raises before a browser is opened.
nb::object open_notebook(nb::handle self, nb::handle dark_mode, nb::handle get_url_only) {
    terminated_check(self);
    kvr::log(kvr::logger_of(self), "info", fcat({S("Preparing notebook server on "), self.attr(KVR_S("name")), S(" (instance_id: "),
                            self.attr(KVR_S("instance_id")), S(").")}));
    node_guard(self);
    nb::object options = start_service(self, dark_mode, "jupyter_lab");
    nb::object url = tunnels("Burrowline").attr("generate_ext_svc_url")(
        nb::arg("svc_name") = "jupyter_lab", nb::arg("node") = node_of(self), nb::arg("token_auth_required") = true);
    // Must come before the format call: str.format ignores arguments that have no placeholder, so
    // a URL without one would come back unchanged and lack the token.
    kvr::check(contains(url, nb::str("token")), "No token found in generated notebook url");
    if (!has_token(options)) kvr::raise(PyExc_ConnectionError, "Could not receive a token for Notebook");
    // The generated URL serves as a format template: "x?token={token}" with the token "abc"
    // becomes "x?token=abc". Other braces in it would be read as fields too.
    url = url.attr("format")(nb::arg("token") = kvr::own(options["token"]));
    // The finished URL now holds the token, hence the keyword form that does not print it.
    if (!truthy(get_url_only)) open_in_browser(url, true);
    return url;
}

// Differs from open_notebook in how the token travels: it is not put into the URL but returned
// beside it, for the user to enter as the password.
nb::object open_vscode(nb::handle self, nb::handle dark_mode, nb::handle get_url_only) {
    terminated_check(self);
    kvr::log(kvr::logger_of(self), "info", fcat({S("Preparing VS Code on "), self.attr(KVR_S("name")), S(".")}));
    node_guard(self);
    nb::object options = start_service(self, dark_mode, "vscode");
    nb::object url = tunnels("Burrowline").attr("generate_ext_svc_url")(nb::arg("svc_name") = "vscode",
                                                                      nb::arg("node") = node_of(self));
    // Raised before the browser opens, so nobody lands on a login page without a token to enter.
    if (!has_token(options)) kvr::raise(PyExc_ConnectionError, "Could not receive a token for VS Code");
    nb::object token = kvr::own(options["token"]);
    if (!truthy(get_url_only)) open_in_browser(url, false);
    return nb::make_tuple(url, token);
}

// Unlike the notebook and the editor, nothing is started here and no token is handled. The method
// polls the URL until it answers or the attempts run out.
nb::object open_workspace(nb::handle self, nb::handle get_url_only) {
    // Replaces the default text of the check, which speaks of a worker.
    terminated_check(self, "This workspace is terminated. Please create a new workspace.");
    nb::object name = self.attr(KVR_S("name"));
    kvr::log(kvr::logger_of(self), "info", fcat({S("Opening "), name, S(".")}));
    node_guard(self);
    nb::object tunnel = tunnels("Burrowline");
    nb::object url = tunnel.attr("generate_ext_svc_url")(nb::arg("svc_name") = "workspace",
                                                         nb::arg("node") = node_of(self));
    bool conn_success = false, notified_wait = false;
    // Up to 60 tests with a pause of 1 second after each failed one, the last included. A URL that
    // never answers takes 60 seconds plus the time of the tests themselves.
    for (int i = 0; i < 60; ++i) {
        conn_success = truthy(tunnel.attr("test_remote_http_connection")(url));
        if (conn_success) break;
        // Logged once, after the first failed test; a workspace that answers at once produces no
        // waiting message.
        if (!notified_wait) {
            notified_wait = true;
            kvr::log(kvr::logger_of(self), "info", fcat({S("Waiting for "), name, S(" to be responsive: "), url}));
        }
        kvr::sleep_hook(1);
    }
    // Running out of attempts is logged as an error but not raised. The browser stays closed and
    // the URL is still returned, so the caller cannot tell the two outcomes apart by the return
    // value.
    if (conn_success) {
        if (!truthy(get_url_only)) open_in_browser(url, false);
    } else {
        kvr::log(kvr::logger_of(self), "error", fcat({S("Timed out waiting for "), name, S(" to be responsive.")}));
    }
    return url;
}

// Asks the region by instance id and does not touch the node, so it works without the node guard.
nb::object workspace_credentials(nb::handle self) {
    nb::object iid = self.attr(KVR_S("instance_id"));
    // Refuses an empty id as well as None before the region is asked.
    kvr::check(!iid.is_none() && truthy(iid), "Could not locate instance_id");
    return self.attr(KVR_S("region")).attr("get_workspace_credentials")(iid);
}

}  // namespace

void add_services(kvr::ClassBuilder &c) {
    c.def("open_notebook", "(self, dark_mode: bool = True, get_url_only: bool = False) -> str", open_notebook,
          "Opens the Jupyter notebook environment running on this worker in a browser (or returns its URL).\n\n"
          "Args:\n    dark_mode: If True, the notebook UI is displayed in dark mode.\n"
          "    get_url_only: If True, returns the notebook login URL without opening a browser.\n\n"
          "Returns:\n    The login URL for the notebook.\n\n"
          "Example:\n    >>> print(worker.open_notebook(get_url_only=True))");
    c.def("open_vscode", "(self, dark_mode: bool = True, get_url_only: bool = False) -> Tuple[str, str]",
          open_vscode,
          "Opens Visual Studio Code (VS Code) environment running on this worker in a browser (or returns its URL "
          "and password).\n\n"
          "Args:\n    dark_mode: If True, the VS Code UI is displayed in dark mode.\n"
          "    get_url_only: If True, returns the VS Code URL and token without opening a browser.\n\n"
          "Returns:\n    The VS Code URL and the authentication token.\n\n"
          "Example:\n    >>> print(worker.open_vscode(get_url_only=True))");
    // The signature text holds the defaults, so the C++ function receives get_url_only on every
    // call; the same goes for the other methods here.
    c.def("open_workspace", "(self, get_url_only: bool = False) -> str", open_workspace,
          "Opens a workspace environment (e.g., a specialized development UI) running on this worker.\n\n"
          "Args:\n    get_url_only: If True, returns the workspace URL without opening a browser.\n\n"
          "Returns:\n    The workspace URL.\n\n"
          "Example:\n    >>> print(worker.open_workspace(get_url_only=True))");
    c.def("get_workspace_credentials", "(self) -> Tuple[str, str]", workspace_credentials,
          "Retrieves login credentials (username, password) for this workspace.\n\n"
          "Returns:\n    (username, password) for the workspace login.\n\n"
          "Example:\n    >>> username, password = worker.get_workspace_credentials()\n    >>> print(username)");
}

}  // namespace crewwarden
