// Requests of the clients of the platform's hosts (the model host and its
// models' endpoints, the app host): the user configuration's proxies, the
// bounds of a request, and an upload sent again while the host answers 404.
//
// Not included by kvr.hpp: `#include <kvr/host_requests.hpp>` in a host
// client. Its module binds `basetuning_glbl` in its import table; one that
// uploads binds `requests`, `OPResult` and `Baseglyphs` too and has a
// "hook _sleep" row.
#pragma once

#include "context.hpp"
#include "owned.hpp"
#include "py.hpp"
#include "replies.hpp"

#include <utility>
#include <vector>

namespace kvr {

// The longest wait for one upload attempt, and for a host's metadata reply.
inline constexpr double HOST_UPLOAD_TIMEOUT_SEC = 60.0;
inline constexpr double HOST_META_TIMEOUT_SEC = 5.0;

// (proxies, verify) of the user configuration, as requests takes them.
namespace detail {
std::pair<nb::object, nb::object> requests_proxy_settings_of(ModuleState &s);
}  // namespace detail
#if !defined(KVR_TOOLKIT_LIBRARY)  // module code only: it reads the module's own state (function.hpp)
inline std::pair<nb::object, nb::object> requests_proxy_settings() {
    return detail::requests_proxy_settings_of(detail::module_state());
}
#endif

// The texts of one host's upload, in its log lines and results.
struct UploadTexts {
    const char *attempt;   // debug before each attempt, then the attempt's number
    const char *failed;    // the msg of a failing reply's result
    const char *status;    // details: status, the reply's code,
    const char *response;  //          response, the reply's text
    const char *retrying;  // debug after a 404: the code, then ". Sleeping <s> secs before retry"
    const char *details;   // error log of another failing reply: " msg: " + msg + details + the details
};

// One upload: the form parts posted to `url` with `headers`, the proxies and
// verify setting, attempted while the attempt count (the Baseglyphs
// constant named `retry_count`, read before each attempt) allows; a 404 is
// followed by the pause the constant `wait_sec` names, the one to the last
// attempt included, and another attempt; any other failing status ends the
// upload at once. `completed` is the info line of a success, `no_attempt`
// the result when no attempt is made.
struct Upload {
    nb::handle logger;
    nb::handle url, files, headers, proxies, verify;
    const char *retry_count, *wait_sec;
    nb::handle completed, no_attempt;
};

struct UploadOutcome {
    bool done;          // a reply below 400 accepted the files
    nb::object result;  // OPResult(success=True), the failing reply's error result, or `no_attempt`
};

namespace detail {
// a < b with the interpreter's comparison; a count that does not compare raises its TypeError.
inline bool host_less(nb::handle a, nb::handle b) {
    return checked(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT)) == 1;
}
}  // namespace detail

// Errors of the requests themselves (a refused connection, a time-out of
// the attempt as a whole) reach the caller: they are not retried.
namespace detail {
UploadOutcome upload_with_retries_of(ModuleState &s, const Upload &u, const UploadTexts &t);
}  // namespace detail
#if !defined(KVR_TOOLKIT_LIBRARY)  // module code only: it reads the module's own state (function.hpp)
inline UploadOutcome upload_with_retries(const Upload &u, const UploadTexts &t) {
    return detail::upload_with_retries_of(detail::module_state(), u, t);
}
#endif

}  // namespace kvr
