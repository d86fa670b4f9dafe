// The request frame of the console calls: one request with the user's
// proxy and certificate settings, the bearer header and the reply hooks, and
// the small result helpers the call families share.
#include "common.hpp"
#include <kvr/host_requests.hpp>
#include <kvr/replies.hpp>

namespace deckcaller {

// Console calls keep every redirect to the console's own origin: a redirect
// to another (or to an address read as two hosts) ends the call before
// anything is sent there (the gateway's Redirects::SameOrigin), so no form
// body (passwords, secret values) and no bearer token follows it.
const kvr::ReplyCall CONSOLE_CALL{"The console call", false, kvr::REPLY_BODY_LIMIT, nullptr, nullptr,
                                  kvr::Redirects::SameOrigin, "The console address"};

nb::object send(nb::handle client, const char *method, nb::handle url, nb::handle timeout, nb::dict kwargs,
                nb::dict extra_headers) {
    auto [proxies, verify] = kvr::requests_proxy_settings();
    nb::object headers = client.attr("_get_auth_header")();
    for (auto [k, v] : extra_headers) headers[k] = v;
    kwargs["headers"] = headers;
    kwargs["proxies"] = proxies;
    kwargs["verify"] = verify;
    kwargs["timeout"] = timeout;
    // Bodies are read within the call's time-out and the reply limits (a
    // failed reply's text cut at kvr::ERROR_REPLY_LIMIT bytes).
    return kvr::bounded_request(CONSOLE_CALL, kvr::g(KVR_S("requests")), method, url, kwargs);
}

nb::object failure(nb::handle client, nb::handle response, nb::handle msg) {
    return client.attr("response_converter").attr("get_exception_op_result")(response, nb::arg("msg") = msg);
}

nb::object failure(nb::handle client, nb::handle response, const char *msg) {
    return failure(client, response, nb::str(msg));
}

nb::object api_url(nb::handle client, const char *path) { return client.attr("_get_console_api_url")(path); }
nb::object api_url(nb::handle client, nb::handle path) { return client.attr("_get_console_api_url")(path); }

nb::object timeout_of(nb::handle client, const char *constant) { return client.attr(constant); }

bool ok(nb::handle response) { return truthy(response.attr("ok")); }

nb::object success() { return kvr::g(KVR_S("OPResult"))(nb::arg("success") = true); }

nb::object guarded_error(nb::handle msg) {
    return kvr::g(KVR_S("OPResult"))(nb::arg("error") = true, nb::arg("msg") = msg, nb::arg("exc_info") = true,
                                     nb::arg("exc_msg_in_details_only") = true);
}

bool flag(nb::handle value) { return to_str(value).attr("lower")().equal(nb::str("true")); }

}  // namespace deckcaller
