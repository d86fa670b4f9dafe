// The request frame of the console calls: one request with the user's
// proxy and certificate settings, the bearer header and the reply hooks, and
// the small result helpers the call families share.
#include "common.hpp"
#include <kvr/host_requests.hpp>
#include <kvr/replies.hpp>

namespace deckcaller {

namespace {

// The address a redirect leads to, worked out the way the HTTP client works
// it out before it sends the next request: the Location header read as
// UTF-8, a scheme-relative address given the reply's scheme, a relative one
// joined to the reply's address, and then prepared as a request address.
nb::object redirect_target(nb::handle response) {
    static kvr::Lazy urlparse("urllib.parse", "urlparse");
    static kvr::Lazy urljoin("urllib.parse", "urljoin");
    static kvr::Lazy requote("requests.utils", "requote_uri");
    nb::object here = response.attr("url");
    nb::object location = response.attr("headers")["location"];
    location = location.attr("encode")("latin1").attr("decode")("utf8");
    if (truthy(location.attr("startswith")("//")))
        location = fcat({urlparse(here).attr("scheme"), S(":"), location});
    if (!truthy(urlparse(location).attr("netloc"))) location = urljoin(here, requote(location));
    nb::object prepared = kvr::g(KVR_S("PreparedRequest"))();
    prepared.attr("prepare_url")(location, nb::none());
    return prepared.attr("url");
}

// Ends the call, before the HTTP client follows it, when a redirect leads to
// another origin than the address that answered it.
void refuse_cross_origin_redirect(nb::handle response) {
    if (!truthy(response.attr("is_redirect"))) return;
    nb::object here = kvr::origin_of(response.attr("url"));
    nb::object there = kvr::try_except([&]() -> nb::object { return kvr::origin_of(redirect_target(response)); },
                                       [](nb::python_error &) -> nb::object { return nb::none(); });
    if (!here.is_none() && !there.is_none() && eq(here, there)) return;
    nb::object from = here.is_none() ? nb::object(S("the console")) : nb::object(kvr::origin_text(here));
    nb::object text =
        there.is_none()
            ? fcat({S("Refused a redirect from "), from, S(" to an address that cannot be read; nothing was sent there.")})
            : fcat({S("Refused a redirect from "), from, S(" to another origin, "), kvr::origin_text(there),
                    S("; nothing was sent there.")});
    kvr::call_quietly(response, "close");
    nb::object connection_error = kvr::g(KVR_S("requests")).attr("exceptions").attr("ConnectionError");
    nb::object error = connection_error(text, nb::arg("response") = response);
    kvr::raise_obj(nb::handle((PyObject *)Py_TYPE(error.ptr())), error);
}

nb::object make_reply_hook() {
    return kvr::function("console_reply_hook", "(response, *args, **kwargs)",
                         [](nb::handle response, nb::tuple, nb::dict) {
                             refuse_cross_origin_redirect(response);
                         });
}

}  // namespace

nb::dict reply_hooks() {
    static kvr::Lazy hook(make_reply_hook);
    nb::dict hooks;
    nb::list chain;
    chain.append(hook.get());
    hooks["response"] = chain;
    return hooks;
}

nb::object send(nb::handle client, const char *method, nb::handle url, nb::handle timeout, nb::dict kwargs,
                nb::dict extra_headers) {
    auto [proxies, verify] = kvr::requests_proxy_settings();
    nb::object headers = client.attr("_get_auth_header")();
    for (auto [k, v] : extra_headers) headers[k] = v;
    kwargs["headers"] = headers;
    kwargs["proxies"] = proxies;
    kwargs["verify"] = verify;
    kwargs["timeout"] = timeout;
    kwargs["hooks"] = reply_hooks();
    nb::object fn = kvr::g(KVR_S("requests")).attr(method);
    // Bodies are read within the call's time-out and the reply limits (a
    // failed reply's text cut at kvr::ERROR_REPLY_LIMIT bytes).
    return kvr::bounded_request({"The console call"}, fn, url, kwargs);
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

nb::object guarded_error(nb::handle msg) {
    return kvr::g(KVR_S("OPResult"))(nb::arg("error") = true, nb::arg("msg") = msg, nb::arg("exc_info") = true,
                                     nb::arg("exc_msg_in_details_only") = true);
}

bool flag(nb::handle value) { return to_str(value).attr("lower")().equal(nb::str("true")); }

}  // namespace deckcaller
