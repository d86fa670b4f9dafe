// MLFlowTrackingServerMgr: the tracking service's URL and token from the
// console, mlflow pointed at it (the token only in MLFLOW_TRACKING_TOKEN,
// never in a record) or at the local store, and the experiment found or
// created. `experiments` is the facade that logs instead of raising.
//
// The service's address is refused when the URL parser and the HTTP client
// read it as two hosts (the token would go to the one nobody reads), and
// mlflow's requests to it run within one deadline of the console client's
// normal time-out: mlflow's own per-wait time-out and no retries while they
// run, and the sockets it connects shut down when the time is up.
#include <kvr/kvr.hpp>
#include <kvr/fetched.hpp>

#include <cmath>
#include <string>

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

nb::object connect_body(nb::handle self, nb::handle service_name, nb::handle service_key) {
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
        set_uri(url);
        kvr::os_environ()["MLFLOW_TRACKING_TOKEN"] = token;
        kvr::log(kvr::logger_of(kvr::g("MLFlowTrackingServerMgr")), "debug", fcat({nb::str("Adding MLFlow Tracking URI: "), url}));
    } else {
        kvr::log(kvr::logger_of(kvr::g("MLFlowTrackingServerMgr")), "error",
                 fcat({nb::str("Error while getting tracking server settings. \nmessage: "), result.attr("status"),
                       nb::str(" - "), result.attr("msgs"), nb::str(" \nurl : "), url}));
    }
    return name;
}

nb::object connect_to_mlflow(nb::handle self, nb::handle service_name, nb::handle service_key) {
    return kvr::try_except([&]() { return connect_body(self, service_name, service_key); },
                           [&](nb::python_error &) -> nb::object {
                               kvr::log(kvr::logger_of(kvr::g("MLFlowTrackingServerMgr")), "error",
                                        "Could not configure external experiment service", true);
                               return nb::none();
                           });
}

void make_folder(nb::handle os, nb::handle folder) {
    if (!truthy(os.attr("path").attr("exists")(folder))) os.attr("makedirs")(folder);
}

void use_local_store() {
    nb::object set_uri = set_tracking_uri();
    nb::object os = kvr::g("os"), glyphs = kvr::g("Baseglyphs");
    make_folder(os, os.attr("path").attr("dirname")(glyphs.attr("MLFLOW_DEFAULT_DB")));
    make_folder(os, glyphs.attr("MLFLOW_DEFAULT_ARTIFACTS_DIR"));
    set_uri(glyphs.attr("MLFLOW_DEFAULT_CONN_STR"));
}

// The id of the experiment of that name, created with the tags when the
// tracking store has none (in the local store under its artifact folder).
nb::object find_or_create_experiment(nb::handle experiment_name, nb::handle username, bool external) {
    nb::object user = truthy(username) ? nb::borrow(username) : nb::object(kvr::g("basescene_glbl").attr("username"));
    kvr::os_environ()["LOGNAME"] = user;
    nb::dict tags;
    tags["kelvara"] = "yes";
    tags["mlflow.user"] = user;
    nb::object client = kvr::import("mlflow.tracking").attr("MlflowClient")();
    nb::object found = client.attr("get_experiment_by_name")(experiment_name);
    if (!found.is_none()) {
        nb::object id = found.attr("experiment_id");
        kvr::log(kvr::logger_of(kvr::g("MLFlowTrackingServerMgr")), "info", fcat({nb::str("Experiment to log name exists. id: "), id}));
        return id;
    }
    if (external) {
        nb::object id = client.attr("create_experiment")(experiment_name, nb::arg("tags") = tags);
        kvr::log(kvr::logger_of(kvr::g("MLFlowTrackingServerMgr")), "info",
                 fcat({nb::str("Created experiment on Mlflow service. id: "), id}));
        return id;
    }
    nb::object id = client.attr("create_experiment")(
        experiment_name, nb::arg("artifact_location") = kvr::g("Baseglyphs").attr("MLFLOW_DEFAULT_ARTIFACTS_DIR"),
        nb::arg("tags") = tags);
    kvr::log(kvr::logger_of(kvr::g("MLFlowTrackingServerMgr")), "info", fcat({nb::str("Created experiment on local Mlflow. id: "), id}));
    return id;
}

// mlflow's own bounds of its requests (the variables it reads at each
// request) while a tracking call runs. The variables are the process's:
// calls in several threads at once share them, so the first to begin keeps
// the values they had and the last to end puts them back (counted under the
// interpreter's lock). A child forked meanwhile runs none of those calls,
// and gets the values back at once.
const char *const TRACKING_BOUND_NAMES[] = {"MLFLOW_HTTP_REQUEST_TIMEOUT", "MLFLOW_HTTP_REQUEST_MAX_RETRIES"};
int tracking_calls_running = 0;
PyObject *values_before_tracking_calls[2] = {nullptr, nullptr};

void put_back_tracking_bounds() {
    nb::object env = nb::borrow(kvr::os_environ());
    for (int i = 0; i < 2; ++i) {
        nb::object was = nb::steal(values_before_tracking_calls[i]);
        values_before_tracking_calls[i] = nullptr;
        if (was.is_none()) env.attr("pop")(TRACKING_BOUND_NAMES[i], nb::none());
        else env[TRACKING_BOUND_NAMES[i]] = was;
    }
}

// f() with mlflow's bounds: each connect and each read within `seconds`
// (whole seconds, as mlflow reads them; none of its own below 0: no
// time-out, or one the HTTP client refuses), and no retry, whose pauses
// would outlast the call.
template <typename F> nb::object with_tracking_bounds(double seconds, F &&f) {
    static bool fork_handled = false;
    if (!fork_handled) {
        fork_handled = true;
        kvr::after_fork_in_child(kvr::function("_tracking_bounds_after_fork", "()", []() {
            if (tracking_calls_running == 0) return;
            tracking_calls_running = 0;
            put_back_tracking_bounds();
        }));
    }
    nb::object env = nb::borrow(kvr::os_environ());
    if (tracking_calls_running == 0)
        for (int i = 0; i < 2; ++i)
            Py_XSETREF(values_before_tracking_calls[i], env.attr("get")(TRACKING_BOUND_NAMES[i]).release().ptr());
    ++tracking_calls_running;
    auto restore = [&]() {
        if (--tracking_calls_running == 0) put_back_tracking_bounds();
    };
    try {
        if (seconds >= 0)
            env[TRACKING_BOUND_NAMES[0]] = nb::str(std::to_string((long long)std::max(1.0, std::ceil(seconds))).c_str());
        env[TRACKING_BOUND_NAMES[1]] = "0";
        nb::object result = f();
        restore();
        return result;
    } catch (...) {
        kvr::try_except(restore, [](nb::python_error &) {});  // the call's own error goes on
        throw;
    }
}

// find_or_create_experiment on the tracking service, within one deadline of
// `timeout` (the console client's normal time-out).
nb::object experiment_on_service(nb::handle experiment_name, nb::handle username, nb::handle timeout) {
    // A requests-style time-out, as the console client's: a number,
    // (connect, read) or None.
    double seconds = kvr::CallDeadline(timeout).seconds();
    return with_tracking_bounds(seconds, [&]() {
        return kvr::within_client_deadline("The tracking service call", timeout, [&]() {
            return find_or_create_experiment(experiment_name, username, true);
        });
    });
}

nb::object configure(nb::handle self, nb::handle service_name, nb::handle service_key, nb::handle experiment_name,
                     nb::handle username) {
    nb::object name = nb::borrow(service_name);
    bool external = false;
    if (truthy(service_key) || truthy(service_name)) {
        name = self.attr("connect_to_mlflow")(nb::arg("service_name") = service_name,
                                              nb::arg("service_key") = service_key);
        external = !name.is_none();
    }
    if (!external) {
        name = nb::none();
        use_local_store();
    }
    nb::object exp_id = nb::none();
    if (!experiment_name.is_none())
        exp_id = external ? experiment_on_service(experiment_name, username,
                                                  self.attr("deckcaller").attr("NORMAL_APIS_TIMEOUT"))
                          : find_or_create_experiment(experiment_name, username, false);
    return nb::make_tuple(exp_id, name, nb::bool_(external));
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
    "The tracking service's requests made here end within the console client's normal time-out\n"
    "(NORMAL_APIS_TIMEOUT); an address of the service read as two hosts is refused.\n\n"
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
          configure, "(experiment id, service name, whether the tracking service is in use).");
    c.finish();

    kvr::facade(m, "experiments", EXPERIMENTS_DOC)
        .def_static("configure",
                    "(service_name: str | None = None, service_key: str | None = None, "
                    "experiment_name: str | None = None) -> None",
                    experiments_configure, CONFIGURE_DOC)
        .finish();
}

}  // namespace trialkit
