// The out-of-line code of the host clients' requests (see host_requests.hpp).
#include "kvr/host_requests.hpp"

#include <utility>
#include <vector>

namespace kvr {

namespace detail {

// Posts an upload with a bounded number of tries, and separately fetches a two-item proxy setting
// result as a C++ pair in its original order. Both work through the ModuleState handed in, since
// library code has no module state of its own, and look up module globals by name when they run.
// An upload ends in a success flag plus a result object; exceptions are not caught here and pass
// to the caller.
std::pair<nb::object, nb::object> requests_proxy_settings_of(ModuleState &s) {
    std::vector<nb::object> p = py::unpack(global_of(s, KVR_S("basetuning_glbl")).attr("get_requests_proxy_settings")(), 2);
    return {p[0], p[1]};
}

UploadOutcome upload_with_retries_of(ModuleState &s, const Upload &u, const UploadTexts &t) {
    nb::object result = nb::borrow(u.no_attempt);
    long attempt = 0;
    // The limit counts total posts, not extra ones: with 3, attempts 0, 1 and 2 pass the test and
    // are logged as 1 to 3. It is read again on each pass.
    while (host_less(nb::int_(attempt), global_of(s, KVR_S("Baseglyphs")).attr(u.retry_count))) {
        ++attempt;
        log(u.logger, "debug", py::fcat({nb::str(t.attempt), nb::int_(attempt)}));
        nb::dict kwargs;
        kwargs["files"] = u.files;
        kwargs["headers"] = u.headers;
        kwargs["proxies"] = u.proxies;
        kwargs["verify"] = u.verify;
        kwargs["timeout"] = HOST_UPLOAD_TIMEOUT_SEC;
        // Within the time-out as a whole; a failed reply's text read to
        // ERROR_REPLY_LIMIT bytes ("…" where cut), never decoded by a guess.
        nb::object reply = bounded_request({"The upload"}, global_of(s, KVR_S("requests")), "post", u.url, kwargs);
        nb::object status = reply.attr("status_code");
        // Any status below 400 counts as success, so a 302 reply does too.
        if (host_less(status, nb::int_(400))) {
            log(u.logger, "info", u.completed);
            return {true, global_of(s, KVR_S("OPResult"))(nb::arg("success") = true)};
        }
        nb::object text = reply.attr("text");
        nb::str msg(t.failed);
        nb::object details = py::fcat({nb::str(t.status), status, nb::str(t.response), text});
        nb::object error = global_of(s, KVR_S("OPResult"))(nb::arg("error") = true, nb::arg("msg") = msg, nb::arg("details") = details);
        // Only 404 is retried; a 500, say, returns its error at once.
        if (!status.equal(nb::int_(404))) {
            log(u.logger, "error", py::fcat({nb::str(" msg: "), msg, nb::str(t.details), details}));
            return {false, error};
        }
        // Kept so that running out of tries returns the last 404's error.
        result = error;
        nb::object wait = global_of(s, KVR_S("Baseglyphs")).attr(u.wait_sec);
        log(u.logger, "debug", py::fcat({nb::str(t.retrying), status, nb::str(". Sleeping "), wait,
                                         nb::str(" secs before retry")}));
        global_of(s, KVR_S("_sleep"))(wait);
    }
    // With a limit of 0 nothing was posted and this is still `no_attempt`.
    return {false, result};
}

}  // namespace detail
}  // namespace kvr
