// Region's session tokens for model, app and add-on APIs, and the add-on
// lookups. No token is kept: the caller holds it and passes it back, and a
// held token that stays valid for 30 seconds more is returned without any
// request (read unverified: it is the caller's own token). Log lines show a
// token by its last four characters only.
//
// A model or app token is fetched in up to retry + 1 attempts, one second
// apart (the module's `_sleep` hook). The region's refresh token goes to a
// model's API URL only on the region URL's own origin (scheme, host, port);
// elsewhere the model host is asked without credentials. An API URL that the
// URL parser and the HTTP client read as two hosts is refused before any
// request.
#include "common.hpp"

#include <kvr/addresses.hpp>
#include <optional>

namespace zonewarden {

namespace {

nb::object last_four(nb::handle token) {
    nb::object text = to_str(token);
    Py_ssize_t n = length(text);
    return slice(text, n > 4 ? n - 4 : 0, n);
}

// Which wording the reuse line of a held token takes.
enum class ReuseLine { Validity, NotExpired };

// The held token when it stays valid for its minimum validity; nothing when
// it expires sooner or cannot be read (an error line is logged then).
std::optional<nb::object> held_token(nb::handle self, nb::handle token, ReuseLine line) {
    if (!truthy(token)) return std::nullopt;
    return kvr::try_except(
        [&]() -> std::optional<nb::object> {
            nb::object info = kvr::g("JWTInfo")(nb::arg("token") = token);
            if (truthy(info.attr("expired"))) return std::nullopt;
            nb::object text = line == ReuseLine::Validity
                                  ? fcat({S("Reusing existing token .."), last_four(token),
                                          S(" since it will not expire in the next "),
                                          info.attr("min_token_validity_sec"), S(" seconds.")})
                                  : fcat({S("Reusing existing token .."), last_four(token),
                                          S(" since it is not expired.")});
            kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "debug", text);
            return nb::borrow(token);
        },
        [&](nb::python_error &) -> std::optional<nb::object> {
            kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "error",
                     fcat({S("Error parsing existing JWT token: .."), last_four(token), S(". Will get a new one.")}));
            return std::nullopt;
        });
}

// Runs `attempt` (giving the console's (token, result)) up to retry + 1
// times, pausing one second after each failure. The last attempt's console
// failure raises ConnectionError "<failure>\n<msgs>"; its error passes as it is.
template <typename Attempt>
nb::object with_retries(nb::handle retry, const char *failure, Attempt &&attempt) {
    for (long fail_count = 0;; ++fail_count) {
        bool last = kvr::checked(PyObject_RichCompareBool(nb::int_(fail_count).ptr(), retry.ptr(), Py_GE)) == 1;
        std::optional<nb::object> token = kvr::try_except(
            [&]() -> std::optional<nb::object> {
                auto [issued, result] = attempt();
                if (succeeded(result)) return issued;
                if (last) kvr::raise_obj(PyExc_ConnectionError, fcat({S(failure), S("\n"), result.attr("msgs")}));
                return std::nullopt;
            },
            [&](nb::python_error &e) -> std::optional<nb::object> {
                if (last) throw e;
                return std::nullopt;
            });
        if (token) return *token;
        kvr::sleep_hook(1);
    }
}

nb::object get_model_api_session_token(nb::handle self, nb::handle api_url, nb::handle for_upload, nb::handle token,
                                       nb::handle retry) {
    if (auto held = held_token(self, token, ReuseLine::Validity)) return *held;
    nb::object seercaller = kvr::g("Seercaller")();
    nb::object refresh_token = self.attr("refresh_token");
    kvr::check(truthy(refresh_token), "Could not get refresh token");
    kvr::refuse_two_readings(api_url, "The API URL");
    if (!kvr::same_origin(to_str(api_url), to_str(self.attr("url")))) {
        // Another origin gets no credentials: this client's requests carry no Authorization.
        seercaller.attr("_get_header_dict") = nb::cpp_function([](nb::args) { return nb::dict(); });
        refresh_token = nb::none();
    }
    return with_retries(retry, "Could not get model api session token.", [&]() {
        // (header meta, model configuration, result): the header meta names the model.
        nb::object meta = kvr::unpack(seercaller.attr("get_model_config")(nb::arg("host_url") = self.attr("url"),
                                                                          nb::arg("token") = refresh_token,
                                                                          nb::arg("model_api_url") = api_url),
                                      3)[0];
        if (!truthy(meta) || !truthy(meta.attr("model_id")))
            kvr::raise_obj(PyExc_ValueError,
                           fcat({S("Could not locate model id to get API session token using API URL '"),
                                 to_str(api_url), S("'.")}));
        return kvr::unpack<2>(client(self).attr("get_model_token")(nb::arg("model_id") = meta.attr("model_id"),
                                                                nb::arg("upload") = for_upload));
    });
}

// The app id of the app version that `api_url` names, from its metadata.
nb::object app_id_from_meta(nb::handle self, nb::handle api_url) {
    nb::object stagecaller = kvr::g("Stagecaller")();
    if (!contains(api_url, S("/api/")))
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "warning",
                 fcat({S("Getting a token might fail since api_url: "), api_url,
                       S(" is missing /api/  Please use the url of api and not just the app.")}));
    // (reply headers, metadata, result)
    std::vector<nb::object> reply = kvr::unpack(stagecaller.attr("get_app_config")(nb::arg("api_url") = api_url), 3);
    nb::object meta = reply[1], result = reply[2];
    if (!succeeded(result))
        kvr::raise_obj(PyExc_ConnectionError,
                       fcat({S("Could not locate app metadata for '"), api_url, S("' "), result.attr("msgs")}));
    kvr::check(!meta.is_none(), "app meta is none");
    kvr::check(contains(meta, S("app_id")), "Could not get app_id part of app meta");
    return kvr::to_int(kvr::own(meta["app_id"]));
}

nb::object get_app_api_session_token(nb::handle self, nb::handle api_url, nb::handle app_id_arg,
                                     nb::handle for_upload, nb::handle token, nb::handle retry) {
    if (auto held = held_token(self, token, ReuseLine::NotExpired)) return *held;
    kvr::check(!(app_id_arg.is_none() && api_url.is_none()), "One of app_id or api_url must be provided");
    nb::object app_id = nb::borrow(app_id_arg);
    return with_retries(retry, "Could not get app api session token.", [&]() {
        if (truthy(api_url) && app_id.is_none()) app_id = app_id_from_meta(self, api_url);
        kvr::check(!app_id.is_none(), "Could not locate app_id");
        return kvr::unpack<2>(
            client(self).attr("get_app_token")(nb::arg("app_id") = app_id, nb::arg("upload") = for_upload));
    });
}

nb::object get_addon(nb::handle self, nb::handle key) {
    for (nb::handle addon : self.attr("addon_list"))
        if (eq(addon.attr("key"), key)) return nb::borrow(addon);
    return nb::none();
}

void open_addon(nb::handle self, nb::handle key) {
    nb::object addon = self.attr("get_addon")(key);
    if (truthy(addon))
        addon.attr("open")();
    else
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "warning", fcat({S("Could not locate Addon "), to_str(key)}));
}

// The add-on key of a URL: the first label of its host name (lower case),
// the host the URL's requests reach (kvr::origin_of), so the token is never
// issued for one add-on while the URL names another.
nb::object key_of_url(nb::handle self, nb::handle url) {
    nb::object origin = kvr::origin_of(url);
    nb::object host = origin.is_none() ? nb::none() : nb::object(origin[1]);
    if (host.is_none())
        kvr::raise_obj(PyExc_ValueError,
                       fcat({S("Could not parse url='"), to_str(url),
                             S("' Please use url='http(s)://my-addon-key.addons.example.com/..' format.")}));
    nb::object key = kvr::own(host.attr("split")(".")[0]);
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "debug", fcat({S("Add-on key '"), key, S("' is extracted from Add-on URL.")}));
    return key;
}

nb::object get_addon_session_token(nb::handle self, nb::handle url, nb::handle key_arg, nb::handle addon,
                                   nb::handle token) {
    if (auto held = held_token(self, token, ReuseLine::NotExpired)) return *held;
    nb::object key = nb::borrow(key_arg);
    if (!truthy(key)) {
        if (truthy(addon)) {
            key = addon.attr("key");
            kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "debug",
                     fcat({S("Add-on key '"), key, S("' will be used, defined in addon instance.")}));
        } else if (truthy(url)) {
            key = key_of_url(self, url);
        }
    }
    if (!truthy(key)) kvr::raise(PyExc_ValueError, "One of url, key or addon must be provided.");
    auto [issued, result] = kvr::unpack<2>(client(self).attr("get_external_service_token")(key));
    if (!succeeded(result))
        kvr::raise_obj(PyExc_SystemError, fcat({S("Could not get session token for Add-on with key '"), key, S("'. "),
                                                result.attr("msgs")}));
    return issued;
}

}  // namespace

void add_region_session_tokens(kvr::ClassBuilder &c) {
    c.def("get_model_api_session_token",
          "(self, api_url: str, for_upload=False, token: str | None = None, retry=3) -> str | None",
          get_model_api_session_token,
          "Retrieves a short-lived session token for interacting with a model's API.\n\n"
          "api_url: the model's API URL; the model host names the model it serves there.\n"
          "for_upload: ask for a token that may upload a new model version.\n"
          "token: a token held from an earlier call; one that stays valid for another 30 seconds is returned\n"
          "    again, to spare a request to the security APIs.\n"
          "retry: how many more attempts follow a failed one, one second apart.\n\n"
          "Returns: the session token.\n\n"
          "Example: token = region.get_model_api_session_token(\"https://kelvara.example.com/demo/churn/v3/\")");
    c.def("get_app_api_session_token",
          "(self, api_url: str | None = None, app_id: int | None = None, for_upload=False, token: str | None = None, "
          "retry=3) -> str | None",
          get_app_api_session_token,
          "Retrieves a short-lived session token for interacting with an app's API.\n\n"
          "api_url: the API URL of an app version (it holds \"/api/\"); its metadata names the app.\n"
          "app_id: the app's id; when given, api_url is not contacted.\n"
          "for_upload: ask for a token that may upload a new app version.\n"
          "token: a token held from an earlier call; one that stays valid for another 30 seconds is returned\n"
          "    again, to spare a request to the security APIs.\n"
          "retry: how many more attempts follow a failed one, one second apart.\n\n"
          "Returns: the session token.\n\n"
          "Example: token = region.get_app_api_session_token(app_id=17)");
    add_region_addon_list(c);
    c.def("get_addon", "(self, key: str) -> AddOn | None", get_addon,
          "Retrieves an AddOn by its key.\n\n"
          "key: the add-on's key in this region (case counts).\n\n"
          "Returns: the matching add-on, or None.\n\n"
          "Example: grafana = region.get_addon(\"grafana\")");
    c.def("open_addon", "(self, key: str)", open_addon,
          "Opens the specified add-on in a browser or a suitable interface if supported.\n\n"
          "key: the add-on's key in this region.\n\n"
          "Example: region.open_addon(\"grafana\")");
    c.def("get_addon_session_token",
          "(self, url: str | None = None, key: str | None = None, addon: AddOn | None = None, "
          "token: str | None = None) -> str",
          get_addon_session_token,
          "Gets an API session token for the selected add-on. One of key or addon parameter must be provided.\n\n"
          "Only some add-ons' APIs accept these tokens. The key is taken from the first part of the URL's host\n"
          "name; give `key` or `addon` when an administrator gave several add-ons one URL. A held `token` that\n"
          "stays valid for another 30 seconds is returned again.\n\n"
          "Example: token = region.get_addon_session_token(url=\"https://my-addon.addons.example.com/api/\")");
}

}  // namespace zonewarden
