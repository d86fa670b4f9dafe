// Region members for tokens, workspace credentials and the user's account.
// They go through the region's console client or its token manager; no log
// line here holds a token, a password or any part of one.
#include "common.hpp"

namespace zonewarden {

namespace {

// Fetches the manager from the console client on each call, so nothing here keeps a manager or a
// token between calls.
nb::object token_manager(nb::handle self) { return client(self).attr("k8s_token_manager"); }

// True when `token` is a token that stays valid for 30 seconds more; false
// when it expires sooner or cannot be read (an error line is logged then).
bool reusable(nb::handle token) {
    // Both failure kinds end in the same place: an expired token gives false directly, and one
    // that makes JWTInfo raise gives false through the handler. The caller then asks for a new
    // token instead of passing the parse error on.
    return kvr::try_except(
        [&] { return !truthy(kvr::g("JWTInfo")(nb::arg("token") = token).attr("expired")); },
        [&](nb::python_error &) {
            kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "error", "Error parsing existing JWT token: ... Will get a new one.");
            return false;
        });
}

nb::object get_access_token(nb::handle self, nb::handle token) {
    // The truthy test comes first, so a call without a token never reaches the parser and leaves
    // no misleading parse error in the log.
    if (truthy(token) && reusable(token)) {
        kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "debug", "Reusing existing token .. since it is not expired.");
        return nb::borrow(token);
    }
    return token_manager(self).attr("get_access_token")();
}

// Goes through a credential login on each call, unlike get_access_token, which can hand back the
// caller's token. The tuple order, refresh token first, is part of the contract: get_refresh_token
// takes index 0.
nb::object get_refresh_and_access_token(nb::handle self) {
    nb::object tokens = token_manager(self).attr("login_with_credentials")();
    return nb::make_tuple(tokens.attr("refresh_token"), tokens.attr("access_token"));
}

nb::object get_refresh_token(nb::handle self) {
    // Called through the Python attribute, so the name registered in add_region_tokens must stay
    // the same as the one used here.
    nb::object pair = self.attr("get_refresh_and_access_token")();
    return kvr::own(pair[0]);
}

nb::object get_workspace_credentials(nb::handle self, nb::handle instance_id) {
    return client(self).attr("get_workspace_credentials")(instance_id);
}

void recreate_model_deployment(nb::handle self, nb::handle model_deployment_key) {
    client(self).attr("recreate_model_deployment")(model_deployment_key);
}

void change_password(nb::handle self, nb::handle old_password, nb::handle new_password) {
    // The helper's result reads the other way round from its name: a truthy value is the complaint
    // itself and becomes the ValueError's content, while a falsy value lets the change go on. This
    // must stay ahead of the console call so that a rejected password is not sent.
    nb::object weakness = kvr::g("PasswordUtil").attr("is_complex_password")(new_password);
    if (truthy(weakness)) kvr::raise_obj(PyExc_ValueError, weakness);
    nb::object result = client(self).attr("change_password")(nb::arg("old_password") = old_password,
                                                             nb::arg("new_password") = new_password);
    // A refusal arrives as a result object and not as an exception, so it has to be tested here;
    // without the test the line below would report a change that did not happen.
    if (!succeeded(result)) kvr::raise_obj(PyExc_SystemError, result.attr("msgs"));
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "info", "Changed password");
}

nb::object get_ai_assistants(nb::handle self) {
    kvr::log(kvr::logger_of(kvr::g(KVR_S("Region"))), "debug", "Getting AI Assistants list");
    // The reply is a pair of payload and result. The payload is returned only after the result has
    // been tested, so a refused request raises ConnectionError and does not look like an empty
    // list.
    auto [assistants, result] = kvr::unpack<2>(client(self).attr("get_ai_assistants")(true));
    if (!succeeded(result))
        kvr::raise_obj(PyExc_ConnectionError, fcat({S("Could not get AI Assistants list: "), result.attr("msgs")}));
    return assistants;
}

}  // namespace

void add_region_tokens(kvr::ClassBuilder &c) {
    c.def("get_access_token", "(self, token: str | None = None) -> str", get_access_token,
          "An access token for the region's services. A given token that stays valid for 30 seconds more is\n"
          "returned as it is; otherwise the console client's token manager gives one (cached, refreshed with\n"
          "the refresh token, or from a credential login).\n\n"
          "Example: headers = {\"Authorization\": \"Bearer \" + region.get_access_token()}");
    c.def("get_refresh_token", "(self) -> str", get_refresh_token,
          "A refresh token for the region (asks the console for a new access token on the way).\n\n"
          "Example: token = region.get_refresh_token()");
    c.def("get_refresh_and_access_token", "(self) -> tuple[str, str]", get_refresh_and_access_token,
          "A refresh token and a new access token, in that order.\n\n"
          "Example: refresh_token, access_token = region.get_refresh_and_access_token()");
    c.def("get_workspace_credentials", "(self, instance_id: str) -> tuple[str, str]", get_workspace_credentials,
          "The user name and password of a workspace worker.\n\n"
          "Example: username, password = region.get_workspace_credentials(worker.instance_id)");
    c.def("recreate_model_deployment", "(self, model_deployment_key: str)", recreate_model_deployment,
          "Has the console delete and create again a model deployment (administrators).\n\n"
          "Example: region.recreate_model_deployment(\"default\")");
    c.def("change_password", "(self, old_password: str, new_password: str)", change_password,
          "Changes the user's password; a new password that is not complex enough raises ValueError and is\n"
          "not sent.\n\nExample: region.change_password(old_password, new_password)");
    c.def("get_ai_assistants", "(self) -> list[dict]", get_ai_assistants,
          "The AI assistants the user may use, as the console describes them.\n\n"
          "Example: names = [a[\"name\"] for a in region.get_ai_assistants()]");
}

}  // namespace zonewarden
