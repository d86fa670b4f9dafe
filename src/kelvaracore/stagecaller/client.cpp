// Stagecaller: waits until a new app version answers on the app host, then
// uploads the app's folder to it in one request with retries; reads a
// deployed app's metadata through its API URL.
//
// The upload token goes only into the Authorization header of the upload
// requests: readiness and metadata requests carry none, and it is never
// logged or put into a result. Proxies and certificate checks come from the
// user configuration, and every request has a time-out (3 s per readiness
// request, 60 s per upload attempt, 5 s for a metadata read). Pauses and the
// clock of the readiness wait go through the module's `_sleep` and `_monotonic`.
#include "common.hpp"

#include <kvr/host_requests.hpp>

#include <utility>

namespace stagecaller {

namespace {

constexpr double PING_TIMEOUT_SEC = 3.0;

const char *const CATCH_ALL_MSG = "Error happened while trying to upload app files.";
const char *const INTERRUPTED_MSG = "Interruption requested, stopping.";
const char *const NOT_READY_MSG = "App Deployment is not ready yet, waiting until it is ready.";
const char *const POLL_ERROR_MSG =
    "Exception occurred while waiting for app deployment to be ready. Will continue trying";
const char *const META_QUERY = "?kvr_sys_task=meta";
const char *const API_URL_HINT =
    "Please make sure the url is for api (e.g. https://.../my-app/api/) and not the url of the app only.";

// a < b with the interpreter's comparison (TypeError when they do not compare).
// Baseglyphs.<name>, read at each use.
nb::object constant(const char *name) { return kvr::g("Baseglyphs").attr(name); }

const kvr::UploadTexts UPLOAD_TEXTS{
    "App upload attempt: ", "Error occurred while uploading app files.", "Status: ", " Response: ",
    "App Upload status got status: ", ", details: "};

// ---------------------------------------------------------------------------
// Readiness wait.

enum class Poll { Ready, Failed, Raised, Interrupted };

void pause_between_retries() { kvr::sleep_hook(constant("APP_UPLOAD_WAIT_BETWEEN_RETRIES_SEC")); }

// A keyboard interrupt in `step` ends the wait: logged, Poll::Interrupted.
template <typename F> Poll interruptible(nb::handle logger, F &&step) {
    return kvr::try_except(nb::handle(PyExc_KeyboardInterrupt), std::forward<F>(step), [&](nb::python_error &) {
        kvr::log(logger, "info", INTERRUPTED_MSG);
        return Poll::Interrupted;
    });
}

struct Readiness {
    nb::handle logger, info, proxies, verify;
    nb::object ui_url;
    double start = 0;
    nb::object total_sec = nb::float_(0.0);
    bool displayed_waiting_msg = false;
    long still_waiting_msg_counter = 0;

    // APP_UPLOAD_MAX_WAIT_FOR_READY_MIN minutes in seconds.
    nb::object deadline_sec() const {
        nb::object minutes = constant("APP_UPLOAD_MAX_WAIT_FOR_READY_MIN");
        return kvr::take(PyNumber_Multiply(minutes.ptr(), nb::int_(60).ptr()));
    }

    nb::object elapsed_sec() const { return nb::float_(kvr::seconds_since(start)); }

    void failed_reply(nb::handle ping_url, nb::handle status, nb::handle text) {
        kvr::log(logger, "debug", fcat({nb::str("Ping failed: "), status, nb::str(" - "), text, nb::str(" to "), ping_url}));
        if (!displayed_waiting_msg) {
            displayed_waiting_msg = true;
            kvr::log(logger, "info", NOT_READY_MSG);
        }
        if (still_waiting_msg_counter > 10) {
            still_waiting_msg_counter = 0;
            nb::object whole_sec = kvr::to_int(total_sec);
            nb::object minutes = constant("APP_UPLOAD_MAX_WAIT_FOR_READY_MIN");
            kvr::log(logger, "info",
                     fcat({nb::str("App deployment version did not get ready in "), whole_sec,
                           nb::str(" seconds. Status "), status, nb::str(": "), text,
                           nb::str(".\nWill timeout in "), minutes, nb::str(" minutes.")}));
        }
        ++still_waiting_msg_counter;
        pause_between_retries();
    }

    Poll poll() {
        total_sec = elapsed_sec();
        nb::object ping_url = info.attr("ping_url");
        nb::dict kwargs;
        kwargs["proxies"] = proxies;
        kwargs["verify"] = verify;
        kwargs["timeout"] = PING_TIMEOUT_SEC;
        // Within the time-out as a whole; a failed reply's text is read to
        // kvr::ERROR_REPLY_LIMIT bytes ("…" where cut), never decoded by a guess.
        nb::object reply =
            kvr::bounded_request({"The readiness poll"}, kvr::g("requests"), "get", ping_url, kwargs);
        nb::object status = reply.attr("status_code");
        if (kvr::rich_compare(status, nb::int_(400), Py_LT)) {
            kvr::log(logger, "debug", fcat({nb::str("App deployment version is ready: "), ui_url}));
            return Poll::Ready;
        }
        nb::object text = reply.attr("text");
        failed_reply(ping_url, status, text);
        return Poll::Failed;
    }

    // Polls the readiness task until the version answers (true) or a keyboard
    // interrupt ends the wait (false); ConnectionError at the deadline. A poll
    // that raises (a refused connection, an unknown in-cluster name) is
    // logged and followed by the same pause as a failing reply, so an
    // unreachable version is not polled in a tight loop; it does not count
    // towards the status message.
    bool run() {
        ui_url = info.attr("ui_url");
        start = kvr::monotonic_hook();
        while (kvr::rich_compare(total_sec, deadline_sec(), Py_LT)) {
            Poll p = interruptible(logger, [&]() {
                return kvr::try_except([&]() { return poll(); },
                                       [&](nb::python_error &) {
                                           kvr::log(logger, "debug", POLL_ERROR_MSG, true);
                                           return Poll::Raised;
                                       });
            });
            if (p == Poll::Raised) p = interruptible(logger, [&]() {
                pause_between_retries();
                return Poll::Failed;
            });
            if (p == Poll::Ready) return true;
            if (p == Poll::Interrupted) return false;
        }
        kvr::raise_obj(PyExc_ConnectionError,
                       fcat({nb::str("Timeout: App host ("), ui_url, nb::str(")did not get ready ")}));
    }
};

// ---------------------------------------------------------------------------
// Upload.

// (key, whole content) of each selected file, in order.
nb::list read_files(nb::handle logger, nb::handle files_dict) {
    nb::list files;
    nb::object open = kvr::ClassBuilder::builtin("open");
    for (nb::handle key : files_dict) {
        nb::object path = kvr::take(PyObject_GetItem(files_dict.ptr(), key.ptr()));
        nb::object f = open(path, "rb");
        kvr::AtExit closer(f, "close");
        kvr::log(logger, "info", fcat({nb::str("Uploading "), path}));
        nb::object content = f.attr("read")();
        files.append(nb::make_tuple(key, content));
    }
    return files;
}

nb::object send_files(nb::handle logger, nb::handle info, nb::handle header_dict, nb::handle files,
                      nb::handle proxies, nb::handle verify) {
    nb::object url = info.attr("upload_url");
    nb::str completed("Completed uploading app files");
    nb::object no_attempt = kvr::op_error("Upload failed");
    kvr::Upload plan{logger, url, files, header_dict, proxies, verify,
                     "APP_UPLOAD_RETRY_COUNT", "APP_UPLOAD_WAIT_BETWEEN_RETRIES_SEC", completed, no_attempt};
    kvr::UploadOutcome out = kvr::upload_with_retries(plan, UPLOAD_TEXTS);
    return nb::make_tuple(out.done ? nb::borrow(info) : nb::none(), out.result);
}

nb::object upload(nb::handle self, nb::handle host_url, nb::handle token, nb::handle prefix, nb::handle app_id,
                  nb::handle app_name, nb::handle version, nb::handle app_dir) {
    nb::object logger = self.attr("logger");
    nb::object version_info = kvr::g("AppVersionInfo").attr("create_from_version")(version);
    nb::object info = self.attr("app_host_url_resolver")
                          .attr("resolve")(nb::arg("original_host_url") = host_url, nb::arg("prefix") = prefix,
                                           nb::arg("app_name") = app_name, nb::arg("version_info") = version_info,
                                           nb::arg("app_id") = app_id);
    nb::object ui_url = info.attr("ui_url");
    kvr::log(logger, "info", fcat({nb::str("Waiting for app deployment version to boot: "), ui_url}));
    nb::object header_dict = self.attr("_get_header_dict")(token);
    auto settings = kvr::requests_proxy_settings();
    kvr::sleep_hook(constant("APP_UPLOAD_INITIAL_WAIT_SEC"));

    Readiness wait{logger, info, settings.first, settings.second};
    if (!wait.run()) return nb::make_tuple(nb::none(), kvr::op_error(INTERRUPTED_MSG));

    nb::object files_dict = self.attr("_create_uploading_files_dict")(app_dir);
    nb::list files = read_files(logger, files_dict);
    return send_files(logger, info, header_dict, files, settings.first, settings.second);
}

// Every failure of an upload, a keyboard interrupt outside the readiness
// wait included, becomes an error result with the error's traceback.
nb::object upload_app_files(nb::handle self, nb::handle host_url, nb::handle token, nb::handle prefix,
                            nb::handle app_id, nb::handle app_name, nb::handle version, nb::handle app_dir) {
    nb::object caught = nb::make_tuple(nb::handle(PyExc_Exception), nb::handle(PyExc_KeyboardInterrupt));
    return kvr::try_except(
        caught, [&]() { return upload(self, host_url, token, prefix, app_id, app_name, version, app_dir); },
        [&](nb::python_error &) -> nb::object {
            nb::str msg(CATCH_ALL_MSG);
            kvr::log(self.attr("logger"), "error", msg, true);
            return nb::make_tuple(nb::none(), kvr::op_error_handled(msg));
        });
}

// ---------------------------------------------------------------------------
// File selection: the folder walked top-down, folders and files whose name
// begins with "." left out, compiled and checkpoint files too.

bool ignored(nb::handle name, nb::handle relative) {
    return truthy(name.attr("startswith")(".")) || truthy(name.attr("endswith")(".pyc")) ||
           contains(relative, nb::str(".ipynb_checkpoints")) || contains(relative, nb::str("__pycache__"));
}

nb::object uploading_files_dict(nb::handle self, nb::handle app_dir) {
    kvr::check(!app_dir.is_none() && truthy(app_dir), "app_dir must be provided");
    nb::object logger = self.attr("logger");
    kvr::log(logger, "debug", fcat({nb::str("Selecting files to upload in: "), app_dir}));
    nb::object os = kvr::g("os");
    nb::object os_path = kvr::os_path();
    nb::dict files_dict;
    for (nb::handle entry : os.attr("walk")(app_dir)) {
        nb::object root = entry[0], dirs = entry[1], names = entry[2];
        // Dropped from the walk's own list, so they are not entered.
        for (Py_ssize_t i = kvr::checked(PyObject_Length(dirs.ptr())) - 1; i >= 0; --i) {
            nb::object dir = kvr::take(PySequence_GetItem(dirs.ptr(), i));
            if (truthy(dir.attr("startswith")("."))) kvr::checked(PySequence_DelItem(dirs.ptr(), i));
        }
        for (nb::handle name : names) {
            nb::object file_path = os_path.attr("join")(root, name);
            nb::object relative = os_path.attr("relpath")(file_path, app_dir);
            if (ignored(name, relative)) {
                kvr::log(logger, "debug", fcat({nb::str("Ignoring: "), relative}));
                continue;
            }
            files_dict[relative] = file_path;
        }
    }
    return files_dict;
}

// ---------------------------------------------------------------------------
// Metadata.

nb::object app_config(nb::handle self, nb::handle api_url) {
    kvr::check(!api_url.is_none() && truthy(api_url), "Must provide API url");
    nb::object url = nb::borrow(api_url);
    return kvr::try_except(
        [&]() -> nb::object {
            nb::str meta(META_QUERY);
            if (!truthy(url.attr("endswith")(meta))) url = fcat({url, meta});
            auto settings = kvr::requests_proxy_settings();
            nb::dict kwargs;
            kwargs["proxies"] = settings.first;
            kwargs["verify"] = settings.second;
            kwargs["timeout"] = kvr::HOST_META_TIMEOUT_SEC;
            nb::object reply =
                kvr::bounded_request({"The app metadata call"}, kvr::g("requests"), "get", url, kwargs);
            nb::object headers = reply.attr("headers");
            nb::object status = reply.attr("status_code");
            if (kvr::rich_compare(status, nb::int_(400), Py_LT)) {
                nb::object data = reply.attr("json")();
                return nb::make_tuple(headers, data, kvr::op_success());
            }
            nb::object msg = fcat({nb::str("Could not read app metadata for "), url});
            nb::object err =
                self.attr("error_converter").attr("get_exception_op_result")(reply, nb::arg("msg") = msg);
            return nb::make_tuple(headers, nb::none(), err);
        },
        [&](nb::python_error &e) -> nb::object {
            nb::str hint(contains(url, nb::str("/api/")) ? "" : API_URL_HINT);
            nb::object text = fcat({nb::str("Could not read metadata using api_url: "), url, nb::str(". "), hint,
                                    nb::str(". "), to_str(e.value())});
            kvr::raise_from(e, PyExc_ConnectionError, text);
        });
}

// ---------------------------------------------------------------------------

void init(nb::handle self) {
    self.attr(KVR_S("app_host_url_resolver")) = kvr::g("AppHostUrlResolver")();
    self.attr(KVR_S("error_converter")) = kvr::g("ApiErrorConverter")();
}

}  // namespace

void add_client(kvr::Module &m) {
    kvr::ClassBuilder c(m, "Stagecaller");
    c.doc("HTTP client of a region's app host: app uploads and app metadata.");
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("CORE")));
    c.def("__init__", "(self)", init);
    c.def_static("_get_header_dict", "(token: str) -> Dict[str, str]", kvr::bearer_headers);
    c.def("upload_app_files",
          "(self, host_url: str, token: str, prefix: str, app_id: int, app_name: str, version: str, app_dir: str) "
          "-> Tuple[Optional[AppHostUrlInfo], OPResult]",
          upload_app_files,
          "Wait until the new app version answers, then upload the files of `app_dir` to it: "
          "(AppHostUrlInfo or None, OPResult).");
    c.def("_create_uploading_files_dict", "(self, app_dir: str) -> Dict[str, str]", uploading_files_dict);
    c.def("get_app_config", "(self, api_url: str) -> Tuple['CaseInsensitiveDict', Optional[dict], OPResult]",
          app_config, "A deployed app's metadata read through its API URL: (reply headers, metadata or None, OPResult).");
    c.finish();
}

}  // namespace stagecaller
