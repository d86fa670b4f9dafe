// MLFlowTrackingServerMgr: the tracking service's URL and token from the
// console, mlflow pointed at it (the token only in MLFLOW_TRACKING_TOKEN,
// never in a record) or at the local store, and the experiment found or
// created. `experiments` is the facade that logs instead of raising.
//
// The service's address is refused when the URL parser and the HTTP client
// read it as two hosts (the token would go to the one nobody reads). The
// experiment is found or created there by requests of the package's gateway,
// each within the console client's normal time-out, sent to the address and
// with the token the console gave: never to what mlflow's process-wide
// tracking URI says by then (another thread may have pointed it elsewhere)
// and never with the user's own tracking credentials of the environment.
#include <kvr/kvr.hpp>
#include <kvr/replies.hpp>

namespace trialkit {

using namespace kvr::py;

namespace {

nb::object set_tracking_uri() { return kvr::import("mlflow").attr("set_tracking_uri"); }

nb::object create_k8s_client() { return kvr::g("DeckcallerFactory").attr("create_default")(); }

void mgr_init(nb::handle self, nb::handle deckcaller) {
    if (!deckcaller.is_none()) {
        kvr::check(is_instance(deckcaller, kvr::g("Deckcaller")));
        self.attr("deckcaller") = deckcaller;
    } else {
        self.attr("deckcaller") = self.attr("_create_k8s_client")();
    }
}

nb::object get_tracking_server_settings(nb::handle self, nb::handle service_name, nb::handle service_key) {
    kvr::check(truthy(service_name) || truthy(service_key), "One of service_key or service_name must be provided");
    nb::object caller = self.attr("deckcaller");
    std::vector<nb::object> found = unpack(
        caller.attr("get_experiment_service")(nb::arg("service_key") = service_key,
                                              nb::arg("service_name") = service_name),
        2);
    nb::object service = found[0], result = found[1];
    nb::object none = nb::none();
    if (truthy(result.attr("error"))) {
        kvr::log(kvr::logger_of(kvr::g("MLFlowTrackingServerMgr")), "error",
                 fcat({nb::str("Error getting add-on key: '"), service_key, nb::str("' name: '"), service_name,
                       nb::str("'. \nMessage: "), result.attr("msgs")}));
        return nb::make_tuple(none, none, none, result);
    }
    kvr::check(!service.is_none());
    nb::object key = service.attr("key");
    kvr::log(kvr::logger_of(kvr::g("MLFlowTrackingServerMgr")), "debug",
             fcat({nb::str("Getting token for service key: "), key, nb::str(".")}));
    std::vector<nb::object> issued = unpack(caller.attr("get_external_service_token")(key), 2);
    nb::object token = issued[0];
    result = issued[1];
    if (truthy(result.attr("error"))) {
        kvr::log(kvr::logger_of(kvr::g("MLFlowTrackingServerMgr")), "error",
                 fcat({nb::str("Getting add-on token failed. key: "), key, nb::str(". \nop_result success: "),
                       result.attr("success"), nb::str("\nmsg: "), result.attr("msgs")}));
        return nb::make_tuple(none, none, none, result);
    }
    return nb::make_tuple(service.attr("url"), token, service.attr("name"), result);
}

// The tracking service configure connected to: the console's name of it
// (None when none), its address and the token the console issued for it.
struct Connected {
    nb::object name = nb::none();
    nb::object url = nb::none();
    nb::object token = nb::none();
};

// The lock under which mlflow's tracking address and the token of the
// service it names are set: a connection of another thread can never come
// between the two, so the process is never left with one service's address
// and another's token (the next mlflow call would send that token there).
nb::handle tracking_lock() {
    static kvr::Lazy lock(+[]() { return kvr::new_lock(); });
    return lock.get();
}

// mlflow sends a user name and password it finds in the environment as
// Basic credentials, in place of the token, to whatever its tracking address
// names: after a connection that is the tracking service. Said once per
// connection, naming the variables and the service, never their values.
void warn_of_the_users_credentials(nb::handle name, nb::handle url) {
    nb::object user = kvr::env_get("MLFLOW_TRACKING_USERNAME"), password = kvr::env_get("MLFLOW_TRACKING_PASSWORD");
    if (!truthy(user) || !truthy(password)) return;
    kvr::log(kvr::logger_of(kvr::g("MLFlowTrackingServerMgr")), "warning",
             fcat({nb::str("MLFLOW_TRACKING_USERNAME and MLFLOW_TRACKING_PASSWORD are set in the environment: "
                           "mlflow's calls from now on send them to the tracking service '"),
                   name, nb::str("' ("), url,
                   nb::str(") as Basic credentials in place of its token. Unset them to log to the service "
                           "with its token.")}));
}

Connected connect_body(nb::handle self, nb::handle service_name, nb::handle service_key) {
    nb::object set_uri = set_tracking_uri();
    std::vector<nb::object> settings = unpack(
        self.attr("get_tracking_server_settings")(nb::arg("service_name") = service_name,
                                                  nb::arg("service_key") = service_key),
        4);
    nb::object url = settings[0], token = settings[1], name = settings[2], result = settings[3];
    if (truthy(result.attr("success"))) {
        kvr::check(truthy(url) && truthy(token));
        kvr::refuse_two_readings(url, "The tracking service's address");
        // The tracking library sends through the proxy the environment names
        // for that address, with the proxy's own credentials.
        kvr::refuse_two_proxy_readings(url, nb::none(), "The tracking service's proxy");
        {
            kvr::TimedLock guard(tracking_lock(), kvr::LOCK_TIMEOUT_SEC, "the tracking address");
            set_uri(url);
            kvr::os_environ()["MLFLOW_TRACKING_TOKEN"] = token;
        }
        warn_of_the_users_credentials(name, url);
        kvr::log(kvr::logger_of(kvr::g("MLFlowTrackingServerMgr")), "debug", fcat({nb::str("Adding MLFlow Tracking URI: "), url}));
        return Connected{name, url, token};
    }
    kvr::log(kvr::logger_of(kvr::g("MLFlowTrackingServerMgr")), "error",
             fcat({nb::str("Error while getting tracking server settings. \nmessage: "), result.attr("status"),
                   nb::str(" - "), result.attr("msgs"), nb::str(" \nurl : "), url}));
    return Connected{name};
}

Connected connect(nb::handle self, nb::handle service_name, nb::handle service_key) {
    Connected done;
    kvr::try_except([&]() { done = connect_body(self, service_name, service_key); },
                    [&](nb::python_error &) {
                        kvr::log(kvr::logger_of(kvr::g("MLFlowTrackingServerMgr")), "error",
                                 "Could not configure external experiment service", true);
                    });
    return done;
}

nb::object connect_to_mlflow(nb::handle self, nb::handle service_name, nb::handle service_key) {
    return connect(self, service_name, service_key).name;
}

void make_folder(nb::handle os, nb::handle folder) {
    if (!kvr::path_exists(folder)) os.attr("makedirs")(folder);
}

// The local store's folders made and mlflow pointed at it; its tracking URI
// is returned for the client of configure's own calls.
nb::object use_local_store() {
    nb::object set_uri = set_tracking_uri();
    nb::object os = kvr::g("os"), glyphs = kvr::g("Baseglyphs");
    make_folder(os, kvr::os_path().attr("dirname")(glyphs.attr("MLFLOW_DEFAULT_DB")));
    make_folder(os, glyphs.attr("MLFLOW_DEFAULT_ARTIFACTS_DIR"));
    nb::object uri = glyphs.attr("MLFLOW_DEFAULT_CONN_STR");
    kvr::TimedLock guard(tracking_lock(), kvr::LOCK_TIMEOUT_SEC, "the tracking address");
    set_uri(uri);
    return uri;
}

// The tags of an experiment created here, the user also named in LOGNAME
// (which mlflow reads for a run's user): the one given, else the run-time
// context's.
nb::dict experiment_tags(nb::handle username) {
    nb::object user = truthy(username) ? nb::borrow(username) : nb::object(kvr::g("basescene_glbl").attr("username"));
    kvr::os_environ()["LOGNAME"] = user;
    nb::dict tags;
    tags["kelvara"] = "yes";
    tags["mlflow.user"] = user;
    return tags;
}

// The id of the experiment of that name in the local store at `store_uri`,
// created with the tags under the store's artifact folder when it has none.
// The client is given the store's URI: mlflow's process-wide one may name
// another thread's server by now.
// A name mlflow refuses is refused, in its words, before the store is opened
// (its database made and brought up to date: seconds on a busy machine).
nb::object experiment_in_local_store(nb::handle experiment_name, nb::handle username, nb::handle store_uri) {
    bool text = PyUnicode_Check(experiment_name.ptr());
    if (!text || !truthy(experiment_name.attr("strip")())) {
        nb::object said = text ? fcat({nb::str("Invalid experiment name: '"), experiment_name, nb::str("'")})
                               : fcat({nb::str("Invalid experiment name: "), experiment_name,
                                       nb::str(". Expects a string.")});
        nb::object error = kvr::import_attr("mlflow.exceptions", "MlflowException");
        kvr::raise_obj(error, error.attr("invalid_parameter_value")(said));
    }
    nb::dict tags = experiment_tags(username);
    nb::object client = kvr::import("mlflow.tracking").attr("MlflowClient")(nb::arg("tracking_uri") = store_uri);
    nb::object found = client.attr("get_experiment_by_name")(experiment_name);
    if (!found.is_none()) {
        nb::object id = found.attr("experiment_id");
        kvr::log(kvr::logger_of(kvr::g("MLFlowTrackingServerMgr")), "info", fcat({nb::str("Experiment to log name exists. id: "), id}));
        return id;
    }
    nb::object id = client.attr("create_experiment")(
        experiment_name, nb::arg("artifact_location") = kvr::g("Baseglyphs").attr("MLFLOW_DEFAULT_ARTIFACTS_DIR"),
        nb::arg("tags") = tags);
    kvr::log(kvr::logger_of(kvr::g("MLFlowTrackingServerMgr")), "info", fcat({nb::str("Created experiment on local Mlflow. id: "), id}));
    return id;
}

// -- the tracking service's requests -------------------------------------------------
// The two requests configure needs (find the experiment by name, create it)
// are sent here through the package's gateway rather than by mlflow's
// client: each within one deadline of its own, its body within the reply
// limits, and nothing of the process changed meanwhile (mlflow's own
// settings, which other threads' and child processes' tracking calls read,
// stay as the user left them). They go to the address the console listed,
// with the token it issued for that service and the gateway's own
// certificate check: the environment's tracking settings (a user name and
// password, a token, a client certificate, a server certificate or an
// insecure check) are the user's for the user's own server and go nowhere
// else.

const kvr::ReplyCall TRACKING_CALL{"The tracking service call"};
const char *const FIND_PATH = "/api/2.0/mlflow/experiments/get-by-name";
const char *const CREATE_PATH = "/api/2.0/mlflow/experiments/create";

// The tracking service's address and the request's settings for it: the
// service's token as a bearer header and the time-out.
struct Service {
    nb::object host;
    nb::dict settings;
};

Service tracking_service(const Connected &to, nb::handle timeout) {
    Service s;
    s.host = to.url.attr("removesuffix")("/");
    s.settings["headers"] = kvr::bearer_headers(to.token);
    s.settings["timeout"] = timeout;
    return s;
}

// The JSON of a successful reply; a failed one raises what mlflow's client
// raises for it (RestException of the service's error, else MlflowException
// naming the status). `missing_is_none`: a reply that the experiment does
// not exist gives None.
[[noreturn]] void raise_tracking_error(nb::handle text) {
    kvr::raise_obj(kvr::import_attr("mlflow.exceptions", "MlflowException"), text);
}

nb::object service_json(nb::handle reply, bool missing_is_none) {
    long status = nb::cast<long>(reply.attr("status_code"));
    if (status == 200)
        return kvr::try_except([&]() -> nb::object { return reply.attr("json")(); },
                               [&](nb::python_error &) -> nb::object {
                                   raise_tracking_error(fcat({nb::str(TRACKING_CALL.call),
                                                              nb::str(": the reply to "), reply.attr("url"),
                                                              nb::str(" is not JSON")}));
                               });
    nb::object error = kvr::try_except([&]() -> nb::object { return reply.attr("json")(); },
                                       [](nb::python_error &) -> nb::object { return nb::none(); });
    if (PyDict_Check(error.ptr())) {
        if (missing_is_none && eq(nb::borrow<nb::dict>(error).attr("get")("error_code"), S("RESOURCE_DOES_NOT_EXIST")))
            return nb::none();
        kvr::raise_obj(kvr::import_attr("mlflow.exceptions", "RestException"), error);
    }
    raise_tracking_error(fcat({nb::str(TRACKING_CALL.call), nb::str(" failed: "), reply.attr("status_code"),
                               nb::str(" "), reply.attr("reason"), nb::str(": "), reply.attr("text")}));
}

// The experiment id a successful reply to `path` holds at `where`
// (["experiment", "experiment_id"]): a reply without it is the call's error
// naming the request and the field, never a bare KeyError or TypeError.
nb::object experiment_id_of(nb::handle json, std::initializer_list<const char *> where, const char *path) {
    nb::object at = nb::borrow(json);
    std::string field;
    for (const char *key : where) {
        field += field.empty() ? key : std::string(".") + key;
        PyObject *found = PyDict_Check(at.ptr()) ? PyDict_GetItemString(at.ptr(), key) : nullptr;
        if (!found)
            raise_tracking_error(fcat({nb::str(TRACKING_CALL.call), nb::str(": the reply to "), nb::str(path),
                                       nb::str(" holds no '"), nb::str(field.c_str()), nb::str("'")}));
        at = nb::borrow(found);
    }
    return at;
}

nb::object service_request(const Service &s, const char *method, const char *path, const char *body_field,
                           nb::handle body) {
    nb::dict kwargs = kvr::new_dict(s.settings);
    kwargs[body_field] = body;
    return kvr::bounded_request(TRACKING_CALL, kvr::g(KVR_S("requests")), method,
                                fcat({s.host, nb::str(path)}), kwargs);
}

nb::list tag_list(nb::dict tags) {
    nb::list out;
    for (auto [k, v] : tags) {
        nb::dict tag;
        tag["key"] = k;
        tag["value"] = v;
        out.append(tag);
    }
    return out;
}

// The id of the experiment of that name on the tracking service configure
// connected to, created with the tags when the service has none; each
// request within `timeout` (the console client's normal time-out) of its own.
nb::object experiment_on_service(nb::handle experiment_name, nb::handle username, const Connected &to,
                                 nb::handle timeout) {
    nb::dict tags = experiment_tags(username);
    Service s = tracking_service(to, timeout);
    nb::dict find;
    find["experiment_name"] = experiment_name;
    nb::object found = service_json(service_request(s, "get", FIND_PATH, "params", find), true);
    if (!found.is_none()) {
        nb::object id = experiment_id_of(found, {"experiment", "experiment_id"}, FIND_PATH);
        kvr::log(kvr::logger_of(kvr::g("MLFlowTrackingServerMgr")), "info", fcat({nb::str("Experiment to log name exists. id: "), id}));
        return id;
    }
    nb::dict create;
    create["name"] = experiment_name;
    create["tags"] = tag_list(tags);
    nb::object id = experiment_id_of(service_json(service_request(s, "post", CREATE_PATH, "json", create), false),
                                     {"experiment_id"}, CREATE_PATH);
    kvr::log(kvr::logger_of(kvr::g("MLFlowTrackingServerMgr")), "info",
             fcat({nb::str("Created experiment on Mlflow service. id: "), id}));
    return id;
}

nb::object configure(nb::handle self, nb::handle service_name, nb::handle service_key, nb::handle experiment_name,
                     nb::handle username) {
    Connected service;
    if (truthy(service_key) || truthy(service_name)) service = connect(self, service_name, service_key);
    bool external = !service.name.is_none();
    nb::object store_uri = external ? nb::none() : use_local_store();
    nb::object exp_id = nb::none();
    if (!experiment_name.is_none())
        exp_id = external ? experiment_on_service(experiment_name, username, service,
                                                  self.attr("deckcaller").attr("NORMAL_APIS_TIMEOUT"))
                          : experiment_in_local_store(experiment_name, username, store_uri);
    return nb::make_tuple(exp_id, service.name, nb::bool_(external));
}

void experiments_configure(nb::handle service_name, nb::handle service_key, nb::handle experiment_name) {
    kvr::try_except(
        [&]() {
            nb::object mgr = kvr::g("MLFlowTrackingServerMgr")();
            std::vector<nb::object> done = unpack(
                mgr.attr("configure")(nb::arg("service_name") = service_name, nb::arg("service_key") = service_key,
                                      nb::arg("experiment_name") = experiment_name),
                3);
            if (truthy(done[2]) && !done[1].is_none())
                kvr::log(kvr::logger_of(kvr::g("MLFlowTrackingServerMgr")), "info",
                         fcat({nb::str("Configured MLflow service "), done[1]}));
            else
                kvr::log(kvr::logger_of(kvr::g("MLFlowTrackingServerMgr")), "error",
                         "Could not configure MLflow service. Please make sure you entered the correct service_name "
                         "or service_key params.");
        },
        [&](nb::python_error &) { kvr::log(kvr::logger_of(kvr::g("MLFlowTrackingServerMgr")), "error",
                                           "Could not configure MLflow service", true); });
}

const char *const MGR_DOC =
    "Connects mlflow to the region's experiment tracking service (an MLflow add-on the console lists) or,\n"
    "when none is named or it cannot be reached, to a local store under the home folder.";

const char *const EXPERIMENTS_DOC =
    "Configures experiment tracking in one call; afterwards log parameters, metrics and artifacts with\n"
    "mlflow's own interface. A connection to the region's tracking service is confirmed in the log;\n"
    "failures are logged (exceptions with their traceback) and nothing is raised.\n\n"
    "Example:\n"
    "    import kelvaracore as kvr\n"
    "    import mlflow\n"
    "    kvr.experiments.configure(service_name=\"tracking\", experiment_name=\"churn\")\n"
    "    mlflow.log_metric(\"auc\", 0.91)";

const char *const CONFIGURE_DOC =
    "Points mlflow at the tracking service named by key or name, else at the local store, and finds or\n"
    "creates the experiment `experiment_name` there.\n\n"
    "Parameters:\n"
    "    service_name, service_key: the tracking service as the console lists it.\n"
    "    experiment_name: the experiment to log to; None leaves the experiment alone.\n\n"
    "The experiment is found, and created when missing, by at most two requests to the tracking\n"
    "service. Each must be answered whole within the console client's normal time-out\n"
    "(NORMAL_APIS_TIMEOUT, 10 s) counted from when that request is sent; loading mlflow and the\n"
    "console's own requests do not count. A server that answers each request within that time is\n"
    "waited for, however slow; one that drips a reply past it ends the call with requests' ReadTimeout.\n"
    "The requests are not retried, and nothing of the process is changed while they run: another\n"
    "thread's or a child process's mlflow calls keep their own time-outs and retries. An address of\n"
    "the service read as two hosts is refused. The requests go to the service's address as the\n"
    "console lists it, with the token the console issued for it, whatever mlflow's tracking URI is\n"
    "meanwhile; mlflow's user name, password, token and certificate settings of the environment\n"
    "are left for the user's own server and never sent to the tracking service by these requests.\n\n"
    "Returns: None.\n\n"
    "Example: kvr.experiments.configure(service_key=\"mlflow-1\", experiment_name=\"churn\")";

}  // namespace

void add_tracking(kvr::Module &m) {
    kvr::ClassBuilder c(m, "MLFlowTrackingServerMgr");
    c.doc(MGR_DOC);
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("CORE")));
    c.def("__init__", "(self, deckcaller: Deckcaller | None = None)", mgr_init);
    c.def_static("_create_k8s_client", "() -> Deckcaller", create_k8s_client,
                 "The console client of the region this code runs in.");
    c.def("get_tracking_server_settings",
          "(self, service_name: str | None = None, service_key: str | None = None) "
          "-> tuple[str | None, str | None, str | None, OPResult]",
          get_tracking_server_settings, "(URL, token, service name, result) of the tracking service.");
    c.def("connect_to_mlflow", "(self, service_name: str | None = None, service_key: str | None = None) -> str | None",
          connect_to_mlflow, "Points mlflow at the tracking service; its name, or None when that failed (logged).");
    c.def("configure",
          "(self, service_name: str | None = None, service_key: str | None = None, "
          "experiment_name: str | None = None, username: str | None = None) -> tuple[str | None, str | None, bool]",
          configure,
          "(experiment id, service name, whether the tracking service is in use). Each request to the\n"
          "tracking service is answered whole within deckcaller.NORMAL_APIS_TIMEOUT of its sending, or\n"
          "raises requests' ReadTimeout; nothing of the process is changed while they run.");
    c.finish();

    kvr::facade(m, "experiments", EXPERIMENTS_DOC)
        .def_static("configure",
                    "(service_name: str | None = None, service_key: str | None = None, "
                    "experiment_name: str | None = None) -> None",
                    experiments_configure, CONFIGURE_DOC)
        .finish();
}

}  // namespace trialkit
