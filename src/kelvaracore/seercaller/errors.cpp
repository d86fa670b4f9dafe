// ApiErrorConverter: failed model host replies as messages and OPResults.
#include "common.hpp"

#include <kvr/api_errors.hpp>

namespace seercaller {

namespace {

// Turns the C++ pair into a Python tuple in the order (msg, details), which exception_op_result
// relies on when it reads items 0 and 1.
nb::object response_err_details(nb::handle response, nb::handle msg, nb::handle details) {
    auto r = kvr::response_err_details(response, msg, details);
    return nb::make_tuple(r.first, r.second);
}

// Builds the error result in two ways: from the parsed reply or, if parsing raises, from its raw
// text. The status is read before the try, so a response without status_code raises to the caller.
nb::object exception_op_result(nb::handle self, nb::handle response, nb::handle msg, nb::handle details) {
    nb::object codes = kvr::g("OPResultErrorCode");
    nb::object status = response.attr("status_code");
    nb::object code = status.equal(nb::int_(401)) ? nb::object(codes.attr("UNAUTHORIZED_OPERATION"))
                                                  : nb::object(codes.attr("UNKNOWN"));
    // What the handler falls back on: the caller's texts at first, then the parsed ones once they
    // exist. An error in strip() below therefore does not lose text that was already parsed.
    nb::object cur_msg = nb::borrow(msg), cur_details = nb::borrow(details);
    return kvr::try_except(
        [&]() -> nb::object {
            // Called through `self`, so a subclass can supply its own parsing and keep the
            // fallback.
            nb::object pair = self.attr("get_response_err_details")(nb::arg("response") = response,
                                                                    nb::arg("msg") = msg, nb::arg("details") = details);
            nb::object new_msg = pair[0], new_details = pair[1];
            cur_msg = new_msg;
            cur_details = new_details;
            return kvr::g("OPResult")(nb::arg("error") = true, nb::arg("msg") = new_msg.attr("strip")(),
                                      nb::arg("details") = new_details.attr("strip")(), nb::arg("error_code") = code);
        },
        [&](nb::python_error &) -> nb::object {
            kvr::log(self.attr("logger"), "error",
                     fcat({nb::str("Could not parse API error response. Response status: "), status}), true);
            nb::object text = response.attr("text");
            // The raw body and status follow the details without a separator of their own: empty
            // details, body "oops" and status 502 give "oops", a line break, then "Response
            // code:502".
            nb::object d = add(add(add(cur_details, text), nb::str("\nResponse code:")), to_str(status));
            return kvr::g("OPResult")(nb::arg("error") = true, nb::arg("msg") = cur_msg, nb::arg("details") = d,
                                      nb::arg("error_code") = code);
        });
}

}  // namespace

void add_errors(kvr::Module &m) {
    kvr::ClassBuilder c(m, "ApiErrorConverter");
    c.doc("Turns failed HTTP replies of a host into messages and error results.");
    // A class attribute, so it is there without an __init__; the class defines none and its
    // instances hold no state of their own.
    c.attr("logger", kvr::g("get_logger")(kvr::g("Log").attr("CORE")));
    c.def_static("get_response_err_details", "(response, msg: str = '', details: str = '') -> tuple[str, str]",
                 response_err_details, "The (msg, details) pair of a failed reply, joined to the given ones.");
    c.def("get_exception_op_result", "(self, response, msg: str = '', details: str = '') -> OPResult",
          exception_op_result, "An error OPResult for a failed reply (UNAUTHORIZED_OPERATION for status 401).");
    c.finish();
}

}  // namespace seercaller
