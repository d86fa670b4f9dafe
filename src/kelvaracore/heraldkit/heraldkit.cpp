// Heraldkit.send: one notification record posted to the region's
// notification app with the app's bearer token, which is handed back for
// reuse. With exc_info the exception being handled becomes an error report:
// its type and text the title (when none is given), its trace and the
// machine's description appended to the body. The exception text, the trace
// and the machine values are HTML-escaped there: they are data, and the body
// goes out as HTML. The caller's own title and body are sent as given.
//
// No log record carries any part of a token. Failures are logged and
// swallowed unless raise_on_error is set.
#include "common.hpp"
#include <kvr/host_requests.hpp>

namespace heraldkit {

namespace {

const char *const DEFAULT_SUFFIX = "/apps/sys/notify/api/send/";
const char *const SUFFIX_VARIABLE = "KVR_CUSTOM_NOTIFY_APP_SUFFIX";
const char *const PREPARE_FAILED = "Error while preparing for the notification";
const char *const DELIVERY_FAILED =
    "Error calling notification API. Is Kelvara AI notify app installed and functional?";
const char *const NO_EXCEPTION =
    "WARNING: notify.send is requested to read exception info via exc_info=True, but there is no exception found.";
const char *const NO_RECIPIENTS =
    "No recipients provided and could not get current user email. Server will use API requestor email address.";
constexpr int POST_TIMEOUT_SEC = 3;
constexpr Py_ssize_t MAX_TITLE = 100;

// The positions of send's parameters.
enum Param {
    RECIPIENTS, TITLE, BODY, PREHEADER, LEVEL, CATEGORY, URGENCY, SEND_PLAIN_TEXT, IGNORE_TEMPLATE,
    ADDITIONAL_PARAMS, EXC_INFO, RAISE_ON_ERROR, REGION, TOKEN
};

nb::object escaped(nb::handle value) { return kvr::g("html").attr("escape")(kvr::fstr(value)); }

// Step 1: empty recipients become the user's address, when it can be had.
nb::object recipients_or_user(nb::handle recipients) {
    if (truthy(recipients)) return nb::borrow(recipients);
    return kvr::try_except([]() -> nb::object { return kvr::g("basescene_glbl").attr("user_email"); },
                           [&](nb::python_error &) -> nb::object {
                               kvr::log(kvr::logger_of(kvr::g("Heraldkit")), "warning", NO_RECIPIENTS);
                               return nb::borrow(recipients);
                           });
}

// The System, Host and Image lines that apply to this machine.
nb::object host_info() {
    nb::object ctx = kvr::g("basescene_glbl");
    nb::object info = S("");
    nb::object system = ctx.attr("default_k8s_host_url");
    if (truthy(system)) info = fcat({info, S("System: "), escaped(system), S("<br/>\n")});
    nb::object instance_id = ctx.attr("k8s_worker_node_instance_id");
    if (truthy(instance_id)) {
        info = fcat({info, S("Host: "), escaped(ctx.attr("worker_name")), S(" (id: "), escaped(instance_id),
                     S(")<br/>\n")});
    } else {
        nb::object app_id = ctx.attr("apphost_app_id");
        if (truthy(app_id))
            info = fcat({info, S("Host: "), escaped(ctx.attr("apphost_app_prefix")), S("/"),
                         escaped(ctx.attr("apphost_app_name")), S(" v"), escaped(ctx.attr("apphost_app_version")),
                         S(" (id: "), escaped(app_id), S(")<br/>\n")});
    }
    nb::object image = ctx.attr("container_image");
    if (truthy(image)) info = fcat({info, S("Image: "), escaped(image), S("<br/>\n")});
    return info;
}

// Step 2: the exception being handled turned into the report (title when
// none is given, level "error" when none is given, the trace block appended
// to the body); without one, a warning on standard output.
void add_error_report(nb::object &title, nb::object &body, nb::object &level) {
    nb::object info = kvr::g("sys").attr("exc_info")();
    nb::object type = kvr::own(info[0]), value = kvr::own(info[1]), trace = kvr::own(info[2]);
    if (type.is_none()) {
        kvr::print_to("stdout", S(NO_EXCEPTION));
        return;
    }
    body = truthy(body) ? add(body, S("<br/>\n\n")) : nb::object(S(""));
    if (!truthy(level)) level = S("error");
    nb::object err_trace = S("").attr("join")(kvr::g("traceback").attr("format_exception")(type, value, trace));
    nb::object error_title = fcat({type.attr("__name__"), S(": "), value});
    nb::object header = S("");
    if (!truthy(title))
        title = length(error_title) > MAX_TITLE ? add(slice(error_title, 0, MAX_TITLE), S("..")) : error_title;
    else
        header = add(escaped(error_title), S("<hr/>"));
    body = fcat({body, S("\n"), header, S("                    \n<pre>\n"), escaped(err_trace), S("\n</pre>\n"),
                 host_info(), S("\n")});
}

// Step 5: the app's path below the region URL, one "/" at each end.
nb::object app_suffix() {
    nb::object value = kvr::env_get(SUFFIX_VARIABLE);
    if (!truthy(value)) return S(DEFAULT_SUFFIX);
    kvr::log(kvr::logger_of(kvr::g("Heraldkit")), "debug",
             fcat({S("Using custom notify app suffix "), value, S(" as defined in OS env variable "),
                   S(SUFFIX_VARIABLE)}));
    if (!truthy(value.attr("startswith")("/"))) value = add(S("/"), value);
    if (!truthy(value.attr("endswith")("/"))) value = add(value, S("/"));
    return value;
}

struct Prepared {
    nb::object region, url, json;
};

// Steps 2 to 6: the record, the region, the app's URL and the JSON to post.
Prepared prepare(const kvr::Call &c, nb::handle recipients) {
    nb::object title = nb::borrow(c[TITLE]), body = nb::borrow(c[BODY]), level = nb::borrow(c[LEVEL]);
    if (truthy(c[EXC_INFO])) add_error_report(title, body, level);
    nb::object record = kvr::g("Notification")(
        nb::arg("recipients") = recipients, nb::arg("title") = title, nb::arg("body") = body,
        nb::arg("preheader") = c[PREHEADER], nb::arg("level") = level, nb::arg("category") = c[CATEGORY],
        nb::arg("urgency") = c[URGENCY], nb::arg("send_plain_text") = c[SEND_PLAIN_TEXT],
        nb::arg("ignore_template") = c[IGNORE_TEMPLATE], nb::arg("additional_params") = c[ADDITIONAL_PARAMS]);
    nb::object region =
        truthy(c[REGION]) ? nb::borrow(c[REGION]) : kvr::g("regions").attr("get_default_region")();
    nb::object url = add(region.attr("url"), app_suffix());
    nb::object json = record.attr("model_dump_json")(nb::arg("exclude_none") = true);
    kvr::log(kvr::logger_of(kvr::g("Heraldkit")), "debug", fcat({S("Sending notification to API: "), url, S(" \nNotification:\n"), json}));
    return {region, url, json};
}

// Step 7: whether the caller's token stays valid for another 30 seconds.
bool reusable(nb::handle token) {
    if (!truthy(token)) return false;
    return kvr::try_except(
        [&]() {
            nb::object info = kvr::g("JWTInfo")(nb::arg("token") = token);
            if (truthy(info.attr("expired"))) {
                kvr::log(kvr::logger_of(kvr::g("Heraldkit")), "debug", "Existing token .. expired, will get a new one.");
                return false;
            }
            kvr::log(kvr::logger_of(kvr::g("Heraldkit")), "debug", "Reusing existing token .. since it is not expired.");
            return true;
        },
        [](nb::python_error &) {
            kvr::log(kvr::logger_of(kvr::g("Heraldkit")), "error", "Error parsing existing JWT token: ... Will get a new one.");
            return false;
        });
}

// Steps 8 to 12: the app's token when a new one is needed (kept in `token`
// as soon as it is had), then one POST of the JSON with a 3-second time-out.
void deliver(const Prepared &p, nb::object &token) {
    if (!reusable(token)) token = p.region.attr("get_app_api_session_token")(nb::arg("api_url") = p.url);
    kvr::check(truthy(token), "No access token acquired for notification app");
    nb::dict headers = kvr::bearer_headers(token);
    headers["Content-Type"] = S("application/json");
    auto [proxies, verify] = kvr::requests_proxy_settings();
    nb::dict kwargs;
    kwargs["data"] = p.json;
    kwargs["headers"] = headers;
    kwargs["proxies"] = proxies;
    kwargs["verify"] = verify;
    kwargs["timeout"] = POST_TIMEOUT_SEC;
    nb::object reply = kvr::bounded_request({"The notification call"}, kvr::g("requests"), "post", p.url, kwargs);
    reply.attr("raise_for_status")();
}

nb::object send(const kvr::Call &c) {
    nb::object recipients = recipients_or_user(c[RECIPIENTS]);
    std::optional<Prepared> prepared = kvr::try_except(
        [&]() -> std::optional<Prepared> { return prepare(c, recipients); },
        [&](nb::python_error &e) -> std::optional<Prepared> {
            kvr::log(kvr::logger_of(kvr::g("Heraldkit")), "error", PREPARE_FAILED, true);
            if (truthy(c[RAISE_ON_ERROR])) throw e;
            return std::nullopt;
        });
    if (!prepared) return nb::none();
    nb::object token = nb::borrow(c[TOKEN]);
    bool delivered = kvr::try_except(
        [&]() {
            deliver(*prepared, token);
            return true;
        },
        [&](nb::python_error &e) {
            kvr::log(kvr::logger_of(kvr::g("Heraldkit")), "error", DELIVERY_FAILED, true);
            if (truthy(c[RAISE_ON_ERROR])) kvr::raise_from(e, PyExc_ConnectionError, DELIVERY_FAILED);
            return false;
        });
    if (delivered) kvr::log(kvr::logger_of(kvr::g("Heraldkit")), "info", "Notification queued successfully.");
    return token;
}

const char *const HERALDKIT_DOC =
    "Helper class for sending notifications via the Kelvara AI SDK.\n\n"
    "Provides a static method to send notifications by calling an API endpoint.";

const char *const NOTIFY_DOC =
    "Convenience class for sending notifications.\n\n"
    "Exposes the `send` method of Heraldkit as a static method and prevents instantiation.";

const char *const SEND_PARAMS =
    "(recipients: list[str] | str | None = None, title: str | None = None, body: str | None = None, "
    "preheader: str | None = None, level: str | None = None, category: str | None = None, "
    "urgency: str | None = None, send_plain_text: bool | None = None, ignore_template: bool | None = None, "
    "additional_params: dict | None = None, exc_info: bool | None = None, raise_on_error: bool = False, "
    "region: Region | None = None, token: str | None = None) -> str | None";

const char *const SEND_DOC =
    "Sends a notification with the specified details.\n\n"
    "Parameters:\n"
    "    recipients (list[str] | str | None): One or more recipient email addresses. If none, sends\n"
    "        notification to current user.\n"
    "    title (str | None): Title of the notification.\n"
    "    body (str | None): Content of the notification.\n"
    "    preheader (str | None): Preview text for email clients. If missing, defaults to the first 100\n"
    "        characters of the body.\n"
    "    level (str | None): Log level: debug, info, warning or error.\n"
    "        Also added at the bottom of an email notification, so users can route it with mailbox rules.\n"
    "    category (str | None): Category, e.g. xyz_success or abc_created.\n"
    "        Also added at the bottom of an email notification, so users can route it with mailbox rules.\n"
    "    urgency (str | None): Urgency level: low, normal, high or critical.\n"
    "        Also added at the bottom of an email notification, so users can route it with mailbox rules.\n"
    "    send_plain_text (bool | None): If True, sends the notification as plain text.\n"
    "    ignore_template (bool | None): If True, indicates that the body includes the complete HTML.\n"
    "    additional_params (dict | None): Additional parameters for custom logic.\n"
    "    exc_info (bool | None): If True, includes exception details (stack trace) in the notification.\n"
    "    raise_on_error (bool): If False (default), errors on notifications get logged but do not raise an\n"
    "        exception.\n"
    "    region (Region | None): The region to send through; the default region when absent. A custom\n"
    "        notification app is named through the environment variable KVR_CUSTOM_NOTIFY_APP_SUFFIX, else\n"
    "        \"/apps/sys/notify/api/send/\" is used.\n"
    "    token (str | None): Existing token for the Notification app.\n\n"
    "Returns:\n"
    "    str | None: Notification app token, so you can cache for future use.\n\n"
    "Example:\n"
    "    token = kvr.notify.send(recipients=[\"someone@example.com\"], title=\"Nightly job failed\",\n"
    "                            body=\"<p>The nightly job stopped.</p>\", exc_info=True)";

}  // namespace

void add_heraldkit(kvr::Module &m) {
    kvr::ClassBuilder h(m, "Heraldkit");
    h.doc(HERALDKIT_DOC);
    h.attr("logger", kvr::g("notify_logger"));
    h.def_static("send", SEND_PARAMS, send, SEND_DOC);
    nb::object heraldkit = h.finish();

    kvr::ClassBuilder n(m, "notify");
    n.doc(NOTIFY_DOC);
    n.attr_from_global("Notification");
    n.attr("send", heraldkit.attr("send"));
    kvr::refuse_construction(n, kvr::FacadeWording::UseMethods).finish();
}

}  // namespace heraldkit
