// K8sTokenManager: hands out access tokens for a region's console API.
//
// A manager holds one user's way into one region (host URL plus any of a
// refresh token, e-mail and password, an access token). Tokens obtained by
// any manager are shared through a process-wide cache keyed by a digest of
// the host URL, refresh token, e-mail and password, so the cache never holds
// the password or refresh token in a readable form. A token still valid for
// the asked number of seconds is reused; otherwise it is refreshed through
// "auth/refresh/", or obtained by logging in through "auth/".
//
// Credentials are only ever posted to the host URL the manager was given:
// token requests do not follow redirects. No token or password, nor any part
// of one, goes into a log record or an error message written here.
#include "token_manager.hpp"
#include <kvr/host_requests.hpp>
#include "context.hpp"

#include <string>

namespace badgewarden {

namespace {

const char *const NO_CREDENTIALS_MSG =
    "There is no valid access token, refresh token, or username & password. Please restart the app "
    "to enter your credentials again. If you are using the SDK, please logout, and re-login to get a "
    "fresh access token.";

const char *const REFRESH_HELP =
    "Unable to obtain an access token using the refresh token (they expire regularly for improved security). \n"
    "Depending on where you run this code, one of the below should work: \n"
    "- Sign out, then sign in again (Benchloom users: Settings; SDK users: kvr.auth.logout()). \n"
    "- Restart your environment (e.g. Benchloom, Jupyter, VS Code etc.). \n"
    "- Use a new worker, built-in tokens expire regularly. \n"
    "- Get a new refresh token with kvr.auth.get_refresh_token() on another system. \n"
    "- Log in again with email/password to generate a new refresh token using kvr.auth.login(). \n"
    "- Verify the refresh token you receive from is the correct Kelvara AI system (e.g. development "
    "token won't work on production).  \n";

constexpr double REQUEST_TIMEOUT_SEC = 5.0;

// A random key drawn once per process: cache keys are keyed digests, so a
// dump of the cache reveals nothing about the secrets they were made from.
// It is drawn while the module loads.
nb::handle cache_key_secret() {
    static kvr::Lazy secret(+[]() { return kvr::import_attr("os", "urandom")(32); });
    return secret.get();
}

bool is_stateless() { return truthy(kvr::g(KVR_S("basescene_glbl")).attr(KVR_S("is_stateless"))); }

// Messages are built as interpreter strings: reply texts, e-mail addresses
// and error texts come from outside and are kept whole (NUL characters,
// lone surrogates).
[[noreturn]] void raise_unauthorized(nb::handle msg) { kvr::raise_obj(kvr::g(KVR_S("UnauthorizedError")), msg); }

[[noreturn]] void raise_unauthorized_from(nb::python_error &cause, nb::handle msg) {
    kvr::raise_from(cause, kvr::g(KVR_S("UnauthorizedError")), msg);
}


// POST a form to the console with the configured proxies and certificate
// check, a 5-second connect and read time-out, and no redirects.
nb::object post_form(nb::handle url, nb::handle form) {
    auto [proxies, verify] = kvr::requests_proxy_settings();
    nb::dict kwargs;
    kwargs["data"] = form;
    kwargs["proxies"] = proxies;
    kwargs["verify"] = verify;
    kwargs["timeout"] = nb::make_tuple(REQUEST_TIMEOUT_SEC, REQUEST_TIMEOUT_SEC);
    kwargs["allow_redirects"] = false;
    // The connect and read time-outs together bound the whole call.
    static const kvr::ReplyCall TOKEN_CALL{"The token call", false, kvr::REPLY_BODY_LIMIT, nullptr, nullptr,
                                           kvr::Redirects::SameOrigin, "The login address"};
    return kvr::bounded_request(TOKEN_CALL, kvr::g(KVR_S("requests")), "post", url, kwargs);
}

// A reply that gives tokens: a success status. A redirect is a refusal like
// any other: token requests follow none, and its body is no token.
bool succeeded(nb::handle response) {
    return nb::cast<long>(response.attr(KVR_S("status_code"))) < 300;
}

nb::object held_token(nb::handle self) { return self.attr(KVR_S("_access_token")); }

// Form fields whose value is None are left out.
void put(nb::dict &form, const char *key, nb::handle value) {
    if (!value.is_none()) form[key] = value;
}

// Refresh through "auth/refresh/"; every failure becomes one UnauthorizedError
// carrying the sign-in help, logged once with its traceback.
void refresh(nb::handle self) {
    kvr::try_except(
        [&] {
            nb::object url = self.attr(KVR_S("_get_api_url"))("auth/refresh/");
            nb::object refresh_token = self.attr(KVR_S("refresh_token"));
            kvr::check(truthy(refresh_token), "No refresh token provided");
            nb::object logger = self.attr(KVR_S("logger"));
            kvr::log(logger, "debug", "Will get a new access token using refresh token ..");
            nb::dict form;
            form["refresh"] = refresh_token;
            nb::object response = post_form(url, form);
            if (!succeeded(response))
                raise_unauthorized(kvr::fcat({to_str(response.attr(KVR_S("text"))), nb::str(" from "), to_str(url)}));
            nb::object body = response.attr(KVR_S("json"))();
            kvr::check(contains(body, nb::str("access")), "No access token found in API response body");
            self.attr(KVR_S("_access_token")) = item(body, "access");
            kvr::check(truthy(held_token(self)), "Empty access token");
            kvr::log(logger, "debug", "Received access token: ..");
            self.attr(KVR_S("_update_access_token_cache"))();
        },
        [&](nb::python_error &e) {
            nb::object msg = kvr::fcat({nb::str(REFRESH_HELP), to_str(e.value())});
            kvr::log(self.attr(KVR_S("logger")), "error", msg, true);
            raise_unauthorized_from(e, msg);
        });
}

void manager_init(nb::handle self, nb::handle host_url, nb::handle refresh_token, nb::handle email,
                  nb::handle password, nb::handle one_time_password, nb::handle access_token) {
    nb::object host = nb::borrow(host_url);
    if (truthy(host.attr(KVR_S("endswith"))("/"))) host = item(host, nb::slice(nb::none(), nb::int_(-1), nb::none()));
    self.attr(KVR_S("host_url")) = host;
    self.attr(KVR_S("refresh_token")) = refresh_token;
    self.attr(KVR_S("email")) = email;
    self.attr(KVR_S("password")) = password;
    self.attr(KVR_S("one_time_password")) = one_time_password;
    self.attr(KVR_S("_access_token")) = access_token;
    if (truthy(access_token)) self.attr(KVR_S("_update_access_token_cache"))();
}

nb::object cache_key(nb::handle self) {
    // Each part is length-prefixed so that distinct credentials never
    // share a key, then digested with the process's secret key. Lone
    // surrogates (text from a surrogate-escaping decoder) are encoded
    // as they are, so such text keys the cache like any other.
    std::string material;
    for (const char *name : {"host_url", "refresh_token", "email", "password"}) {
        nb::object part = kvr::take(PyUnicode_AsEncodedString(format(self.attr(name)).ptr(), "utf-8", "surrogatepass"));
        size_t size = (size_t)PyBytes_GET_SIZE(part.ptr());
        material += std::to_string(size) + ":";
        material.append(PyBytes_AS_STRING(part.ptr()), size);
        material += ";";
    }
    static kvr::Lazy hmac_new("hmac", "new");
    nb::object data = kvr::take(PyBytes_FromStringAndSize(material.data(), (Py_ssize_t)material.size()));
    return hmac_new(cache_key_secret(), data, "sha256").attr("hexdigest")();
}

void update_access_token_cache(nb::handle self) {
    if (is_stateless()) return;
    nb::object key = self.attr(KVR_S("hash"));
    nb::object cache = self.attr(KVR_S("access_token_cache"));
    nb::object token = held_token(self);
    if (!contains(cache, key) || !item(cache, key).equal(token)) {
        kvr::check(truthy(token), "Could not get access token");
        cache[key] = token;
    }
}

bool token_is_valid(nb::handle self, nb::handle token, nb::handle validity_sec) {
    kvr::check(truthy(token), "No token provided to check validity");
    nb::object validity = nb::borrow(validity_sec);
    if (validity.is_none()) {
        validity = self.attr(KVR_S("DEFAULT_TOKEN_VALIDITY_SEC"));
    } else {
        nb::object max_sec = self.attr(KVR_S("DEFAULT_MAX_TOKEN_VALIDITY_SEC"));
        kvr::check(validity < max_sec, "token_validity_sec must be under " + kvr::fstr(max_sec));
    }
    nb::object claims = decode_unverified(token);
    nb::object expiry = utc_from_timestamp(item(claims, "exp"));
    return (expiry - seconds(validity)) > utc_now();
}

nb::object api_url(nb::handle self, nb::handle api_name) {
    nb::object host = self.attr(KVR_S("host_url"));
    kvr::check(truthy(host), "Host URL for token manager cannot be empty");
    return host + nb::str("/console/api/") + nb::borrow(api_name);
}

nb::object login_with_credentials(nb::handle self) {
    nb::object password = self.attr(KVR_S("password"));
    bool with_password = truthy(password);
    nb::object email = self.attr(KVR_S("email"));
    nb::object url;
    nb::dict form;
    if (with_password) {
        url = self.attr(KVR_S("_get_api_url"))("auth/");
        put(form, "email", email);
        put(form, "password", password);
        nb::object otp = self.attr(KVR_S("one_time_password"));
        if (truthy(otp)) form["otp_code"] = format(otp);
    } else {
        url = self.attr(KVR_S("_get_api_url"))("auth/refresh/");
        nb::object refresh_token = self.attr(KVR_S("refresh_token"));
        kvr::check(truthy(refresh_token), "If no password is provided, refresh token must be");
        put(form, "refresh", refresh_token);
    }
    nb::object response = post_form(url, form);
    if (!succeeded(response)) {
        nb::object details =
            kvr::try_except([&] { return response.attr(KVR_S("json"))(); },
                            [&](nb::python_error &) { return nb::object(response.attr(KVR_S("text"))); });
        raise_unauthorized(kvr::fcat({nb::str("Unable to get access token for "), format(email),
                                   nb::str(". \nDetails: "), format(details)}));
    }
    nb::object body = response.attr(KVR_S("json"))();
    nb::object new_refresh = with_password ? item(body, "refresh") : self.attr(KVR_S("refresh_token"));
    self.attr(KVR_S("_access_token")) = item(body, "access");
    nb::object token = held_token(self);
    if (truthy(token)) self.attr(KVR_S("_update_access_token_cache"))();
    kvr::check(truthy(token), "Could not get access token");
    return kvr::g(KVR_S("K8sAuthToken"))(nb::arg("refresh_token") = new_refresh, nb::arg("access_token") = token,
                                         nb::arg("username") = body.attr(KVR_S("get"))("username"));
}

// The token of the cache or the manager while still valid, else one from a
// refresh, else from a credential login.
nb::object fresh_access_token(nb::handle self, nb::handle validity) {
    if (!is_stateless()) {
        nb::object key = self.attr(KVR_S("hash"));
        nb::object cache = self.attr(KVR_S("access_token_cache"));
        if (contains(cache, key)) self.attr(KVR_S("_access_token")) = item(cache, key);
    }
    nb::object token = held_token(self);
    if (truthy(token) && truthy(self.attr(KVR_S("_token_is_valid"))(token, validity))) return token;
    if (truthy(self.attr(KVR_S("refresh_token")))) self.attr(KVR_S("_get_new_access_token_with_refresh_token"))();
    // Not an alternative to the refresh: a refresh that left no token
    // (with assertions off, a reply {"access": null}) is followed by a
    // credential login too.
    if (held_token(self).is_none() && truthy(self.attr(KVR_S("email"))) && truthy(self.attr(KVR_S("password")))) {
        nb::object result = self.attr(KVR_S("login_with_credentials"))();
        self.attr(KVR_S("refresh_token")) = result.attr(KVR_S("refresh_token"));
        nb::object access = result.attr(KVR_S("access_token"));
        if (truthy(access))
            self.attr(KVR_S("_access_token")) = access;
        else
            self.attr(KVR_S("_get_new_access_token_with_refresh_token"))();
    }
    token = held_token(self);
    // An empty token is no token: never hand one out.
    if (!truthy(token)) raise_unauthorized(nb::str(NO_CREDENTIALS_MSG));
    return token;
}

nb::object get_access_token(nb::handle self, nb::handle validity) {
    return kvr::try_except([&]() -> nb::object { return fresh_access_token(self, validity); },
                           [&](nb::python_error &e) -> nb::object {
                               raise_unauthorized_from(
                                   e, kvr::fcat({nb::str("Could not get access token. "), to_str(e.value())}));
                           });
}

}  // namespace

void add_token_manager(kvr::Module &m) {
    kvr::ClassBuilder c(m, "K8sTokenManager");
    c.doc("Access tokens for a region's console API, shared by the whole process.");
    cache_key_secret();
    c.attr("access_token_cache", nb::dict());
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("CORE")));
    c.attr("DEFAULT_TOKEN_VALIDITY_SEC", nb::int_(60));
    c.attr("DEFAULT_MAX_TOKEN_VALIDITY_SEC", nb::int_(300));

    c.def("__init__",
          "(self, host_url, refresh_token=None, email=None, password=None, one_time_password=None, "
          "access_token=None)",
          manager_init);
    c.def_property("hash", cache_key, "The key of this manager's entry in the process-wide token cache.", "str");
    c.def("_update_access_token_cache", "(self)", update_access_token_cache);
    c.def("_token_is_valid", "(self, token, token_validity_sec=None) -> bool", token_is_valid);
    c.def("_get_api_url", "(self, api_name) -> str", api_url);
    c.def("_get_new_access_token_with_refresh_token", "(self) -> None", refresh);
    c.def("login_with_credentials", "(self) -> K8sAuthToken", login_with_credentials);
    c.def("get_access_token", "(self, token_validity_sec=None) -> str", get_access_token);
    c.finish();
    // The child of a fork starts with an empty token cache: it gets its
    // tokens again through its managers rather than share what the parent
    // was in the middle of renewing.
    kvr::emptied_in_child(kvr::g("K8sTokenManager").attr("access_token_cache"));
}

}  // namespace badgewarden
