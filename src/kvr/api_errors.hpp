// Turning a failed HTTP reply of a platform service into a message and
// details. Every HTTP client of the package (console, model host, app host)
// reads failed replies the same way, so the algorithm lives here once, and
// so does the converter class the model and app host clients each expose.
#pragma once

#include "classes.hpp"
#include "context.hpp"
#include "util.hpp"

#include <utility>

namespace kvr {

// (msg, details) for a failed reply, joined to the given ones:
// - a JSON body with "msg": msg + "\n" + str(value), every backslash-n pair
//   of the value's text turned into a line break;
// - a JSON body with "details": details + that value (which must be text),
//   otherwise details + the whole reply text;
// - when any of that fails: ("Connection error <status>", reply text), the
//   given texts dropped; when even that fails: ("Unknown connection error.", "").
// Only the Exception family is caught; an interruption passes through.
std::pair<nb::object, nb::object> response_err_details(nb::handle response, nb::handle msg,
                                                       nb::handle details);

// What a client's converter adds to the error OPResult of a failed reply
// (the console's converter both).
struct OpResultRules {
    // Logs first, at error level on the class's logger: "API returned an
    // error. ", "\nMessage: <msg> " and "\nDetails: <details>" for those not
    // empty, "\nResponse: " and the reply text up to a reply text's limit.
    bool log_error = false;
    // `user_error` set when the message holds "CapacityError".
    bool capacity_is_user_error = false;
};

// The error OPResult of a failed reply: UNAUTHORIZED_OPERATION for status
// 401, else UNKNOWN; msg and details extended by the class's
// get_response_err_details and stripped. When that fails: logged with the
// traceback on the class's logger, and the texts reached so far (unstripped)
// with the reply text and "\nResponse code:<status>" added to the details.
// OPResult and OPResultErrorCode are those the calling module binds.
namespace detail {

// `s`: the state of the module whose result it is (its OPResult).
nb::object error_op_result(ModuleState &s, nb::handle self, nb::handle response, nb::handle msg,
                           nb::handle details, const OpResultRules &rules);

nb::object converter_err_details(nb::handle response, nb::handle msg, nb::handle details);

}  // namespace detail

#if !defined(KVR_TOOLKIT_LIBRARY)  // module code only: it reads the module's own state (function.hpp)
inline nb::object error_op_result(nb::handle self, nb::handle response, nb::handle msg, nb::handle details,
                                  const OpResultRules &rules) {
    return detail::error_op_result(detail::module_state(), self, response, msg, details, rules);
}
#endif

// The class `ApiErrorConverter` of a host client module: class attribute
// `logger` (get_logger(Log.CORE)), static get_response_err_details(response,
// msg='', details='') and get_exception_op_result(self, response, msg='',
// details=''). The module binds get_logger, Log, OPResult and
// OPResultErrorCode in its import table.
nb::object add_api_error_converter(Module &m);

}  // namespace kvr
