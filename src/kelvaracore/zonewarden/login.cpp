// regions.login: a region URL and a token, or an e-mail address and password
// (with a one-time password for multi-factor accounts), become a Region. The
// login is proved by asking the console for its cluster definition, then
// saved into core.conf (unless told not to), which makes the last saved login
// the default region.
//
// Credentials go only to the URL given: the token requests of the token
// manager and the console client's requests do not follow a redirect to
// another origin. No token, password or one-time password is logged here.
#include "common.hpp"

namespace zonewarden {

namespace {

const char *const NO_URL_MSG =
    "Please provide Kelvara AI service URL using the 'url' param, e.g. https://kelvara.example.com or define an "
    "OS environment variable using 'KVR_URL'.";
const char *const OTP_WITHOUT_PASSWORD_MSG = "You cannot use one-time password without the actual password.";
const char *const NO_CREDENTIALS_MSG =
    "A password, token or KVR_TOKEN OS environment variable must be defined to login (authenticate).";
const char *const EXPIRED_TOKEN_MSG =
    "The provided token expired according to your system clock and authentication will most likely fail with "
    "Kelvara AI control plane.";

// The first argument that is a non-empty value, else None.
nb::object first_given(std::initializer_list<nb::handle> values) {
    for (nb::handle v : values)
        if (truthy(v)) return nb::borrow(v);
    return nb::none();
}

// What the login learns on its way: the user and the tokens.
struct Login {
    nb::object url, email, username, refresh_token, access_token;
};

nb::object choose_url(nb::handle url) {
    if (PyUnicode_Check(url.ptr()) && truthy(url)) return nb::borrow(url);
    nb::object context = kvr::g("basescene_glbl");
    nb::object chosen = context.attr("user_provided_url");
    if (!truthy(chosen)) chosen = context.attr("default_k8s_host_url");
    if (!truthy(chosen)) kvr::raise(PyExc_ValueError, NO_URL_MSG);
    return chosen;
}

// The token's claims decide the user, the e-mail address and which of the
// two tokens it is.
void token_login(Login &login, nb::handle token) {
    nb::object claims = kvr::try_except(
        [&] { return kvr::g("JWTInfo")(nb::arg("token") = token); },
        [&](nb::python_error &e) -> nb::object {
            kvr::raise_from(e, PyExc_ValueError, fcat({S("Could not parse the token provided. "), to_str(e.value())}));
        });
    nb::object logger = kvr::logger_of(kvr::g(KVR_S("Region")));
    nb::object now = kvr::now_hook().attr("astimezone")(kvr::g("timezone").attr("utc"));
    if (truthy(kvr::take(PyObject_RichCompare(claims.attr("expiry_date_utc").ptr(), now.ptr(), Py_LT))))
        kvr::log(logger, "warning", EXPIRED_TOKEN_MSG);
    login.username = claims.attr("username");
    nb::object owner = claims.attr("email");
    if (truthy(login.email) && !eq(login.email, owner))
        kvr::log(logger, "warning",
                 fcat({S("The email address you provided '"), login.email,
                       S("' does not match the owner of the token's email address '"), owner,
                       S("'. Overriding to use '"), owner,
                       S("'. Tip: You can skip using an email address when authenticating with a token.")}));
    login.email = owner;
    if (eq(claims.attr("token_type"), S("refresh")))
        login.refresh_token = nb::borrow(token);
    else
        login.access_token = nb::borrow(token);
}

void credential_login(Login &login, nb::handle password, nb::handle one_time_password) {
    nb::object manager = kvr::import_attr("kelvaracore.badgewarden", "K8sTokenManager")(
        nb::arg("host_url") = login.url, nb::arg("email") = login.email, nb::arg("password") = password,
        nb::arg("one_time_password") = one_time_password, nb::arg("refresh_token") = login.refresh_token,
        nb::arg("access_token") = login.access_token);
    nb::object tokens = manager.attr("login_with_credentials")();
    login.refresh_token = tokens.attr("refresh_token");
    login.access_token = tokens.attr("access_token");
    login.username = tokens.attr("username");
}

// Asks the console for its cluster definition with a client of its own and
// records the region and cluster names in the saved login.
void prove(nb::handle saved) {
    nb::object k8s_region = kvr::g("K8sRegion")(saved, nb::arg("name") = "k8s", nb::arg("long_name") = "k8s",
                                                nb::arg("short_name") = "k8s");
    auto [definition, result] = kvr::unpack<2>(kvr::g("Deckcaller")(k8s_region).attr("get_cluster_definition")());
    if (!succeeded(result))
        kvr::raise_obj(PyExc_ConnectionError,
                       fcat({S("Could not connect to Kelvara AI region. "), result.attr("msgs")}));
    kvr::check(!definition.is_none(), "Could not locate K8s cluster definition");
    saved.attr("region_name") = definition.attr("region_name");
    saved.attr("cluster_name") = definition.attr("name");
}

void save(nb::handle saved) {
    nb::object conf = tuning();
    nb::object logins = conf.attr("get_k8s_config_list")();
    logins.attr("append")(saved);
    conf.attr("save_k8s_config_list")(logins);
}

}  // namespace

nb::object regions_login(nb::handle url, nb::handle email, nb::handle password, nb::handle one_time_password,
                         nb::handle refresh_token, nb::handle access_token, nb::handle token,
                         nb::handle save_password, nb::handle save_config, nb::tuple, nb::dict) {
    Login login{choose_url(url), nb::borrow(email), nb::none(), nb::borrow(refresh_token), nb::borrow(access_token)};
    nb::object chosen = nb::none();
    if (!truthy(password)) {
        if (truthy(one_time_password)) kvr::raise(PyExc_ValueError, OTP_WITHOUT_PASSWORD_MSG);
        nb::object context = kvr::g("basescene_glbl");
        chosen = first_given({refresh_token, access_token, token, context.attr("user_provided_token"),
                              context.attr("api_token")});
    }
    if (!chosen.is_none())
        token_login(login, chosen);
    else if (truthy(password))
        credential_login(login, password, one_time_password);
    else
        kvr::raise(PyExc_ValueError, NO_CREDENTIALS_MSG);

    nb::object saved = kvr::g("K8sConfig")(nb::arg("host_url") = login.url, nb::arg("email") = login.email,
                                           nb::arg("refresh_token") = login.refresh_token,
                                           nb::arg("username") = login.username,
                                           nb::arg("access_token") = login.access_token);
    prove(saved);
    // A login without a user name would be saved under the key "None@host"
    // and become the default: refuse it before anything is saved.
    kvr::check(truthy(login.username), text(fcat({S("Could not locate username for region: "), saved.attr("key")})));
    if (truthy(save_password) && truthy(password)) saved.attr("set_password")(password);
    if (truthy(save_config)) save(saved);

    nb::object region = kvr::g("Region")(nb::arg("url") = login.url, nb::arg("email") = login.email,
                                         nb::arg("username") = login.username,
                                         nb::arg("refresh_token") = login.refresh_token,
                                         nb::arg("access_token") = login.access_token);
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", fcat({S("Logged in to region: "), region.attr("key")}));
    return region;
}

}  // namespace zonewarden
