// The failed replies' out-of-line code (see api_errors.hpp).
#include "kvr/api_errors.hpp"
#include "kvr/replies.hpp"

#include <utility>

namespace kvr {

// Reads a failed HTTP reply into a message and details, and wraps the two in an error OPResult.
// response_err_details tries the JSON body first and falls back twice, so an ordinary Python error
// while reading the reply still yields a pair. error_op_result does not call it directly: it goes
// through the class's get_response_err_details attribute, then builds the result from the names
// bound in the calling module. add_api_error_converter publishes both as one Python class holding
// the logger that the error paths write to.
std::pair<nb::object, nb::object> response_err_details(nb::handle response, nb::handle msg,
                                                       nb::handle details) {
    return try_except(
        [&]() -> std::pair<nb::object, nb::object> {
            nb::object body = response.attr("json")();
            nb::object m = nb::borrow(msg), d = nb::borrow(details);
            nb::str msg_key("msg"), details_key("details");
            if (contains(body, msg_key)) {
                nb::object v = take(PyObject_GetItem(body.ptr(), msg_key.ptr()));
                nb::object shown = to_str(v).attr("replace")(nb::str("\\n"), nb::str("\n"));
                // The line break is added even when the given text is empty: "" with a body
                // message "full" gives "\nfull". error_op_result strips that leading break later.
                m = add(add(m, nb::str("\n")), shown);
            }
            if (contains(body, details_key)) {
                nb::object v = take(PyObject_GetItem(body.ptr(), details_key.ptr()));
                // The value is added as it is, without to_str. When the addition raises, the
                // handler below takes over and the message already built in `m` is lost with it.
                d = add(d, v);
            } else {
                nb::object t = response.attr("text");
                d = add(d, t);
            }
            return {m, d};
        },
        [&](nb::python_error &) -> std::pair<nb::object, nb::object> {
            // The fallback is guarded as well, because reading the status or the text of the reply
            // can raise too.
            return try_except(
                [&]() -> std::pair<nb::object, nb::object> {
                    nb::object status = response.attr("status_code");
                    nb::object t = response.attr("text");
                    return {add(nb::str("Connection error "), to_str(status)), t};
                },
                [&](nb::python_error &) -> std::pair<nb::object, nb::object> {
                    return {nb::str("Unknown connection error."), nb::str("")};
                });
        });
}

namespace {

void log_api_error(nb::handle self, nb::handle response, nb::handle msg, nb::handle details) {
    nb::object text = nb::str("");
    if (truthy(msg)) text = py::fcat({text, nb::str("\nMessage: "), msg, nb::str(" ")});
    if (truthy(details)) text = py::fcat({text, nb::str("\nDetails: "), details});
    // A reply of any size is quoted up to the limit of a reply text.
    nb::object reply = clipped(response.attr("text"));
    log(self.attr("logger"), "error",
        py::fcat({nb::str("API returned an error. "), text, nb::str("\nResponse: "), reply}));
}

}  // namespace

namespace detail {

nb::object error_op_result(ModuleState &s, nb::handle self, nb::handle response, nb::handle msg,
                           nb::handle details, const OpResultRules &rules) {
    nb::object codes = global_of(s, KVR_S("OPResultErrorCode"));
    nb::object code = codes.attr("UNKNOWN");
    // Both lambdas share these by reference. They are replaced only after both parts of the new
    // pair were read, so the handler sees either the given texts or the extended ones, not a mix.
    nb::object cur_msg = nb::borrow(msg), cur_details = nb::borrow(details);
    return try_except(
        [&]() -> nb::object {
            // Logs the texts as the caller gave them, since the reply has not been read into them
            // yet.
            if (rules.log_error) log_api_error(self, response, msg, details);
            nb::object status = response.attr("status_code");
            // Set before the body is read, so a 401 keeps its code even when the rest fails and
            // the handler builds the result.
            if (status.equal(nb::int_(401))) code = codes.attr("UNAUTHORIZED_OPERATION");
            // Looked up on `self`, so a subclass's override is used. The arguments go by keyword,
            // so an override has to keep these parameter names.
            nb::object pair = self.attr("get_response_err_details")(nb::arg("response") = response,
                                                                    nb::arg("msg") = msg, nb::arg("details") = details);
            nb::object new_msg = pair[0], new_details = pair[1];
            cur_msg = new_msg;
            cur_details = new_details;
            nb::dict extra;
            if (rules.capacity_is_user_error) extra["user_error"] = nb::bool_(contains(new_msg, nb::str("CapacityError")));
            return global_of(s, KVR_S("OPResult"))(nb::arg("error") = true, nb::arg("msg") = new_msg.attr("strip")(),
                                 nb::arg("details") = new_details.attr("strip")(), nb::arg("error_code") = code,
                                 **extra);
        },
        [&](nb::python_error &) -> nb::object {
            nb::object status = response.attr("status_code");
            log(self.attr("logger"), "error",
                py::fcat({nb::str("Could not parse API error response. Response status: "), status}), true);
            nb::object text = response.attr("text");
            // With details "d", reply text "oops" and status 500 this gives "doops\nResponse
            // code:500".
            nb::object d = py::add(py::add(py::add(cur_details, text), nb::str("\nResponse code:")), py::to_str(status));
            return global_of(s, KVR_S("OPResult"))(nb::arg("error") = true, nb::arg("msg") = cur_msg, nb::arg("details") = d,
                                 nb::arg("error_code") = code);
        });
}

nb::object converter_err_details(nb::handle response, nb::handle msg, nb::handle details) {
    auto r = response_err_details(response, msg, details);
    return nb::make_tuple(r.first, r.second);
}

}  // namespace detail

nb::object add_api_error_converter(Module &m) {
    ClassBuilder c(m, "ApiErrorConverter");
    c.doc("Turns failed HTTP replies of a host into messages and error results.");
    detail::ModuleState *s = &m.state();
    // Evaluated once, while the class is being built, so get_logger and Log must be bound in the
    // module before this runs.
    c.attr("logger", detail::global_of(*s, KVR_S("get_logger"))(detail::global_of(*s, KVR_S("Log")).attr("CORE")));
    c.def_static("get_response_err_details", "(response, msg: str = '', details: str = '') -> tuple[str, str]",
                 detail::converter_err_details, "The (msg, details) pair of a failed reply, joined to the given ones.");
    c.def("get_exception_op_result", "(self, response, msg: str = '', details: str = '') -> OPResult",
          [s](nb::handle self, nb::handle response, nb::handle msg, nb::handle details) {
              // The lambda holds a plain pointer to the module's state, which therefore has to
              // outlive the class. Default rules mean no logging of the reply and no `user_error`
              // argument.
              return detail::error_op_result(*s, self, response, msg, details, OpResultRules{});
          },
          "An error OPResult for a failed reply (UNAUTHORIZED_OPERATION for status 401).");
    return c.finish();
}

}  // namespace kvr
